// The data-protection classes of stored messages: when their contents may be read.
#pragma once

#include <string>

namespace svx {

enum SVXDataProtectionClass : int {
    kSVXDataProtectionClassC = 0,  // readable once the device has been unlocked after boot
    kSVXDataProtectionClassA = 1,  // readable only while the device is unlocked
    kSVXDataProtectionClassD = 2,  // always readable
};

// The class's name in file and store names: "C", "A", "D"; another value as its number.
inline std::string SVXDataProtectionClassStringFromDataProtectionClass(
    SVXDataProtectionClass dataProtectionClass) {
    switch (dataProtectionClass) {
        case kSVXDataProtectionClassC:
            return "C";
        case kSVXDataProtectionClassA:
            return "A";
        case kSVXDataProtectionClassD:
            return "D";
    }
    return std::to_string(static_cast<int>(dataProtectionClass));
}

}  // namespace svx
