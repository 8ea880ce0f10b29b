// qel-host: loads the plug-in library as the backup host does and drives it.
//
//   qel-host --plugin PATH --install DIR [--api N] COMMAND [ARGS...]
#include <cstdlib>
#include <iostream>
#include <string>

#include "commands.h"
#include "plugin_host.h"
#include "server_session.h"

using namespace qelhost;

namespace {

void usage(std::ostream& out) {
    out << "usage: qel-host --plugin PATH --install DIR [--api N] COMMAND [ARGS...]\n"
           "       qel-host --help\n"
           "  --plugin PATH       the plug-in library, loaded with dlopen\n"
           "  --install DIR       the install directory handed to stspi_init\n"
           "  --api N             the host API version handed to stspi_init (default "
        << STS_API_VERSION
        << ")\n"
           "  --help, -h          this text\n"
           "commands:\n";
    // Testing usage[0] keeps a command without arguments from being printed with a trailing space.
    for (const Command& command : commands()) {
        out << "  " << command.name << (command.usage[0] ? " " : "") << command.usage << "\n      "
            << command.summary << "\n";
    }
    out << "OPTIONS, for every command but info:\n" << serverOptionsHelp();
}

}  // namespace

int main(int argc, char** argv) {
    std::string pluginPath;
    std::string installDir;
    uint32_t apiVersion = STS_API_VERSION;
    // Declared outside the loop because it must still point at the command word afterwards.
    int i = 1;
    for (; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--plugin" || arg == "--install" || arg == "--api") && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--plugin") pluginPath = value;
            else if (arg == "--install") installDir = value;
            else apiVersion = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        } else if (arg.rfind("--", 0) == 0) {
            std::cerr << "unknown option " << arg << "\n";
            usage(std::cerr);
            return 2;
        } else {
            // The first word without leading dashes is the command. Options behind it belong to
            // that command, so --plugin, --install and --api have to come before it.
            break;
        }
    }
    // The plug-in takes the directory part of its install path, so a
    // directory is handed over with its trailing separator.
    if (!installDir.empty() && installDir.back() != '/') installDir += '/';
    if (pluginPath.empty() || installDir.empty() || i >= argc) {
        usage(std::cerr);
        return 2;
    }
    // The pointer is used after the loop, so commands() has to hand out entries that outlive it.
    const Command* command = nullptr;
    for (const Command& c : commands()) {
        if (argv[i] == std::string(c.name)) command = &c;
    }
    if (command == nullptr) {
        std::cerr << "unknown command " << argv[i] << "\n";
        usage(std::cerr);
        return 2;
    }
    Arguments args(argv + i + 1, argv + argc);

    // The destructor unloads the library when main returns, which puts it after stspi_terminate on
    // the path that gets that far.
    PluginHost host;
    std::string error;
    if (!host.load(pluginPath, error)) {
        std::cerr << "cannot load " << pluginPath << ": " << error << "\n";
        return 1;
    }
    std::cout << "loaded " << pluginPath << "\n";
    int status = host.init(apiVersion, installDir);
    std::cout << "stspi_init(" << apiVersion << ", \"" << installDir << "\") answered " << statusText(status)
              << "\n";
    // After a failed init neither the command nor stspi_terminate is run.
    if (status != STS_EOK) return 1;

    // A command must close its servers before it returns, because stspi_terminate is the next call
    // the plug-in gets.
    int code = command->run(host, args, std::cout);

    status = host.terminate();
    std::cout << "stspi_terminate() answered " << statusText(status) << "\n";
    // The command's own code wins: 2 stays 2 whatever terminate answered. A command that returned
    // 0 still ends in 1 when terminate fails.
    return (code == 0 && status == STS_EOK) ? 0 : (code ? code : 1);
}
