// Stored message-protection identities come back from the credential store, where anything with
// access to the store's files may have changed them: the bytes as a full identity and as a public
// identity. Nothing may crash or read out of bounds, and whatever decodes serializes to a form
// that decodes to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/obrelle.h"

namespace {

using namespace svx::platform;

void check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    if (auto identity = obrelle::fullIdentityFromData(bytes)) {
        Value::Data once;
        check(obrelle::appendSerialization(**identity, once).ok());
        auto again = obrelle::fullIdentityFromData(once);
        check(again.ok());
        Value::Data twice;
        check(obrelle::appendSerialization(**again, twice).ok());
        check(once == twice);
        check((*again)->protectionClass() == (*identity)->protectionClass());
        check(obrelle::copyPublicIdentity(**identity).ok());
    }
    if (auto publicIdentity = obrelle::publicIdentityFromData(bytes)) {
        Value::Data once;
        check(obrelle::appendPublicSerialization(**publicIdentity, once).ok());
        check(obrelle::publicIdentityFromData(once).ok());
    }
    return 0;
}
