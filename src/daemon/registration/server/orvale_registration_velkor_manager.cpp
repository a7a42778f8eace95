#include "daemon/registration/server/orvale_registration_velkor_manager.h"

#include "daemon/registration/control/registration_utilities.h"
#include "platform/brimmond.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/queue.h"
#include "platform/system_monitor.h"
#include "platform/timer.h"
#include "platform/velkor.h"

namespace svx {

using platform::Value;

namespace {

constexpr const char* kLogCategory = "VelkorManager";
constexpr const char* kRegistrationCategory = "Registration";
constexpr const char* kPurgeTimerName = "com.orvale.sorvex.velkor-manager";
constexpr const char* kUnreadableSuffix = "-unreadable";

constexpr const char* kPhoneNumberRegistrationValue = "phone-number-registration";
constexpr const char* kSMSSignatureKey = "phone-number-registration";
constexpr const char* kSMSMainIDKey = "phone-number-registration-main-id";

// The blob's root.
constexpr const char* kVersionKey = "version";
constexpr const char* kDataKey = "data";
constexpr const char* kAuthCertsKey = "auth-certs";
constexpr const char* kSMSSignaturesKey = "sms-signatures";
// Record dictionaries, as far as the blob relies on them.
constexpr const char* kServiceKey = "service";
constexpr const char* kTypeKey = "type";
constexpr const char* kMainIDKey = "main-id";
constexpr const char* kProfileIDKey = "profile-id";
constexpr const char* kMigratedV0Key = "migrated-v0-dictionary";
// The version-0 layout's names for them.
constexpr const char* kV0PhoneNumberKey = "phone-number";
constexpr const char* kV0UserIDKey = "user-id";

bool isEmpty(const std::optional<std::string>& text) {
    return !text || text->empty();
}

// A secret in a log line shows only whether it is there.
const char* presence(const std::optional<std::string>& text) {
    return isEmpty(text) ? "(null)" : "<present>";
}

std::string registrationTypeName(std::int64_t type) {
    switch (type) {
        case kSVXOrvaleRegistrationTypePhoneNumber:
            return "PhoneNumber";
        case kSVXOrvaleRegistrationTypeVqdID:
            return "VqdID";
        default:
            return platform::format("Unknown (%lld)", static_cast<long long>(type));
    }
}

const Value* find(const Value::Dict& dict, std::string_view key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &it->second;
}

std::optional<std::string> stringIn(const std::map<std::string, std::string, std::less<>>& map,
                                    std::string_view key) {
    auto it = map.find(key);
    if (it == map.end())
        return std::nullopt;
    return it->second;
}

}  // namespace

// What the load found in the store: the item's version and its bytes.
struct SVXOrvaleRegistrationVelkorManager::Found {
    unsigned version = 0;
    Value::Data bytes;
};

// The system monitor holds its listeners weakly: this one lives with the manager.
class SVXOrvaleRegistrationVelkorManager::MonitorListener : public platform::SystemMonitorListener {
  public:
    explicit MonitorListener(SVXOrvaleRegistrationVelkorManager* manager) : m_manager(manager) {}
    void systemDidFinishDataMigration() override { m_manager->systemDidFinishMigration(); }

