// Input that would break the module's files: values with line ends, names
// that make a lock file, and links or FIFOs standing where a file is expected.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform.h"
#include "support/td_test_support.h"
#include "tdconfig.h"

namespace {

using tdtest::addDrive;
using tdtest::entry;
using tdtest::exists;
using tdtest::FakeTime;
using tdtest::listTree;
using tdtest::makeConfig;
using tdtest::readFile;
using tdtest::TempDir;
using tdtest::writeFile;

// A configuration text of one configuration with one drive.
std::string configText(const std::string& sserver, const std::string& LSU, const std::string& drivePath,
                       const std::string& description) {
    // The identity entries come first and the entries of the single drive follow the count. Values
    // go in as given, so a caller can plant a line end in any of the parameters.
    return entry("TDC:stype", "qel") + entry("TDC:sserver", sserver) + entry("TDC:LSU", LSU) +
           entry("TDC:tdlist", "1") + entry("TDC:id", "NULL") + entry("TDC:path", drivePath) +
           entry("TDC:description", description) + entry("TDC:tdstate", "0") + entry("TDC:sequence", "1");
}

// The cases below reach into the fixture, so everything in it is public.
class Refused : public ::testing::Test {
public:
    // The drives that withDrive adds belong to config and are released here, also when an
    // assertion ended the test early.
    void TearDown() override { reset_td_config(&config); }
    const char* d() const { return dir.path().c_str(); }
    // A configuration of server s and LSU l with one drive in the directory.
    transferdrive_config& withDrive(const std::string& id = "NULL") {
        // The assignment replaces the drive list without releasing it, so config must be reset
        // before withDrive is called again. expectRefusedUntouched does that after each case.
        config = makeConfig("qel", "s", "l");
        config.tdlist = 1;
        addDrive(config, drive, id, "a drive", 0, 1);
        return config;
    }

    TempDir dir;
    FakeTime time;
    // This is a real directory below dir, so dir has to be declared first.
    std::string drive = dir.makeDir("drive");
    // The zeroed record lets TearDown reset it even in a test that never fills it.
    transferdrive_config config{};
    tderrmsg msg = "";
};

struct Case {
    const char* what;
    // The call gets the fixture as a parameter, which lets one table mix the library's functions
    // whatever their arguments.
    std::function<int(Refused&)> call;
    std::string message;
};

// Runs every case on a fresh copy of the directory's state: each answers
// 2060001 with its message and leaves every file as it was.
void expectRefusedUntouched(Refused& fixture, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = listTree(fixture.dir.path());
        // Without this, a message left by the case before could pass for the one expected now.
        std::strcpy(fixture.msg, "");
        EXPECT_EQ(c.call(fixture), 2060001);
        EXPECT_EQ(std::string(fixture.msg), c.message);
        // An equal listing shows that the refusal came before a lock file, an identity file or a
        // configuration file was made.
        EXPECT_EQ(listTree(fixture.dir.path()), before);
        reset_td_config(&fixture.config);
    }
}

// ---- line ends ------------------------------------------------------------

