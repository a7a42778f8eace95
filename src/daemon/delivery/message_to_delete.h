// A postponed deletion of an outgoing message: the class whose database still holds it, its GUID
// and its alternate GUID. Kept as rows of the class D file until the message store carries them
// out.
#pragma once

#include <optional>
#include <string>

#include "daemon/delivery/data_protection_class.h"

namespace svx {

struct SVXMessageToDelete {
    SVXDataProtectionClass dataProtectionClass = kSVXDataProtectionClassD;
    std::string guid;
    std::optional<std::string> alternateGUID;
};

}  // namespace svx