  private:
    SVXOrvaleRegistrationVelkorManager* m_manager;
};

SVXOrvaleRegistrationVelkorManager::SVXOrvaleRegistrationVelkorManager(Collaborators collaborators)
    : m_collaborators(std::move(collaborators)), m_monitorListener(std::make_shared<MonitorListener>(this)) {
    systemMonitor().addEarlyListener(m_monitorListener);
}

SVXOrvaleRegistrationVelkorManager::~SVXOrvaleRegistrationVelkorManager() {
    systemMonitor().removeEarlyListener(m_monitorListener.get());
    std::lock_guard lock(m_timerMutex);
    if (m_purgeTimer)
        m_purgeTimer->invalidate();
}

SVXOrvaleRegistrationVelkorManager& SVXOrvaleRegistrationVelkorManager::sharedInstance() {
    static SVXOrvaleRegistrationVelkorManager* const instance = new SVXOrvaleRegistrationVelkorManager();
    return *instance;
}

platform::CredentialStore& SVXOrvaleRegistrationVelkorManager::store() const {
    return m_collaborators.store ? *m_collaborators.store : platform::CredentialStore::shared();
}

platform::Brimmond& SVXOrvaleRegistrationVelkorManager::brimmond() const {
    return m_collaborators.brimmond ? *m_collaborators.brimmond : platform::Brimmond::shared();
}

platform::SystemMonitor& SVXOrvaleRegistrationVelkorManager::systemMonitor() const {
    return m_collaborators.systemMonitor ? *m_collaborators.systemMonitor : platform::SystemMonitor::shared();
}

SVXOrvaleRegistration::Collaborators SVXOrvaleRegistrationVelkorManager::recordCollaborators() {
    SVXOrvaleRegistration::Collaborators collaborators = m_collaborators.records;
    collaborators.velkor = this;
    return collaborators;
}

// ----- where the blob lives ------------------------------------------------------------------

std::string SVXOrvaleRegistrationVelkorManager::velkorServiceForVersion(unsigned version) {
    return version == 0 ? SVXVelkorServiceNameV0 : SVXVelkorServiceName;
}

std::string SVXOrvaleRegistrationVelkorManager::velkorAccountForVersion(unsigned version) {
    if (version == 0)
        return SVXVelkorAccountNameV0;
    return platform::format("%@V%d", SVXVelkorAccountNamePrefix, version);
}

std::string SVXOrvaleRegistrationVelkorManager::velkorAccessGroupForVersion(unsigned) {
    return SVXVelkorAccessGroup;
}

// ----- record identity -----------------------------------------------------------------------

std::optional<std::string> SVXOrvaleRegistrationVelkorManager::velkorComparisonValue(
    const SVXOrvaleRegistration& registration) {
    if (registration.registrationType() == kSVXOrvaleRegistrationTypePhoneNumber)
        return kPhoneNumberRegistrationValue;
    if (registration.registrationType() == kSVXOrvaleRegistrationTypeVqdID)
        return registration.email();
    return std::nullopt;
}

bool SVXOrvaleRegistrationVelkorManager::velkorIsEqual(const SVXOrvaleRegistration& a,
                                                       const SVXOrvaleRegistration& b) {
    if (a.isEqual(&b))
        return true;
    const auto value = velkorComparisonValue(a);
    return value && a.serviceType() == b.serviceType() && a.registrationType() == b.registrationType() &&
           value == velkorComparisonValue(b);
}

// ----- load on demand and purge --------------------------------------------------------------

bool SVXOrvaleRegistrationVelkorManager::isLoaded() const {
    std::lock_guard lock(m_lock);
    return m_loaded;
}

void SVXOrvaleRegistrationVelkorManager::loadIfNeeded() {
    {
        std::lock_guard lock(m_lock);
        if (!m_loaded) {
            m_loaded = true;
            reloadFromVelkor();
        }
    }
    setPurgeTimer();
}

void SVXOrvaleRegistrationVelkorManager::setPurgeTimer() {
    SVX_LOG_DEBUG(kLogCategory, "Setting velkor purge timer for %f seconds from now", kPurgeDelay);
    platform::Queue::main().async([alive = std::weak_ptr<int>(m_alive), this] {
        if (alive.lock())
            armPurgeTimer();
    });
}

void SVXOrvaleRegistrationVelkorManager::armPurgeTimer() {
    std::lock_guard lock(m_timerMutex);
    // A one-shot timer that has fired is spent: it cannot be moved, only replaced.
    if (m_purgeTimer && m_purgeTimer->isValid()) {
        m_purgeTimer->setNextFire(kPurgeDelay);
        return;
    }
    m_purgeTimer = platform::Timer::create(
        platform::Queue::main(), kPurgeDelay, false,
        [alive = std::weak_ptr<int>(m_alive), this] {
            if (alive.lock())
                flush();
        },
        platform::Timer::Options{.name = kPurgeTimerName, .wakesDevice = false});
}

void SVXOrvaleRegistrationVelkorManager::cancelPurgeTimer() {
    std::lock_guard lock(m_timerMutex);
    if (m_purgeTimer)
        m_purgeTimer->invalidate();
    m_purgeTimer.reset();
}

void SVXOrvaleRegistrationVelkorManager::flush() {
    // The purge runs on the main queue, where the timer lives: the timer goes at once, so a use
    // queued behind this purge arms a new one.
    cancelPurgeTimer();
    bool kept = false;
    {
        std::lock_guard lock(m_lock);
        if (!m_loaded)
            return;
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Forcing save of registration objects from velkor dictionary, %d entries  %d auth certs",
            m_registrationData.size(), m_authenticationCerts.size());
        if (saveLocked()) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Flushing registration objects from velkor dictionary, %d entries  %d auth certs",
                            m_registrationData.size(), m_authenticationCerts.size());
            m_registrationData.clear();
            m_authenticationCerts.clear();
            m_smsSignatures.clear();
            m_loaded = false;
        } else {
            // Dropped now, what changed since the last good save would be gone for good.
            SVX_LOG_ERROR(kLogCategory,
                          "Keeping registration objects in memory, their save failed; trying again in %f "
                          "seconds",
                          kPurgeDelay);
            kept = true;
        }
    }
    postChanged();
    if (kept)
        setPurgeTimer();
}

