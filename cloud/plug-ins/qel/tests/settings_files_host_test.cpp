// The settings files and the provider catalogue that a server open reads,
// through the loaded plug-in: a symbolic link, a FIFO or a file past its
// bound is not read. The open warns once and goes on with the defaults, as
// without the file, and returns (a FIFO without a writer would keep it
// waiting, a link to /dev/zero reading for ever).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>

#include "support/host_server_fixture.h"

namespace hosttest {
namespace {

class SettingsFilesHostTest : public PluginHostTest {
protected:
    void SetUp() override {
        PluginHostTest::SetUp();
        const char* path = library().internal<char>("installPath");
        ASSERT_NE(path, nullptr);
        installDir_ = path;
    }
    std::string installFile(const std::string& name) const { return installDir_ + name; }

    std::string installDir_;
};

enum class Kind { Link, Fifo, Large };

TEST_F(SettingsFilesHostTest, LinksFifosAndLargeFilesAreNotRead) {
    const struct {
        const char* file;
        std::string content;
        size_t bound;
        // What the open shows of the file when it reads it.
        std::function<bool(const stsp_server_handle_s&)> taken;
    } files[] = {
        {"libstspiqel.pref", "qel:CURL_TIMEOUT=77\n", 64 * 1024,
         [](const stsp_server_handle_s& h) { return h.timeout == 77; }},
        {"libstspiqel.conf", "qel:LSU_NAME=conflsu\n", 64 * 1024,
         [](const stsp_server_handle_s& h) { return h.lsuName == "conflsu"; }},
        {"CloudProvider.xml", "<CloudProviders><Provider type=\"qel\" prefix=\"QZ\"/></CloudProviders>", 1024 * 1024,
         [](const stsp_server_handle_s& h) { return h.propertyPrefix == "QZ"; }},
    };
    const struct {
        const char* what;
        Kind kind;
    } kinds[] = {{"a link to a regular file", Kind::Link}, {"a FIFO", Kind::Fifo}, {"past the bound", Kind::Large}};
    const auto previousPipeHandler = std::signal(SIGPIPE, SIG_IGN);
    const std::string catalogue = installFile("CloudProvider.xml");
    const std::string original = catalogue + ".original";
    std::filesystem::rename(catalogue, original);
    for (const auto& f : files) {
        for (const auto& k : kinds) {
            SCOPED_TRACE(std::string(f.file) + ", " + k.what);
            const std::string path = installFile(f.file);
            std::filesystem::remove(path);
            std::thread writer;
            if (k.kind == Kind::Link) {
                std::ofstream(path + ".target") << f.content;
                std::filesystem::create_symlink(path + ".target", path);
            } else if (k.kind == Kind::Fifo) {
                ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
                // Blocks until a reader opens the FIFO; the test itself is
                // one when the plug-in is not. A look at the FIFO that opens
                // and closes it at once leaves the writer without a reader:
                // its write then fails, without a signal.
                writer = std::thread([path, &f] {
                    const int fd = open(path.c_str(), O_WRONLY);
                    if (fd < 0) return;
                    if (write(fd, f.content.data(), f.content.size()) < 0 && errno != EPIPE) std::perror("write");
                    close(fd);
                });
            } else {
                std::ofstream(path) << f.content << std::string(f.bound, ' ');
            }
            session.clear();
            stsp_server_handle_s* handle = openEmulator();
            if (writer.joinable()) {
                const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
                writer.join();
                close(reader);
            }
            ASSERT_NE(handle, nullptr);
            EXPECT_FALSE(f.taken(*handle));
            EXPECT_EQ(session.count(" it is not read. Default settings are used.", 2) +
                          session.count(" it is not read. The prefix qel is used.", 2),
                      1u)
                << session.dump();
            EXPECT_TRUE(session.mentions(std::string("/") + f.file + " ")) << session.dump();
            EXPECT_EQ(closeServer(handle), STS_EOK);
            std::filesystem::remove(path);
            std::filesystem::remove(path + ".target");
        }
    }
    std::filesystem::rename(original, catalogue);
    std::signal(SIGPIPE, previousPipeHandler);
}

}  // namespace
}  // namespace hosttest
