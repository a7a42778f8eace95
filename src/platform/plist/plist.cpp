/*
 * Chooses the reader by the first bytes: `bplist00` goes to decodeBinary, any other text starting
 * with `bplist` is refused as unsupported, and everything else, empty input included, is left to
 * decodeXML.
 */
#include "platform/plist.h"

#include <cstring>

namespace svx::platform::plist {

Result<Value> decode(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view kBinaryMagic = "bplist00";
    constexpr std::string_view kBinaryFamily = "bplist";
    const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (text.starts_with(kBinaryMagic))
        return decodeBinary(bytes);
    if (text.starts_with(kBinaryFamily))
        return Error::withDescription(kPlistErrorDomain, kPlistErrorUnsupported,
                                      "Binary property list: unsupported format version");
    return decodeXML(text);
}

}  // namespace svx::platform::plist