// ----- saving --------------------------------------------------------------------------------

void SVXOrvaleRegistrationVelkorManager::postChanged() {
    if (auto posted = brimmond().post(SVXRegistrationVelkorChangedNotification); !posted)
        SVX_LOG_ERROR(kLogCategory, "Unable to post %@: %@", SVXRegistrationVelkorChangedNotification,
                      posted.error());
}

bool SVXOrvaleRegistrationVelkorManager::scheduleSave() {
    {
        std::lock_guard lock(m_lock);
        if (!m_saveScheduled) {
            m_saveScheduled = true;
            platform::Queue::main().asyncAfter(kSaveDelay, [alive = std::weak_ptr<int>(m_alive), this] {
                if (alive.lock())
                    runScheduledSave();
            });
        }
    }
    postChanged();
    return true;
}

void SVXOrvaleRegistrationVelkorManager::runScheduledSave() {
    {
        std::lock_guard lock(m_lock);
        m_saveScheduled = false;
    }
    saveNow();
}

void SVXOrvaleRegistrationVelkorManager::savePendingChanges() {
    {
        std::lock_guard lock(m_lock);
        if (!m_saveScheduled)
            return;
    }
    runScheduledSave();
}

bool SVXOrvaleRegistrationVelkorManager::saveNow() {
    bool saved = false;
    {
        std::lock_guard lock(m_lock);
        if (!m_loaded) {
            SVX_LOG_DEFAULT(kLogCategory, "** We haven't loaded anything, ignoring save to velkor **");
            return false;
        }
        saved = saveLocked();
    }
    postChanged();
    return saved;
}

bool SVXOrvaleRegistrationVelkorManager::saveLocked() {
    std::lock_guard lock(m_lock);
    if (!m_loaded) {
        SVX_LOG_DEFAULT(kLogCategory, "** We haven't loaded anything, ignoring save to velkor **");
        return false;
    }
    m_saveScheduled = false;
    SVX_LOG_DEFAULT(kLogCategory, "** Saving registration data to velkor: Begin **");

    Value::Array data;
    for (const auto& registration : m_registrationData) {
        auto dictionary = registration->dictionaryRepresentation();
        if (!dictionary) {
            SVX_LOG_DEFAULT(kLogCategory, "    => Not saving, got a nil dictionary representation");
            continue;
        }
        data.emplace_back(std::move(*dictionary));
    }
    Value::Dict root;
    if (!data.empty())
        root[kDataKey] = Value(std::move(data));
    root[kVersionKey] = Value(SVXVelkorBlobCurrentVersion);
    if (!m_authenticationCerts.empty()) {
        Value::Dict certs;
        for (const auto& [userID, cert] : m_authenticationCerts)
            certs[userID] = Value(cert);
        root[kAuthCertsKey] = Value(std::move(certs));
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "  => We don't have any auth certs to save");
    }
    if (!m_smsSignatures.empty()) {
        Value::Dict signatures;
        for (const auto& [key, text] : m_smsSignatures)
            signatures[key] = Value(text);
        root[kSMSSignaturesKey] = Value(std::move(signatures));
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "  => We don't have any SMS signatures to save");
    }

    bool saved = false;
    auto bytes = platform::plist::encodeBinary(Value(std::move(root)));
    if (!bytes) {
        SVX_LOG_ERROR(kLogCategory, "Unable to build property list data: %@", bytes.error());
    } else {
        const std::string service = velkorServiceForVersion(SVXVelkorBlobCurrentVersion);
        const std::string account = velkorAccountForVersion(SVXVelkorBlobCurrentVersion);
        SVX_LOG_DEFAULT(kLogCategory, "Saving %d bytes under service: %@   account: %@   accessGroup: %@",
                        bytes->size(), service, account,
                        velkorAccessGroupForVersion(SVXVelkorBlobCurrentVersion));
        auto written = store().setItem(service, account, *bytes);
        if (!written)
            SVX_LOG_ERROR(kLogCategory, "Unable to save registrations to velkor (error: %d)",
                          platform::credentialStatusOf(written));
        saved = static_cast<bool>(written);
    }
    SVX_LOG_DEFAULT(kLogCategory, "** Saving registration data to velkor: Done **");
    return saved;
}