TEST_F(Refused, ValuesWithALineEndAreRefusedBeforeAnyFileIsTouched) {
    // The local cache cases need a file they could lose, above all the one whose text asks for its
    // removal.
    writeFile(dir.file("td_local_cache_drives"), "TDC:ldlist=   1\nTDC:ldrive=/old\n");
    const std::string path = dir.file("td_s_l");
    // Writes straight into a field of a record that withDrive has already built, so the value does
    // not pass through any parser first.
    auto set = [](char* field, const char* value) { std::strcpy(field, value); };
    const std::vector<Case> cases = {
        {"description", [&](Refused& f) {
             set(f.withDrive("{ID}").drives->description, "one\nTDC:id=two");
             // Written as it stands, the value would become the two lines "TDC:description=one"
             // and "TDC:id=two", and a reader would take the second for an id of its own.
             return write_td_config_file_from_var(path.c_str(), &f.config, f.msg);
         }, "write_config_file_from_var: The value of TDC:description holds a line end"},
        {"drive path", [&](Refused& f) {
             set(f.withDrive("{ID}").drives->path, "/d\r");
             // A carriage return alone counts as a line end too. This case goes through the form
             // that builds the file name from the three identity parts.
             return write_td_config_file_from_var("qel", "s", "l", f.d(), &f.config, f.msg);
         }, "write_config_file_from_var: The value of TDC:path holds a line end"},
        {"drive id", [&](Refused& f) {
             set(f.withDrive("{ID}").drives->id, "{ID}\n");
             return write_td_config_file_from_var(path.c_str(), &f.config, f.msg);
         }, "write_config_file_from_var: The value of TDC:id holds a line end"},
        {"storage server type", [&](Refused& f) {
             set(f.withDrive("{ID}").stype, "q\nel");
             return write_td_config_file_from_var(path.c_str(), &f.config, f.msg);
         }, "write_config_file_from_var: The value of TDC:stype holds a line end"},
        {"an identity value", [&](Refused& f) {
             set(f.withDrive().LSU, "l\nx");
             // The validation checks the identity values itself and answers under its own name,
             // before it would deal with the drive.
             return validate_transfer_drives(&f.config, f.msg, sizeof f.msg);
         }, "validate_transfer_drives: The value of TDC:LSU holds a line end"},
        {"a drive of a text, with the default validation", [&](Refused& f) {
             // The message carries the name of the text function, so the value is caught there and
             // not in the file writer further down.
             return write_td_config_from_buf(configText("s", "l", f.drive, "x\ny").c_str(), f.d(), nullptr, nullptr,
                                             f.msg);
         }, "write_config_file_from_buf: The value of TDC:description holds a line end"},
        {"a storage server of a text", [&](Refused& f) {
             return write_td_config_from_buf(configText("s\r", "l", f.drive, "x").c_str(), f.d(), nullptr, nullptr,
                                             f.msg);
         }, "write_config_file_from_buf: The value of TDC:sserver holds a line end"},
        {"a local cache drive", [&](Refused& f) {
             // A single node on the stack is enough, since the writer reads the list and does not
             // take ownership of it.
             localcachedrive first{};
             set(first.path, "/cache\n/other");
             return write_local_cache_drives_from_var(&first, f.d(), f.msg);
         }, "write_local_cache_drive_from_var: The value of TDC:ldrive holds a line end"},
        {"a local cache drive of a text that also removes the file", [&](Refused& f) {
             // The first drive is acceptable and the second is not. The whole list has to be
             // checked before the removal entry is carried out, or the old file would be gone
             // although the call fails.
             const std::string text = entry("TDC:LDconfigremove", "") + entry("TDC:ldlist", "2") +
                                      entry("TDC:ldrive", "/a") + entry("TDC:ldrive", "/b\n/c");
             return write_local_cache_drives_from_buf(text.c_str(), f.d(), nullptr, f.msg);
         }, "write_local_cache_drives_from_buf: The value of TDC:ldrive holds a line end"},
    };
    expectRefusedUntouched(*this, cases);
    EXPECT_EQ(readFile(dir.file("td_local_cache_drives")), "TDC:ldlist=   1\nTDC:ldrive=/old\n");
}

TEST_F(Refused, ALineEndBeyondWhatIsWrittenDoesNotCount) {
    transferdrive_config& c = withDrive("{ID}");
    // The writer takes 1023 characters of a record text.
    std::memset(c.drives->description, 'x', 1023);
    // This is the last of the field's 1024 bytes, the place where the terminating null would
    // stand. It lies past the characters that are written, so it must not cause a refusal.
    c.drives->description[1023] = '\n';
    ASSERT_EQ(write_td_config_file_from_var(dir.file("td_s_l").c_str(), &c, msg), 0) << msg;
    // The line end found here comes from the writer and closes the line after exactly 1023
    // characters.
    EXPECT_NE(readFile(dir.file("td_s_l")).find("TDC:description=" + std::string(1023, 'x') + "\n"),
              std::string::npos);
}

// ---- names that make lock files -------------------------------------------

