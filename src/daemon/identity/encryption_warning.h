// The encryption code's warnings: each goes to the warning, general and transport logs, so that it
// is found whichever of them a report was taken from.
#pragma once

#include <string_view>

namespace svx {

void SVXEncryptionWarn(std::string_view text);

}  // namespace svx