bool SVXOrvaleRegistrationVelkorManager::saveToVelkor() {
    return scheduleSave();
}

// ----- loading -------------------------------------------------------------------------------

std::optional<Value::Dict> SVXOrvaleRegistrationVelkorManager::upgradedDictionary(
    const Value::Dict& dictionary) {
    if (dictionary.empty())
        return std::nullopt;
    const Value* versionValue = find(dictionary, kVersionKey);
    const std::optional<std::uint64_t> version = versionValue ? versionValue->asUInt() : std::uint64_t{0};
    if (!version || *version > SVXVelkorBlobCurrentVersion) {
        SVX_LOG_DEFAULT(kLogCategory, "Invalid velkor dict version (%d) -- current is %d",
                        version.value_or(0), SVXVelkorBlobCurrentVersion);
        return std::nullopt;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Updating velkor dict to current version (%d)",
                    SVXVelkorBlobCurrentVersion);
    if (*version == SVXVelkorBlobCurrentVersion)
        return dictionary;

    // Version 0 to 1: the single record is kept twice, once per service it registered.
    SVX_LOG_DEFAULT(kLogCategory, "  => Updating from V0 to V1");
    Value::Dict videoCalling = dictionary;
    Value::Dict messaging = dictionary;
    auto rename = [&](const char* from, const char* to) {
        if (const Value* value = find(dictionary, from)) {
            videoCalling[to] = *value;
            messaging[to] = *value;
        }
    };
    const Value* typeValue = find(dictionary, kTypeKey);
    const std::optional<std::int64_t> type = typeValue ? typeValue->asInt() : std::nullopt;
    if (type == kSVXOrvaleRegistrationTypeVqdID) {
        rename(kV0PhoneNumberKey, kMainIDKey);
        rename(kV0UserIDKey, kProfileIDKey);
    } else if (type == kSVXOrvaleRegistrationTypePhoneNumber) {
        rename(kV0PhoneNumberKey, kMainIDKey);
    }
    videoCalling[kMigratedV0Key] = Value(dictionary);
    messaging[kMigratedV0Key] = Value(dictionary);
    videoCalling[kServiceKey] = Value(SVXRegistrationServiceTypeVistro);
    messaging[kServiceKey] = Value(SVXRegistrationServiceTypeQuillo);
    return Value::Dict{
        {kVersionKey, Value(1u)},
        {kDataKey, Value(Value::Array{Value(std::move(videoCalling)), Value(std::move(messaging))})},
    };
}

bool SVXOrvaleRegistrationVelkorManager::keepAside(const Found& found) {
    const std::string service = velkorServiceForVersion(found.version);
    const std::string account = velkorAccountForVersion(found.version) + kUnreadableSuffix;
    auto kept = store().setItem(service, account, found.bytes);
    if (!kept) {
        SVX_LOG_ERROR(kLogCategory,
                      "Unable to keep the V%d velkor blob aside (error: %d), not loading registrations",
                      found.version, platform::credentialStatusOf(kept));
        return false;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Kept the V%d velkor blob that was not read in whole under account: %@",
                    found.version, account);
    return true;
}

