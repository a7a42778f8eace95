// The data-protection classes of services and of what is kept per class (stored messages, OTR
// session keys, message-protection identities): when their contents may be read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace svx {

enum SVXDataProtectionClass : int {
    kSVXDataProtectionClassC = 0,  // readable once the device has been unlocked after boot
    kSVXDataProtectionClassA = 1,  // readable only while the device is unlocked
    kSVXDataProtectionClassD = 2,  // always readable
};

// The text form of a class: "C", "A", "D"; any other number as its decimal digits, so that the
// form reads back to the same number.
std::string SVXDataProtectionClassStringFromDataProtectionClass(std::uint32_t dataProtectionClass);
// The class of a text form; 0 (class C) for text that is none of the forms above.
std::uint32_t SVXDataProtectionClassFromDataProtectionClassString(std::string_view text);

}  // namespace svx
