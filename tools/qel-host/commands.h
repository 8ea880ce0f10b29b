// The subcommands of qel-host. Each gets an initialised plug-in (stspi_init has
// answered 0) and the words after its name; it prints what it does and answers
// the process exit code. The caller terminates the plug-in afterwards.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "plugin_host.h"

namespace qelhost {

using Arguments = std::vector<std::string>;

struct Command {
    const char* name;
    const char* usage;  // arguments after the name
    const char* summary;
    int (*run)(PluginHost& host, const Arguments& args, std::ostream& out);
};

// Every subcommand; add one line per new command.
const std::vector<Command>& commands();

int runInfo(PluginHost& host, const Arguments& args, std::ostream& out);
int runBackup(PluginHost& host, const Arguments& args, std::ostream& out);
int runRestore(PluginHost& host, const Arguments& args, std::ostream& out);
int runImages(PluginHost& host, const Arguments& args, std::ostream& out);
int runDescribe(PluginHost& host, const Arguments& args, std::ostream& out);

// Server and LSU commands. OPTIONS: --uid UID with --secret-file FILE or
// --secret-env VAR (the secret never on the command line); --verbose passes
// every log level of the plug-in, --quiet none (warnings and errors otherwise).
int runServerOpen(PluginHost& host, const Arguments& args, std::ostream& out);
int runServerProps(PluginHost& host, const Arguments& args, std::ostream& out);
int runLsuList(PluginHost& host, const Arguments& args, std::ostream& out);
int runLsuCreate(PluginHost& host, const Arguments& args, std::ostream& out);
int runLsuDescribe(PluginHost& host, const Arguments& args, std::ostream& out);
int runLsuDelete(PluginHost& host, const Arguments& args, std::ostream& out);

// The configuration calls: the text of the open server's settings, one entry
// a line; and a text sent from a file (entries one per line or back to back),
// with the answer and the reasons of a refusal.
int runConfigGet(PluginHost& host, const Arguments& args, std::ostream& out);
int runConfigSet(PluginHost& host, const Arguments& args, std::ostream& out);

}  // namespace qelhost