void SVXOrvaleRegistrationVelkorManager::reloadFromVelkor() {
    bool posted = false;
    bool dedupeSave = false;
    {
        std::lock_guard lock(m_lock);
        // Records built below call back into the manager: they must find it loading, not unloaded.
        m_loaded = true;
        std::optional<Found> found;
        for (int v = static_cast<int>(SVXVelkorBlobCurrentVersion); v >= 0; --v) {
            const auto version = static_cast<unsigned>(v);
            const std::string service = velkorServiceForVersion(version);
            const std::string account = velkorAccountForVersion(version);
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Attempting to load V%d velkor blob from service: %@   account: %@   accessGroup: %@",
                version, service, account, velkorAccessGroupForVersion(version));
            platform::CredentialRead read = store().readItem(service, account);
            if (read.status == platform::kCredentialStatusSuccess) {
                if (read.data && !read.data->empty()) {
                    SVX_LOG_DEFAULT(kLogCategory, "  => Found V%d velkor blob", version);
                    found = Found{version, std::move(*read.data)};
                    break;
                }
                continue;
            }
            if (read.status == platform::kCredentialStatusItemNotFound) {
                SVX_LOG_DEFAULT(kLogCategory, "  => No blob found in velkor");
                continue;
            }
            if (read.status == platform::kCredentialStatusNeedsMigration) {
                SVX_LOG_DEFAULT(kLogCategory,
                                "  => Velkor upgrade pending, waiting to load registrations...");
            } else {
                // Going on with an older version or with nothing would have the next save
                // overwrite a blob that is only out of reach for now.
                SVX_LOG_ERROR(kLogCategory, "  => Failed to get velkor blob (error: %d)", read.status);
            }
            m_loaded = false;
            return;
        }

        std::optional<Value::Dict> root;
        bool readInWhole = true;
        if (found) {
            auto parsed = platform::plist::decode(found->bytes);
            if (parsed && parsed->asDict()) {
                root = *parsed->asDict();
            } else {
                if (!parsed)
                    SVX_LOG_ERROR(kLogCategory, "Unable to parse property list: %@", parsed.error());
                else
                    SVX_LOG_ERROR(kLogCategory, "Unable to parse property list: %@", "its root is not a map");
                if (!keepAside(*found)) {
                    m_loaded = false;
                    return;
                }
                const std::string service = velkorServiceForVersion(found->version);
                const std::string account = velkorAccountForVersion(found->version);
                SVX_LOG_DEFAULT(kLogCategory,
                                "Removing invalid velkor data (V%d) for service: %@   account: %@",
                                found->version, service, account);
                if (auto removed = store().removeItem(service, account); !removed)
                    SVX_LOG_ERROR(kLogCategory, "  => Unable to remove invalid velkor blob (error: %d)",
                                  platform::credentialStatusOf(removed));
            }
        }

        bool upgraded = false;
        if (root) {
            const Value* versionValue = find(*root, kVersionKey);
            const std::optional<std::uint64_t> version =
                versionValue ? versionValue->asUInt() : std::uint64_t{0};
            if (version && *version < SVXVelkorBlobCurrentVersion) {
                SVX_LOG_DEFAULT(kLogCategory, "Velkor dictionary V%d needs upgrade", *version);
                root = upgradedDictionary(*root);
                upgraded = true;
            } else if (!version || *version > SVXVelkorBlobCurrentVersion) {
                // A layout this code does not know is read as far as it goes, and kept.
                SVX_LOG_ERROR(kLogCategory, "Invalid velkor dict version (%d) -- current is %d",
                              version.value_or(0), SVXVelkorBlobCurrentVersion);
                readInWhole = false;
            }
        }

        if (!reloadFromDictionary(root ? &*root : nullptr))
            readInWhole = false;
        dedupeSave = m_duplicatesDropped > 0;
        if (!readInWhole && found && !keepAside(*found)) {
            m_loaded = false;
            return;
        }

        if (upgraded && found && found->version < SVXVelkorBlobCurrentVersion) {
            posted = true;
            // The old items go only once the upgraded blob is stored.
            if (!saveLocked()) {
                SVX_LOG_ERROR(kLogCategory, "Keeping the old velkor blobs: the upgraded one was not saved");
            } else {
                for (unsigned v = 0; v < SVXVelkorBlobCurrentVersion; ++v) {
                    const std::string service = velkorServiceForVersion(v);
                    const std::string account = velkorAccountForVersion(v);
                    SVX_LOG_DEFAULT(
                        kLogCategory,
                        "Removing old V%d velkor blob after upgrade with service: %@   account: %@", v,
                        service, account);
                    if (auto removed = store().removeItem(service, account); !removed)
                        SVX_LOG_ERROR(kLogCategory, "  => Unable to remove velkor blob (error: %d)",
                                      platform::credentialStatusOf(removed));
                }
            }
        }
    }
    if (posted)
        postChanged();
    // The blob holds each registration once from the next write on.
    if (dedupeSave && !posted)
        scheduleSave();
}

