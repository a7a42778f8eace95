// Local-delivery envelopes come from the paired device over the local link: the bytes as a received
// envelope, opened with the watch's identities. Nothing may crash, hang or read out of bounds, and
// bytes that were never sealed for this device never open.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "daemon/identity/encryption_helpers.h"
#include "daemon/identity/public_key_storage.h"
#include "platform/log.h"
#include "platform/message_hash_store.h"
#include "platform/obrelle.h"
#include "platform/system_monitor.h"
#include "platform/weak_link.h"

namespace {

using namespace svx;
namespace obrelle = platform::obrelle;
using Data = SVXEncryptionHelpers::Data;

// The one sender the world knows a public key for; the same ID is given to the decryption call, so
// the key lookup succeeds.
constexpr const char* kPhoneID = "8D3C1E8A-0000-4000-8000-00000000A001";

// Makes a new identity on each call, so the watch and the phone get different ones. A failure here
// is a broken setup and aborts, because no input could be tested without keys.
obrelle::FullIdentityRef identity() {
    auto made = obrelle::createFullIdentity(platform::CredentialProtectionClass::Always);
    if (!made)
        std::abort();
    return *made;
}

// mkdtemp writes the final name over the X characters, so the pattern must be a writable array and
// not a pointer to a literal.
std::filesystem::path scratch() {
    char pattern[] = "/tmp/svx-envelope-fuzz-XXXXXX";
    if (!mkdtemp(pattern))
        std::abort();
    return std::filesystem::path(pattern) / "hashes.db";
}

// Members are built in the order they are declared, and later ones refer to earlier ones: keys
// holds the address of monitor, and the helpers' callbacks reach own, phoneKey, keys and hashes.
// Keep helpers last.
struct World {
    // Runs after all members are built, so the log level does not yet apply while they are set up.
    World() { platform::Log::setMinimumLevel(platform::LogLevel::Fault); }
    obrelle::FullIdentityRef own = identity();
    // Keeps only the serialized public half of the phone's identity, which is the form the key
    // lookup returns.
    Data phoneKey = [] {
        auto pub = obrelle::copyPublicIdentity(*identity());
        Data bytes;
        if (!pub || !obrelle::appendPublicSerialization(**pub, bytes))
            std::abort();
        return bytes;
    }();
    platform::SystemMonitor monitor;
    platform::SVXMessageHashStore hashes{scratch()};
    SVXPublicKeyStorage keys{SVXPublicKeyStorage::Collaborators{
        .credentialStore = {},
        .systemMonitor = &monitor,
        .deviceIDForPushToken = [](const Data&) { return std::optional<std::string>(); },
        .hasPeerTokensForURI = {},
        .checkThreadPriority = [](SVXMessagePriority) {},
        .publicIdentityCreateFromData = obrelle::Library::linked().publicIdentityCreateFromData,
    }};
    // Several callbacks capture this, so a World must stay at its address; a copy or move would
    // leave them pointing at the old object. Sources with nothing to offer return empty values,
    // and randomBytes reports failure.
    SVXEncryptionHelpers helpers{SVXEncryptionHelpers::Collaborators{
        .weakLinkSymbol = &platform::weakLinkFunction,
        .copyObrelleIdentity = [this] { return own; },
        .latestCopyObrelleIdentity = [this](std::int64_t) { return own; },
        .copyOldObrelleIdentity = [] { return obrelle::FullIdentityRef(); },
        .publicObrelleData = [] { return std::optional<Data>(); },
        .publicKeyStorage = [this]() -> SVXPublicKeyStorage& { return keys; },
        .copySessionForToken = [](const std::string&) { return platform::otr::SessionRef(); },
        .copyPairedDevicePublicIdentity = [](std::uint32_t) { return obrelle::PublicIdentityRef(); },
        .pairedDevicePublicKey =
            [this](const std::string& id, std::uint32_t) {
                // Any other sender ID gets no key.
                return id == kPhoneID ? std::optional<Data>(phoneKey) : std::nullopt;
            },
        .issueDependentIDQueries = [] {},
        .performOnMain = [](std::function<void()>) {},
        .dataProtectionClassForPushTopic = [](const std::string&) { return std::uint32_t{0}; },
        .checkThreadPriority = [](std::int64_t) {},
        .messageHashStore = [this]() -> platform::SVXMessageHashStore& { return hashes; },
        .randomBytes = [](std::span<std::uint8_t>) { return false; },
    }};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Built on the first input and kept for the whole run, which avoids making keys and a hash
    // store for each input. The store therefore carries over from one input to the next.
    static World* world = new World();
    std::int32_t error = 0;
    // Nothing here was sealed with the phone's key for this watch.
    if (world->helpers.decryptLocalDeliveryPayload(Data(data, data + size), "com.orvale.qev", 1, kPhoneID, 1,
                                                   200, &error))
        std::abort();
    // A refusal may leave the error at its initial 0 or set this one code; any other value counts
    // as a failure.
    if (error != 0 && error != SVXEncryptionErrorTypePublicPrivateDecryptionFailed)
        std::abort();
    (void)SVXEncryptionHelpers::decryptDataWithAESKey(Data(16, 0x01), Data(data, data + size));
    return 0;
}
