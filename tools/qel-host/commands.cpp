#include "commands.h"

namespace qelhost {

const std::vector<Command>& commands() {
    static const std::vector<Command> all = {
        {"info", "", "print the definition record and the tables, try some claims", runInfo},
    };
    return all;
}

}  // namespace qelhost
