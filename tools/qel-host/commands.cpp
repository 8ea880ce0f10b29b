/*
 * Holds the table that ties each subcommand's name to its argument text, its one-line summary and
 * the function that runs it. The entries are plain pointers to string literals and functions, so
 * the table owns nothing that needs releasing.
 */
#include "commands.h"

namespace qelhost {

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference or pointers into it. Each row follows the field order of Command; usage and summary
// are both strings, so swapping them would still compile.
const std::vector<Command>& commands() {
    static const std::vector<Command> all = {
        {"info", "", "print the definition record and the tables, try some claims", runInfo},
        {"server-open", "SERVER [OPTIONS]", "open a storage server (checks the credentials) and close it",
         runServerOpen},
        {"server-props", "SERVER [OPTIONS]", "open a server and print its information record", runServerProps},
        {"lsu-list", "SERVER [OPTIONS]", "list the server's LSUs (creates the configured one)", runLsuList},
        {"lsu-create", "SERVER LSU [OPTIONS]", "create an LSU", runLsuCreate},
        {"lsu-describe", "SERVER LSU [OPTIONS]", "print an LSU's information record", runLsuDescribe},
        {"lsu-delete", "SERVER LSU [OPTIONS]", "delete an LSU that holds no images", runLsuDelete},
        {"backup", "SERVER LSU FILE IMAGE [--chunk-mib N] [OPTIONS]",
         "write a file into a new image, N MiB a write (1 to 1024, default 1)", runBackup},
        {"restore", "SERVER LSU IMAGE (--compare FILE | --output FILE) [--chunk-mib N] [OPTIONS]",
         "read an image back, N MiB a read, and compare it with FILE or write it to FILE", runRestore},
        {"images", "SERVER LSU [OPTIONS]", "list the images of an LSU", runImages},
        {"describe", "SERVER LSU IMAGE [OPTIONS]", "print an image's information record", runDescribe},
        {"config-get", "SERVER [OPTIONS]", "print the configuration text, one entry a line", runConfigGet},
        {"config-set", "SERVER FILE [OPTIONS]", "send a configuration text (entries one per line or back to back)",
         runConfigSet},
    };
    return all;
}

}  // namespace qelhost
