#include "daemon/identity/current_device.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/guid.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Identity";
constexpr const char* kUniqueIDLogCategory = "UniqueID";

// The data-protection class numbers of the key source.
constexpr std::int64_t kClassA = 1;
constexpr std::int64_t kClassC = 0;
constexpr std::int64_t kClassD = 2;

// Where a stored value that is no ID is kept: the first of "LocalDevice-unreadable",
// "-unreadable.2", ... not taken yet.
constexpr int kMaxUnreadableCopies = 100;

std::function<std::optional<SVXCurrentDevice::Data>(std::int64_t)>& sharedEncryptionKeySource() {
    static auto* source = new std::function<std::optional<SVXCurrentDevice::Data>(std::int64_t)>();
    return *source;
}

}  // namespace

SVXCurrentDevice::Collaborators SVXCurrentDevice::sharedCollaborators() {
    Collaborators c;
    c.credentialStore = []() -> platform::CredentialStore& { return platform::CredentialStore::shared(); };
    c.encryptionKeyForClass = [](std::int64_t dataProtectionClass) -> std::optional<Data> {
        const auto& source = sharedEncryptionKeySource();
        return source ? source(dataProtectionClass) : std::nullopt;
    };
    return c;
}

void SVXCurrentDevice::setSharedEncryptionKeySource(
    std::function<std::optional<Data>(std::int64_t dataProtectionClass)> source) {
    sharedEncryptionKeySource() = std::move(source);
}

bool SVXCurrentDevice::hasSharedEncryptionKeySource() {
    return static_cast<bool>(sharedEncryptionKeySource());
}

SVXCurrentDevice::SVXCurrentDevice(Collaborators collaborators) : m_collaborators(std::move(collaborators)) {
    deviceIdentifier();
}

SVXCurrentDevice& SVXCurrentDevice::sharedInstance() {
    static SVXCurrentDevice* instance = new SVXCurrentDevice(sharedCollaborators());
    return *instance;
}

std::string SVXCurrentDevice::deviceIdentifier() {
    std::lock_guard lock(m_mutex);
    if (m_localDeviceIdentifier) {
        return *m_localDeviceIdentifier;
    }
    return loadOrMakeDeviceIdentifierLocked();
}

std::string SVXCurrentDevice::loadOrMakeDeviceIdentifierLocked() {
    platform::VelkorAuthTokenRead read = platform::YrxGetVelkorAuthTokenItem(
        kSVXCurrentDeviceVelkorService, deviceIdentifierVelkorID(), &credentialStore());
    if (read.token) {
        // Other local users and damaged files reach the store too: only a UUID is an ID, as the
        // local link reads it back as one.
        if (platform::UUID::parse(*read.token)) {
            m_localDeviceIdentifier = std::move(*read.token);
            SVX_LOG_DEFAULT(kLogCategory, "Loaded unique ID %@", *m_localDeviceIdentifier);
            return *m_localDeviceIdentifier;
        }
        if (!moveAsideUnreadableIdentifierLocked(*read.token)) {
            return makeIdentifierForThisRunLocked(read.status);
        }
    } else if (read.status != platform::kCredentialStatusItemNotFound) {
        // The item may well be there: a new ID would replace the device's for good.
        return makeIdentifierForThisRunLocked(read.status);
    }
    std::string created = makeAndStoreDeviceIdentifierLocked();
    SVX_LOG_DEFAULT(kLogCategory, "No unique ID found - generating new one %@", created);
    return created;
}

std::string SVXCurrentDevice::makeIdentifierForThisRunLocked(std::int32_t status) {
    // The next start reads the stored item again.
    m_localDeviceIdentifier = platform::stringGUID();
    SVX_LOG_ERROR(kLogCategory, "Could not use the stored unique ID (status %d), using %@ for this run only",
                  static_cast<int>(status), *m_localDeviceIdentifier);
    return *m_localDeviceIdentifier;
}

std::string SVXCurrentDevice::makeAndStoreDeviceIdentifierLocked() {
    m_localDeviceIdentifier = platform::stringGUID();
    // A failing write (logged by the store call) leaves the ID for this run; the next start makes
    // another.
    (void)platform::YrxSetVelkorAuthTokenItem(*m_localDeviceIdentifier, kSVXCurrentDeviceVelkorService,
                                              deviceIdentifierVelkorID(), &credentialStore());
    return *m_localDeviceIdentifier;
}

bool SVXCurrentDevice::moveAsideUnreadableIdentifierLocked(const std::string& value) {
    platform::CredentialStore& store = credentialStore();
    const std::vector<std::string> taken = store.accountsWithService(kSVXCurrentDeviceVelkorService);
    const std::string base = std::string(deviceIdentifierVelkorID()) + "-unreadable";
    for (int n = 1; n <= kMaxUnreadableCopies; ++n) {
        const std::string account = n == 1 ? base : base + "." + std::to_string(n);
        if (std::find(taken.begin(), taken.end(), account) != taken.end()) {
            continue;
        }
        if (!platform::YrxSetVelkorAuthTokenItem(value, kSVXCurrentDeviceVelkorService, account, &store)) {
            return false;
        }
        SVX_LOG_ERROR(kLogCategory, "The stored unique ID is no UUID; kept it as %@ and making a new one",
                      account);
        return true;
    }
    SVX_LOG_ERROR(kLogCategory, "The stored unique ID is no UUID and no room is left to keep it aside");
    return false;
}

void SVXCurrentDevice::regenerateDeviceIdentifier() {
    std::lock_guard lock(m_mutex);
    (void)platform::YrxRemoveVelkorAuthTokenItem(kSVXCurrentDeviceVelkorService, deviceIdentifierVelkorID(),
                                                 &credentialStore());
    m_localDeviceIdentifier.reset();
    // Made without reading the item back: a removal that failed must not hand back the old ID.
    const std::string created = makeAndStoreDeviceIdentifierLocked();
    SVX_LOG_DEFAULT(kUniqueIDLogCategory, "Re-generated my uniqueID %@", created);
}

std::optional<SVXCurrentDevice::Data> SVXCurrentDevice::encryptionKeyForClass(
    std::int64_t dataProtectionClass) const {
    return m_collaborators.encryptionKeyForClass(dataProtectionClass);
}

std::optional<SVXCurrentDevice::Data> SVXCurrentDevice::encryptionClassAKey() {
    return encryptionKeyForClass(kClassA);
}

std::optional<SVXCurrentDevice::Data> SVXCurrentDevice::encryptionClassCKey() {
    return encryptionKeyForClass(kClassC);
}

std::optional<SVXCurrentDevice::Data> SVXCurrentDevice::encryptionClassDKey() {
    return encryptionKeyForClass(kClassD);
}

bool SVXCurrentDevice::hasAllEncryptionKeys() {
    return encryptionClassAKey() && encryptionClassCKey() && encryptionClassDKey();
}

}  // namespace svx