TEST_F(Refused, NamesWhoseFileWouldHoldTheLockMarkAreRefused) {
    // Builds the expected message; name is the bare file name without its directory.
    auto lockMessage = [](const char* fn, const std::string& name) {
        return std::string(fn) + ": Configuration file name [" + name +
               "] holds \"_tdlock\", which marks lock files";
    };
    const std::vector<Case> cases = {
        {"LSU ending in the mark", [](Refused& f) {
             // The configuration of LSU l lives in td_s_l and locks with td_s_l_tdlock, the very
             // name that LSU l_tdlock would give to its configuration file.
             return write_td_config_file_from_var("qel", "s", "l_tdlock", f.d(), &f.withDrive("{ID}"), f.msg);
         }, lockMessage("write_config_file_from_var", "td_s_l_tdlock")},
        {"LSU that is the mark's word", [](Refused& f) {
             // The value itself has no underscore; the one that joins the name parts completes the
             // mark.
             return write_td_config_file_from_var("qel", "s", "tdlock", f.d(), &f.withDrive("{ID}"), f.msg);
         }, lockMessage("write_config_file_from_var", "td_s_tdlock")},
        {"storage server holding the mark", [](Refused& f) {
             // The mark is refused in the middle of a name as well, not only at its end.
             return write_td_config_file_from_var("qel", "s_tdlockx", "l", f.d(), &f.withDrive("{ID}"), f.msg);
         }, lockMessage("write_config_file_from_var", "td_s_tdlockx_l")},
        {"the path form", [](Refused& f) {
             // The caller passes a full path here, and the message still names just its last part.
             return write_td_config_file_from_var(f.dir.file("td_s_l_tdlock").c_str(), &f.withDrive("{ID}"), f.msg);
         }, lockMessage("write_config_file_from_var", "td_s_l_tdlock")},
        {"a reader", [](Refused& f) {
             // Reading is refused like writing, with the reader's own name in the message.
             transferdrive_config back{};
             return read_td_config_file_to_var("qel", "s", "l_tdlock", f.d(), &back, f.msg);
         }, lockMessage("read_config_file_to_var", "td_s_l_tdlock")},
        {"a text, before its validation makes identity files", [](Refused& f) {
             return write_td_config_from_buf(configText("s", "l_tdlock", f.drive, "x").c_str(), f.d(), nullptr,
                                             nullptr, f.msg);
         }, lockMessage("write_config_file_from_buf", "td_s_l_tdlock")},
        {"a removal", [](Refused& f) {
             // The removal value joins type, server and LSU with bars, and the last two of them
             // make the file name.
             return remove_transfer_drive_config(entry("TDC:TDconfigremove", "qel|s|l_tdlock").c_str(), f.d(), f.msg);
         }, lockMessage("remove_transfer_drive_config", "td_s_l_tdlock")},
    };
    expectRefusedUntouched(*this, cases);

    // The configuration whose lock file those names would have made is
    // written at the first try.
    ASSERT_EQ(write_td_config_file_from_var("qel", "s", "l", d(), &withDrive("{ID}"), msg), 0) << msg;
    // A stray file under the lock's name would have shown up as waits.
    EXPECT_TRUE(time.waits().empty());
    // Names that only come close pass.
    ASSERT_EQ(write_td_config_file_from_var("qel", "s_td", "lock", d(), &config, msg), 0) << msg;
    EXPECT_TRUE(exists(dir.file("td_s_td_lock")));
}

// ---- links and FIFOs --------------------------------------------------------

