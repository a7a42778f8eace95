// One service the restrictions watcher judges: its identifier, and whether it is off.
#pragma once

#include <string>

namespace svx {

struct SVXRestrictionsService {
    std::string name;
    bool disableService = false;
};

}  // namespace svx