std::shared_ptr<SVXOrvaleRegistration> SVXOrvaleRegistrationVelkorManager::recordFromElement(
    const Value& element) {
    auto registration = SVXOrvaleRegistration::initWithDictionary(element, recordCollaborators());
    if (!registration)
        return nullptr;
    const Value* context = element.asDict() ? find(*element.asDict(), kMigratedV0Key) : nullptr;
    registration->setMigrationContext(context ? std::optional<Value>(*context) : std::nullopt);
    return registration;
}

bool SVXOrvaleRegistrationVelkorManager::reloadFromDictionary(const Value::Dict* root) {
    std::lock_guard lock(m_lock);
    m_registrationData.clear();
    m_authenticationCerts.clear();
    m_smsSignatures.clear();
    bool inWhole = true;
    static const Value::Dict kNothing;
    const Value::Dict& dictionary = root ? *root : kNothing;

    if (const Value* certs = find(dictionary, kAuthCertsKey)) {
        if (const Value::Dict* map = certs->asDict()) {
            for (const auto& [userID, cert] : *map) {
                if (const Value::Data* bytes = cert.asData(); bytes && !userID.empty())
                    m_authenticationCerts[userID] = *bytes;
                else
                    inWhole = false;
            }
        } else {
            inWhole = false;
        }
    }
    if (const Value* signatures = find(dictionary, kSMSSignaturesKey)) {
        if (const Value::Dict* map = signatures->asDict()) {
            for (const auto& [key, text] : *map) {
                if (const std::string* string = text.asString())
                    m_smsSignatures[key] = *string;
                else
                    inWhole = false;
            }
        } else {
            inWhole = false;
        }
    }
    Value::Array userIDs;
    for (const auto& [userID, cert] : m_authenticationCerts)
        userIDs.emplace_back(userID);
    SVX_LOG_DEFAULT(kLogCategory, "Loaded %d auth certs for users %@", m_authenticationCerts.size(),
                    Value(std::move(userIDs)));
    SVX_LOG_DEFAULT(kLogCategory, "Loaded %d sms signatures", m_smsSignatures.size());

    static const Value::Array kNoElements;
    const Value* dataValue = find(dictionary, kDataKey);
    const Value::Array* elements = dataValue ? dataValue->asArray() : &kNoElements;
    if (!elements) {
        inWhole = false;
        elements = &kNoElements;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Reloading registration objects from velkor dictionary, %d entries",
                    elements->size());

    // The two services of the old single record first: the records after them read the SMS
    // signature those may have moved into the blob.
    auto isFirstPass = [](const Value& element) {
        const Value::Dict* dict = element.asDict();
        const Value* service = dict ? find(*dict, kServiceKey) : nullptr;
        const std::string* name = service ? service->asString() : nullptr;
        return name &&
               (*name == SVXRegistrationServiceTypeQuillo || *name == SVXRegistrationServiceTypeVistro);
    };
    for (const Value& element : *elements) {
        if (!isFirstPass(element))
            continue;
        if (auto registration = recordFromElement(element))
            m_registrationData.push_back(std::move(registration));
    }

    std::optional<std::string> storedMainID;
    const std::optional<std::string> storedSignature = smsSignatureAndMainID(&storedMainID);
    for (const Value& element : *elements) {
        if (isFirstPass(element))
            continue;
        auto registration = recordFromElement(element);
        if (!registration)
            continue;
        if (registration->registrationType() == kSVXOrvaleRegistrationTypePhoneNumber &&
            (isEmpty(registration->authenticationToken()) || isEmpty(registration->mainID()))) {
            if (!isEmpty(storedMainID))
                registration->setMainID(storedMainID);
            if (!isEmpty(storedSignature))
                registration->setAuthenticationToken(storedSignature);
        }
        m_registrationData.push_back(std::move(registration));
    }

    if (m_registrationData.size() != elements->size()) {
        SVX_LOG_DEFAULT(kLogCategory, "Expected to load %d registration objects, but only loaded %d",
                        elements->size(), m_registrationData.size());
        inWhole = false;
    }
    m_duplicatesDropped = dropDuplicateRecords();
    return inWhole;
}

