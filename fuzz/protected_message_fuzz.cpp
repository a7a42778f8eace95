// Protected messages arrive from peers and the network: the bytes are opened as a message from a
// known sender to our identity, and hashed for duplicate detection. Nothing may crash or read out
// of bounds, no bytes the fuzzer makes open (it holds neither key), and the hash of the same
// bytes is always the same.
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

struct Identities {
    obrelle::FullIdentityRef own = *obrelle::createFullIdentity(CredentialProtectionClass::Always);
    obrelle::PublicIdentityRef sender =
        *obrelle::copyPublicIdentity(**obrelle::createFullIdentity(CredentialProtectionClass::Always));
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Identities identities;
    const std::span<const std::uint8_t> bytes(data, size);
    check(!obrelle::ObrVerifyAndExposeMessage(bytes, *identities.sender, *identities.own).ok());
    auto hash = obrelle::ObrCopyProtectedMsgHash(bytes, *identities.own);
    if (hash) {
        check(hash->size() == 32);
        auto again = obrelle::ObrCopyProtectedMsgHash(bytes, *identities.own);
        check(again.ok() && *again == *hash);
    }
    return 0;
}
