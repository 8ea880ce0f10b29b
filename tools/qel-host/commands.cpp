#include "commands.h"

namespace qelhost {

const std::vector<Command>& commands() {
    static const std::vector<Command> all = {
        {"info", "", "print the definition record and the tables, try some claims", runInfo},
        {"server-open", "SERVER [CREDENTIALS]", "open a storage server (checks the credentials) and close it",
         runServerOpen},
        {"server-props", "SERVER [CREDENTIALS]", "open a server and print its information record", runServerProps},
        {"lsu-list", "SERVER [CREDENTIALS]", "list the server's LSUs (creates the configured one)", runLsuList},
        {"lsu-create", "SERVER LSU [CREDENTIALS]", "create an LSU", runLsuCreate},
        {"lsu-describe", "SERVER LSU [CREDENTIALS]", "print an LSU's information record", runLsuDescribe},
        {"lsu-delete", "SERVER LSU [CREDENTIALS]", "delete an LSU that holds no images", runLsuDelete},
        {"backup", "SERVER LSU FILE IMAGE [CREDENTIALS]", "write a file into a new image", runBackup},
        {"restore", "SERVER LSU IMAGE [CREDENTIALS]", "read an image back: --compare FILE or --output FILE",
         runRestore},
        {"images", "SERVER LSU [CREDENTIALS]", "list the images of an LSU", runImages},
        {"describe", "SERVER LSU IMAGE [CREDENTIALS]", "print an image's information record", runDescribe},
        {"config-get", "SERVER [CREDENTIALS]", "print the configuration text, one entry a line", runConfigGet},
        {"config-set", "SERVER FILE [CREDENTIALS]", "send a configuration text (entries one per line or back to back)",
         runConfigSet},
    };
    return all;
}

}  // namespace qelhost