namespace {

// How far a stored record had got: a registration with its certificate beats one in the legacy
// layout, which beats one that never registered.
int standing(const SVXOrvaleRegistration& registration) {
    if (registration.registrationStatus() != kSVXDRegistrationStatusRegistered)
        return 0;
    return registration.registrationCert().empty() ? 1 : 2;
}

}  // namespace

std::size_t SVXOrvaleRegistrationVelkorManager::dropDuplicateRecords() {
    std::lock_guard lock(m_lock);
    // Builds before records had one service type form stored an account's record once under the
    // service's identifier and again under its type; read back, both are the same registration.
    // One stays: the one that got further, the later of two alike.
    std::vector<bool> dropped(m_registrationData.size(), false);
    std::size_t count = 0;
    for (std::size_t i = 0; i < m_registrationData.size(); ++i) {
        for (std::size_t j = i + 1; j < m_registrationData.size() && !dropped[i]; ++j) {
            if (dropped[j] || !velkorIsEqual(*m_registrationData[i], *m_registrationData[j]))
                continue;
            const std::size_t loser =
                standing(*m_registrationData[j]) >= standing(*m_registrationData[i]) ? i : j;
            SVX_LOG_DEFAULT(kLogCategory, "Dropping a second stored copy of registration: %@",
                            m_registrationData[loser]->description());
            dropped[loser] = true;
            ++count;
        }
    }
    std::vector<std::shared_ptr<SVXOrvaleRegistration>> kept;
    for (std::size_t i = 0; i < m_registrationData.size(); ++i)
        if (!dropped[i])
            kept.push_back(std::move(m_registrationData[i]));
    m_registrationData = std::move(kept);
    return count;
}

void SVXOrvaleRegistrationVelkorManager::systemDidFinishMigration() {
    SVX_LOG_DEFAULT(kRegistrationCategory, "Reloading velkor information: %@",
                    platform::format("<SVXOrvaleRegistrationVelkorManager: %p>", this));
    bool loaded = false;
    {
        std::lock_guard lock(m_lock);
        // Changes waiting for their write go out before the tables are read again.
        if (m_loaded && m_saveScheduled)
            saveLocked();
        reloadFromVelkor();
        loaded = m_loaded;
    }
    if (loaded)
        setPurgeTimer();
}

// ----- records -------------------------------------------------------------------------------

std::vector<std::shared_ptr<SVXOrvaleRegistration>> SVXOrvaleRegistrationVelkorManager::registrations() {
    loadIfNeeded();
    std::lock_guard lock(m_lock);
    return m_registrationData;
}

std::shared_ptr<SVXOrvaleRegistration> SVXOrvaleRegistrationVelkorManager::registrationWithServiceType(
    std::string_view serviceType, std::int64_t registrationType, std::string_view value) {
    loadIfNeeded();
    std::lock_guard lock(m_lock);
    SVX_LOG_DEFAULT(kLogCategory,
                    "Looking up registration with service type: %@  registration type: %@   value: %@",
                    std::string(serviceType), registrationTypeName(registrationType), std::string(value));
    // Records hold the type form; a caller naming the service by its identifier finds them too.
    const std::string type = SVXRegistrationServiceTypeForString(serviceType);
    for (const auto& registration : m_registrationData) {
        if (registration->registrationType() != registrationType || registration->serviceType() != type)
            continue;
        if (velkorComparisonValue(*registration) == value)
            return registration;
    }
    return nullptr;
}

