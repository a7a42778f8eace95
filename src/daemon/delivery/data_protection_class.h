// The data-protection classes of stored messages: when their contents may be read.
#pragma once

namespace svx {

enum SVXDataProtectionClass : int {
    kSVXDataProtectionClassC = 0,  // readable once the device has been unlocked after boot
    kSVXDataProtectionClassA = 1,  // readable only while the device is unlocked
    kSVXDataProtectionClassD = 2,  // always readable
};

}  // namespace svx
