#include "daemon/core/data_protection_class.h"

#include <charconv>

namespace svx {

std::string SVXDataProtectionClassStringFromDataProtectionClass(std::uint32_t dataProtectionClass) {
    switch (dataProtectionClass) {
        case kSVXDataProtectionClassC:
            return "C";
        case kSVXDataProtectionClassA:
            return "A";
        case kSVXDataProtectionClassD:
            return "D";
        default:
            return std::to_string(dataProtectionClass);
    }
}

std::uint32_t SVXDataProtectionClassFromDataProtectionClassString(std::string_view text) {
    if (text == "A")
        return kSVXDataProtectionClassA;
    if (text == "D")
        return kSVXDataProtectionClassD;
    std::uint32_t number = 0;
    const char* end = text.data() + text.size();
    if (auto [ptr, ec] = std::from_chars(text.data(), end, number); ec == std::errc{} && ptr == end)
        return number;
    return kSVXDataProtectionClassC;
}

}  // namespace svx
