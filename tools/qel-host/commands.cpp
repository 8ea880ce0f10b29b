#include "commands.h"

namespace qelhost {

const std::vector<Command>& commands() {
    static const std::vector<Command> all = {
        {"info", "", "print the definition record and the tables, try some claims", runInfo},
        {"backup", "FILE IMAGE", "write a file into a new image of --lsu", runBackup},
        {"restore", "IMAGE", "read an image back: --compare FILE or --output FILE", runRestore},
        {"images", "", "list the images of --lsu", runImages},
        {"describe", "IMAGE", "the properties of an image", runDescribe},
    };
    return all;
}

}  // namespace qelhost