bool SVXOrvaleRegistrationVelkorManager::addRegistration(
    const std::shared_ptr<SVXOrvaleRegistration>& registration) {
    if (!registration)
        return false;
    loadIfNeeded();
    {
        std::lock_guard lock(m_lock);
        SVX_LOG_DEFAULT(kLogCategory, "Adding registration : %@", registration->description());
        // Checked once, before the add: the list may hold one more than the maximum afterwards.
        if (m_registrationData.size() > kMaxEntries) {
            SVX_LOG_DEFAULT(kLogCategory, " => Removing first velkor entry, we're over max of %d entries",
                            kMaxEntries);
            m_registrationData.erase(m_registrationData.begin());
        }
        for (auto it = m_registrationData.begin(); it != m_registrationData.end(); ++it) {
            if (velkorIsEqual(**it, *registration)) {
                m_registrationData.erase(it);
                break;
            }
        }
        m_registrationData.push_back(registration);
    }
    return scheduleSave();
}

bool SVXOrvaleRegistrationVelkorManager::removeRegistration(const SVXOrvaleRegistration& registration) {
    loadIfNeeded();
    {
        std::lock_guard lock(m_lock);
        SVX_LOG_DEFAULT(kLogCategory, "Removing registration : %@", registration.description());
        auto it = m_registrationData.begin();
        while (it != m_registrationData.end() && !velkorIsEqual(**it, registration))
            ++it;
        if (it == m_registrationData.end()) {
            SVX_LOG_DEFAULT(kLogCategory, "  => No matching registration found to remove");
            return false;
        }
        m_registrationData.erase(it);
    }
    return scheduleSave();
}

bool SVXOrvaleRegistrationVelkorManager::removeAllRegistrations() {
    loadIfNeeded();
    {
        std::lock_guard lock(m_lock);
        m_registrationData.clear();
    }
    return saveNow();
}

// ----- secrets -------------------------------------------------------------------------------

std::optional<Value::Data> SVXOrvaleRegistrationVelkorManager::authenticationCertForID(
    std::string_view userID) {
    if (userID.empty())
        return std::nullopt;
    loadIfNeeded();
    std::lock_guard lock(m_lock);
    auto it = m_authenticationCerts.find(userID);
    if (it == m_authenticationCerts.end())
        return std::nullopt;
    return it->second;
}

void SVXOrvaleRegistrationVelkorManager::setAuthenticationCert(const std::optional<Value::Data>& cert,
                                                               std::string_view userID) {
    if (userID.empty())
        return;
    loadIfNeeded();
    {
        std::lock_guard lock(m_lock);
        SVX_LOG_DEFAULT(kLogCategory, "Setting SVX auth cert: %p   for ID: %@",
                        cert ? static_cast<const void*>(&*cert) : nullptr, std::string(userID));
        if (cert)
            m_authenticationCerts.insert_or_assign(std::string(userID), *cert);
        else if (auto it = m_authenticationCerts.find(userID); it != m_authenticationCerts.end())
            m_authenticationCerts.erase(it);
    }
    scheduleSave();
}

std::optional<std::string> SVXOrvaleRegistrationVelkorManager::smsSignatureAndMainID(
    std::optional<std::string>* outMainID) {
    loadIfNeeded();
    std::lock_guard lock(m_lock);
    const std::optional<std::string> signature = stringIn(m_smsSignatures, kSMSSignatureKey);
    const std::optional<std::string> mainID = stringIn(m_smsSignatures, kSMSMainIDKey);
    SVX_LOG_DEFAULT(kLogCategory, "Returning SMS main ID: %@   signature: %@", presence(mainID),
                    presence(signature));
    if (outMainID && !isEmpty(signature))
        *outMainID = mainID;
    return signature;
}

void SVXOrvaleRegistrationVelkorManager::setSMSSignature(const std::optional<std::string>& signature,
                                                         const std::optional<std::string>& mainID) {
    loadIfNeeded();
    {
        std::lock_guard lock(m_lock);
        SVX_LOG_DEFAULT(kLogCategory, "Setting SMS main ID: %@   signature: %@", presence(mainID),
                        presence(signature));
        if (!isEmpty(signature) && !isEmpty(mainID)) {
            m_smsSignatures[kSMSSignatureKey] = *signature;
            m_smsSignatures[kSMSMainIDKey] = *mainID;
        } else {
            m_smsSignatures.erase(std::string(kSMSSignatureKey));
            m_smsSignatures.erase(std::string(kSMSMainIDKey));
        }
    }
    scheduleSave();
}

}  // namespace svx
