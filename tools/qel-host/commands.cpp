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
    };
    return all;
}

}  // namespace qelhost
