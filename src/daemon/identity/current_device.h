// The current-device record: who this device is to its peers and servers. Its unique ID stays the
// same across restarts, kept as an auth-token item of the credential store; its encryption keys are
// the public message-protection data the device registers for each data-protection class, asked
// of the key source again at every read.
//
// The ID is read or made once during start-up (the daemon starts that on a worker, so that the
// syncs of a first start overlap the rest; the first use elsewhere waits for it) and only read
// afterwards; a lock keeps a read from another thread safe. regenerateDeviceIdentifier() replaces it.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "platform/aggregate_fields.h"
#include "platform/password_manager.h"
#include "platform/value.h"
#include "platform/velkor.h"

namespace svx {

// Where the device's unique ID is kept: service and account of its credential-store item.
inline constexpr const char* kSVXCurrentDeviceVelkorService = platform::SVXServiceKey;
inline constexpr const char* kSVXCurrentDeviceVelkorAccount = "LocalDevice";

class SVXCurrentDevice {
  public:
    using Data = platform::Value::Data;

    struct Collaborators {
        // Where the ID's item is kept.
        std::function<platform::CredentialStore&()> credentialStore;
        // The public message-protection data the device registers for a data-protection class
        // (1 class A, 0 class C, 2 class D); none when the class has no identity.
        std::function<std::optional<Data>(std::int64_t dataProtectionClass)> encryptionKeyForClass;
    };
    // Every member of Collaborators, by name (the static_assert below counts them).
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, credentialStore),
        SVX_NAMED_FIELD(Collaborators, encryptionKeyForClass),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The process's own: the shared credential store, and the key source the program installs
    // (looked up at each read; none installed: no keys).
    static Collaborators sharedCollaborators();
    // The key manager lives in a library that builds on this one, so the program hands it over.
    static void setSharedEncryptionKeySource(
        std::function<std::optional<Data>(std::int64_t dataProtectionClass)> source);
    static bool hasSharedEncryptionKeySource();

    // Reads or makes the unique ID at once.
    explicit SVXCurrentDevice(Collaborators collaborators);
    SVXCurrentDevice(const SVXCurrentDevice&) = delete;
    SVXCurrentDevice& operator=(const SVXCurrentDevice&) = delete;

    // The process's device, created on first use and never destroyed.
    static SVXCurrentDevice& sharedInstance();

    // The account name of the ID's item.
    static const char* deviceIdentifierVelkorID() { return kSVXCurrentDeviceVelkorAccount; }

    // The device's unique ID (an upper-case UUID string): the stored one, or a new one made and
    // stored when there is none.
    std::string deviceIdentifier();
    // Forgets the stored ID and makes and stores a new one.
    void regenerateDeviceIdentifier();

    std::optional<Data> encryptionClassAKey();
    std::optional<Data> encryptionClassCKey();
    std::optional<Data> encryptionClassDKey();
    // Whether the class A, C and D keys all exist; asks in that order and stops at a missing one.
    bool hasAllEncryptionKeys();

  private:
    platform::CredentialStore& credentialStore() const { return m_collaborators.credentialStore(); }
    std::optional<Data> encryptionKeyForClass(std::int64_t dataProtectionClass) const;
    // With m_mutex held.
    std::string loadOrMakeDeviceIdentifierLocked();
    std::string makeAndStoreDeviceIdentifierLocked();
    // An ID kept in memory only, when the stored item could not be used and must stay as it is.
    std::string makeIdentifierForThisRunLocked(std::int32_t status);
    // Keeps a stored value that is no ID under another account name of the service, so that what
    // replaces it destroys nothing; false when it could not be kept.
    bool moveAsideUnreadableIdentifierLocked(const std::string& value);

    Collaborators m_collaborators;
    std::mutex m_mutex;
    std::optional<std::string> m_localDeviceIdentifier;  // guarded by m_mutex
};
static_assert(std::tuple_size_v<decltype(SVXCurrentDevice::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXCurrentDevice::Collaborators>);

}  // namespace svx