// Runs call on a thread and answers whether it ended within the deadline. A
// call that waits on the FIFO instead is released by opening its write end,
// so that the test ends either way.
bool endsWithoutWaitingOn(const std::string& fifo, const std::function<void()>& call) {
    // Both threads use this flag, so it is atomic. The worker sets it after the call has returned,
    // and whatever the call stored can be read once the worker is joined.
    std::atomic<bool> done{false};
    std::thread worker([&] {
        call();
        done = true;
    });
    // 500 rounds of 10 milliseconds give the call about five seconds.
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The answer is taken before the release below, which would let a waiting call finish and look
    // as if it had ended by itself.
    const bool ended = done;
    while (!done) {
        // Opening without blocking fails at once while nobody reads the FIFO. When it succeeds, a
        // reader stuck in its open goes on, and the close gives it the end of the file. The loop
        // repeats this because the call may open the FIFO more than once.
        int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The join comes before the return because the worker uses this function's locals by
    // reference.
    worker.join();
    return ended;
}

TEST_F(Refused, AFifoNamedLikeAModuleFileIsNeitherWaitedForNorRead) {
    ASSERT_EQ(write_td_config_file_from_var("qel", "s1", "l1", d(), &withDrive("{ID}"), msg), 0) << msg;
    // The name fits server s1, so the reader that collects the files of s1 comes across it.
    const std::string fifo = dir.file("td_s1_fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // The buffer starts zeroed and so holds an empty string.
    std::vector<char> text(20000, '\0');
    int status = -1;
    EXPECT_TRUE(endsWithoutWaitingOn(fifo, [&] {
        status = read_td_config_files_to_buf(text.data(), text.size(), "s1", d(), msg);
    }));
    EXPECT_EQ(status, 0) << msg;
    // The FIFO is passed over without an error, and the regular configuration beside it is still
    // delivered in full.
    EXPECT_EQ(std::string(text.data()), tdtest::entriesOf(config));

    transferdrive_config back{};
    EXPECT_TRUE(endsWithoutWaitingOn(fifo, [&] { status = read_td_config_file_to_var(fifo.c_str(), &back, msg); }));
    // Asked for by its path, the same FIFO is an open failure, since there is no other file to
    // answer with.
    EXPECT_EQ(status, 2060013);
    EXPECT_EQ(std::string(msg), "read_config_file_to_var: File open for file [" + fifo + "] failed.");
    reset_td_config(&back);

    const std::string cacheFifo = dir.file("td_local_cache_drives");
    ASSERT_EQ(mkfifo(cacheFifo.c_str(), 0600), 0);
    localcachedrive* drives = nullptr;
    EXPECT_TRUE(endsWithoutWaitingOn(cacheFifo, [&] { status = read_local_cache_drives_into_var(&drives, d(), msg); }));
    // For the local cache a FIFO counts like a missing file: status 0 and an empty list.
    EXPECT_EQ(status, 0);
    EXPECT_EQ(drives, nullptr);

    // An identity file that is a FIFO is not opened.
    const std::string idFifo = drive + platform::kPathSeparatorText + "td_id";
    ASSERT_EQ(mkfifo(idFifo.c_str(), 0600), 0);
    EXPECT_TRUE(endsWithoutWaitingOn(idFifo, [&] { status = validate_transfer_drives(&config, msg, sizeof msg); }));
    // The status was 0 before this call, so another value can only come from the validation, which
    // fails when it cannot use the identity file.
    EXPECT_NE(status, 0);
}

TEST_F(Refused, ALinkNamedLikeAModuleFileIsNeitherReadNorWrittenThrough) {
    // A file outside the directory that reads as a configuration.
    TempDir elsewhere;
    const std::string outside = elsewhere.file("outside");
    // The text is a complete configuration of server s1, so following the link would put its
    // entries into the buffer checked below.
    const std::string outsideText = "TDC:stype=qel\nTDC:sserver=s1\nTDC:LSU=secret\nTDC:tdlist=0\n";
    writeFile(outside, outsideText);
    std::filesystem::create_symlink(outside, dir.file("td_s1_link"));
    std::filesystem::create_symlink(outside, dir.file("td_local_cache_drives"));

    std::vector<char> text(20000, '\0');
    EXPECT_EQ(read_td_config_files_to_buf(text.data(), text.size(), "s1", d(), msg), 0) << msg;
    EXPECT_EQ(std::string(text.data()), "");

    // Server s1 and LSU link give the file name td_s1_link, so the writer meets the link at its
    // own target.
    EXPECT_EQ(write_td_config_file_from_var("qel", "s1", "link", d(), &withDrive("{ID}"), msg), 2060013);
    EXPECT_EQ(std::string(msg), "write_config_file_from_var: File open for file [" + dir.file("td_s1_link") +
                                    "] failed.");
    localcachedrive cache{};
    std::strcpy(cache.path, "/cache");
    EXPECT_EQ(write_local_cache_drives_from_var(&cache, d(), msg), 2060013);
    localcachedrive* drives = nullptr;
    // The cache writer reports the link as an open failure, while the reader treats it as a
    // missing file.
    EXPECT_EQ(read_local_cache_drives_into_var(&drives, d(), msg), 0);
    EXPECT_EQ(drives, nullptr);

    EXPECT_EQ(readFile(outside), outsideText);
    // The links stay links; no lock file is left behind.
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        // is_symlink looks at the directory entry itself and not at its target, so a link replaced
        // by a regular file would lose its suffix and fail the comparison.
        names.insert(e.path().filename().string() + (e.is_symlink() ? " (link)" : ""));
    }
    EXPECT_EQ(names, (std::set<std::string>{"drive", "td_local_cache_drives (link)", "td_s1_link (link)"}));
}

}  // namespace
