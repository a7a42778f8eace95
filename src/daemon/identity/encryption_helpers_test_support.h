// The test devices of the encryption helpers' tests: identities, key store, hash store and
// helpers of one device, with names that can be left unbound.
#pragma once

#include <any>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon/identity/encryption_helpers.h"
#include "daemon/identity/public_key_storage.h"
#include "platform/message_hash_store.h"
#include "platform/obrelle.h"
#include "platform/otr_session.h"
#include "platform/system_monitor.h"
#include "platform/weak_link.h"

namespace svx::testing_support {

using Data = SVXEncryptionHelpers::Data;
namespace obrelle = platform::obrelle;

inline constexpr const char* kMeURI = "mailto:me@example.com";
inline constexpr const char* kPeerURI = "mailto:peer@example.com";
inline constexpr const char* kTopic = "com.orvale.qev";
inline constexpr const char* kOTRToken = "svxotr-200-0";
inline const Data kMeToken{0x0a, 0x01};
inline const Data kPeerToken{0x0b, 0x02};
inline const Data kPlain{'h', 'e', 'l', 'l', 'o', ' ', 'p', 'e', 'e', 'r'};
inline constexpr std::int64_t kPriority = 200;

inline obrelle::FullIdentityRef makeIdentity() {
    auto identity = obrelle::createFullIdentity(platform::CredentialProtectionClass::Always);
    EXPECT_TRUE(identity);
    return *identity;
}

inline Data publishedKey(const obrelle::FullIdentity& identity) {
    auto pub = obrelle::copyPublicIdentity(identity);
    EXPECT_TRUE(pub);
    Data bytes;
    EXPECT_TRUE(obrelle::appendPublicSerialization(**pub, bytes));
    return bytes;
}

inline obrelle::PublicIdentityRef publicOf(const obrelle::FullIdentity& identity) {
    auto pub = obrelle::copyPublicIdentity(identity);
    EXPECT_TRUE(pub);
    return *pub;
}

// One device: its identities, its key store, its hash store and its helpers. A name in `unbound`
// is missing from its platform calls.
struct Device {
    explicit Device(const std::filesystem::path& hashFile) : hashes(hashFile) {}

    obrelle::FullIdentityRef current = makeIdentity();
    obrelle::FullIdentityRef old;
    obrelle::FullIdentityRef classA = makeIdentity();
    obrelle::FullIdentityRef classC = makeIdentity();
    obrelle::FullIdentityRef classD = makeIdentity();
    // The other device's keys of classes A, C and D, by pairing.
    std::optional<Data> pairedClassAKey, pairedClassCKey, pairedClassDKey;
    std::string pairedID;
    platform::otr::SessionRef session;
    obrelle::PublicIdentityRef pairedPublicIdentity;
    std::set<std::string> unbound;
    std::vector<std::function<void()>> mainWork;
    int dependentQueries = 0;
    bool randomFails = false;
    std::map<std::string, std::any> wrappers;  // symbol -> replacement call

    platform::SystemMonitor monitor;
    platform::SVXMessageHashStore hashes;
    SVXPublicKeyStorage keys{SVXPublicKeyStorage::Collaborators{
        .credentialStore = {},
        .systemMonitor = &monitor,
        .deviceIDForPushToken = [](const Data&) { return std::optional<std::string>(); },
        .hasPeerTokensForURI = {},
        .checkThreadPriority = [](SVXMessagePriority) {},
        .publicIdentityCreateFromData = obrelle::Library::linked().publicIdentityCreateFromData,
    }};

    obrelle::FullIdentityRef forClass(std::int64_t dataProtectionClass) {
        return dataProtectionClass == 1 ? classA : dataProtectionClass == 0 ? classC : classD;
    }

    SVXEncryptionHelpers::Collaborators collaborators() {
        return {
            .weakLinkSymbol = [this](std::string_view library, std::string_view symbol) -> std::any {
                if (unbound.contains(std::string(symbol)))
                    return {};
                if (auto it = wrappers.find(std::string(symbol)); it != wrappers.end())
                    return it->second;
                return platform::weakLinkFunction(library, symbol);
            },
            .copyObrelleIdentity = [this] { return current; },
            .latestCopyObrelleIdentity = [this](std::int64_t c) { return forClass(c); },
            .copyOldObrelleIdentity = [this] { return old; },
            .publicObrelleData =
                [this] { return current ? std::optional<Data>(publishedKey(*current)) : std::nullopt; },
            .publicKeyStorage = [this]() -> SVXPublicKeyStorage& { return keys; },
            .copySessionForToken =
                [this](const std::string& token) { return token == kOTRToken ? session : nullptr; },
            .copyPairedDevicePublicIdentity = [this](std::uint32_t) { return pairedPublicIdentity; },
            .pairedDevicePublicKey = [this](const std::string& id,
                                            std::uint32_t dataProtectionClass) -> std::optional<Data> {
                if (id != pairedID)
                    return std::nullopt;
                return dataProtectionClass == 1   ? pairedClassAKey
                       : dataProtectionClass == 0 ? pairedClassCKey
                                                  : pairedClassDKey;
            },
            .issueDependentIDQueries = [this] { ++dependentQueries; },
            .performOnMain = [this](std::function<void()> work) { mainWork.push_back(std::move(work)); },
            .dataProtectionClassForPushTopic = [](const std::string&) { return std::uint32_t{0}; },
            .checkThreadPriority = [](std::int64_t) {},
            .messageHashStore = [this]() -> platform::SVXMessageHashStore& { return hashes; },
            .randomBytes =
                [this](std::span<std::uint8_t> bytes) {
                    if (randomFails)
                        return false;
                    for (std::size_t i = 0; i < bytes.size(); ++i)
                        bytes[i] = static_cast<std::uint8_t>(0x40 + i);
                    return true;
                },
        };
    }
    // Made on first use, so that a test can leave names unbound first.
    SVXEncryptionHelpers& helpers() {
        if (!m_helpers)
            m_helpers = std::make_unique<SVXEncryptionHelpers>(collaborators());
        return *m_helpers;
    }

  private:
    std::unique_ptr<SVXEncryptionHelpers> m_helpers;
};

}  // namespace svx::testing_support
