#include "commands.h"

namespace qelhost {

const std::vector<Command>& commands() {
    static const std::vector<Command> all = {
        {"info", "", "print the definition record and the tables, try some claims", runInfo},
        {"backup", "SERVER LSU FILE IMAGE [CREDENTIALS]", "write a file into a new image", runBackup},
        {"restore", "SERVER LSU IMAGE [CREDENTIALS]", "read an image back: --compare FILE or --output FILE",
         runRestore},
        {"images", "SERVER LSU [CREDENTIALS]", "list the images of an LSU", runImages},
        {"describe", "SERVER LSU IMAGE [CREDENTIALS]", "print an image's information record", runDescribe},
    };
    return all;
}

}  // namespace qelhost
