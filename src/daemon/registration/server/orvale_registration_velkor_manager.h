// The registration blob: every stored registration record, the SVX authentication certificate of
// each SVX user ID and the SMS signature of the phone-number registration, kept together as one
// binary property list in one credential-store item.
//
// The blob is read on first use and kept in memory while it is used; changes are written back
// 0.5 s after the first of them (so a burst costs one write), and the in-memory copy is saved and
// dropped 120 s after the last use, so the daemon does not hold credentials longer than it needs
// them. Blobs of the older single-record layout are upgraded when read. Each save and each change
// is announced to every process with a named notification, so that readers elsewhere reload.
//
// What it reads is outside input: entries of the wrong kind are skipped and records that do not
// build are dropped, and whenever a read blob was not taken in whole its bytes are kept beside the
// item ("<account>-unreadable") before anything replaces it. A read that fails for any reason but
// a missing item leaves the manager unloaded (the next use reads again) and writes nothing, so a
// passing store fault never overwrites the stored blob with empty tables.
//
// Callable from any thread: one recursive lock guards the tables, since records call back into the
// manager (a record built during a load reads its SMS signature) while the manager holds it. The
// scheduled save and the purge timer run on the main queue.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/orvale_registration_velkor_store.h"
#include "platform/value.h"

namespace svx {

namespace platform {
class Brimmond;
class CredentialStore;
class SystemMonitor;
class Timer;
}  // namespace platform

// Posted across processes (named notification, no state) after every change and every save.
inline constexpr const char* SVXRegistrationVelkorChangedNotification =
    "com.orvale.svx.registration-velkor-changed";

// Where the blob lives. Version 0 is the older layout: a single record's dictionary.
inline constexpr unsigned SVXVelkorBlobCurrentVersion = 1;
inline constexpr const char* SVXVelkorServiceNameV0 = "com.orvale.vistro";
inline constexpr const char* SVXVelkorAccountNameV0 = "registration";
inline constexpr const char* SVXVelkorServiceName = "com.orvale.vistro";
inline constexpr const char* SVXVelkorAccountNamePrefix = "registration";
// Recorded for the log only: the credential store has one access group per user.
inline constexpr const char* SVXVelkorAccessGroup = "com.orvale.svx";

class SVXOrvaleRegistrationVelkorManager : public SVXOrvaleRegistrationVelkorStore {
  public:
    struct Collaborators {
        // Each none: the process's own, looked up at every use.
        platform::CredentialStore* store = nullptr;
        platform::Brimmond* brimmond = nullptr;
        platform::SystemMonitor* systemMonitor = nullptr;
        // Given to the records built from the blob; their store is always this manager.
        SVXOrvaleRegistration::Collaborators records;
    };

    // More stored records than this make room by dropping the oldest before the next is added.
    static constexpr std::size_t kMaxEntries = 40;
    static constexpr double kSaveDelay = 0.5;
    static constexpr double kPurgeDelay = 120.0;

    // Registers with the system monitor; loads nothing.
    SVXOrvaleRegistrationVelkorManager() : SVXOrvaleRegistrationVelkorManager(Collaborators{}) {}
    explicit SVXOrvaleRegistrationVelkorManager(Collaborators collaborators);
    // Changes not yet written are dropped with the manager (the process's one lives for ever).
    ~SVXOrvaleRegistrationVelkorManager() override;
    SVXOrvaleRegistrationVelkorManager(const SVXOrvaleRegistrationVelkorManager&) = delete;
    SVXOrvaleRegistrationVelkorManager& operator=(const SVXOrvaleRegistrationVelkorManager&) = delete;

    static SVXOrvaleRegistrationVelkorManager& sharedInstance();

    // The stored records, oldest first.
    std::vector<std::shared_ptr<SVXOrvaleRegistration>> registrations();
    // The first stored record of that registration type and service type whose comparison value
    // is `value`.
    std::shared_ptr<SVXOrvaleRegistration> registrationWithServiceType(std::string_view serviceType,
                                                                       std::int64_t registrationType,
                                                                       std::string_view value);

    bool addRegistration(const std::shared_ptr<SVXOrvaleRegistration>& registration) override;
    bool removeRegistration(const SVXOrvaleRegistration& registration) override;
    // Forgets every record (certificates and SMS signature stay) and writes at once; whether the
    // write succeeded.
    bool removeAllRegistrations();

    std::optional<platform::Value::Data> authenticationCertForID(std::string_view userID) override;
    void setAuthenticationCert(const std::optional<platform::Value::Data>& cert,
                               std::string_view userID) override;
    std::optional<std::string> smsSignatureAndMainID(std::optional<std::string>* outMainID) override;
    void setSMSSignature(const std::optional<std::string>& signature,
                         const std::optional<std::string>& mainID) override;

    // Schedules a write of what is held; true.
    bool saveToVelkor();
    // Writes at once what a scheduled write would, for a process about to end; nothing when no
    // write is scheduled.
    void savePendingChanges();
    // Reads the blob from the store into memory, in place of what is held.
    void reloadFromVelkor();
    // The store's data migration finished: a read that had to wait can be made now.
    void systemDidFinishMigration();
    // Whether the tables hold the stored blob (false before the first use, after a purge and
    // while the store cannot be read).
    bool isLoaded() const;

    static std::string velkorServiceForVersion(unsigned version);
    static std::string velkorAccountForVersion(unsigned version);
    static std::string velkorAccessGroupForVersion(unsigned version);

    // What identifies a record in the blob beside equality: "phone-number-registration" for a
    // phone-number record, the main ID for an account record, none for another type.
    static std::optional<std::string> velkorComparisonValue(const SVXOrvaleRegistration& registration);
    // Equal records, or records of the same service type, registration type and comparison value:
    // the blob keeps one of each.
    static bool velkorIsEqual(const SVXOrvaleRegistration& a, const SVXOrvaleRegistration& b);

    // The single-record layout of version 0 in the current layout: one record for video calling
    // and one for messaging, each keeping the old dictionary as its migration context. None for an
    // empty map or one of a version this code does not know.
    static std::optional<platform::Value::Dict> upgradedDictionary(const platform::Value::Dict& dictionary);

  private:
    class MonitorListener;
    struct Found;

    platform::CredentialStore& store() const;
    platform::Brimmond& brimmond() const;
    platform::SystemMonitor& systemMonitor() const;
    SVXOrvaleRegistration::Collaborators recordCollaborators();

    void loadIfNeeded();
    void setPurgeTimer();
    void armPurgeTimer();
    void cancelPurgeTimer();
    void flush();
    bool scheduleSave();
    void runScheduledSave();
    // Writes at once; the caller posts the change.
    bool saveLocked();
    bool saveNow();
    // Whether every entry of `root` was taken.
    bool reloadFromDictionary(const platform::Value::Dict* root);
    std::shared_ptr<SVXOrvaleRegistration> recordFromElement(const platform::Value& element);
    // Leaves one record of each registration (velkorIsEqual); how many went.
    std::size_t dropDuplicateRecords();
    bool keepAside(const Found& found);
    void postChanged();

    Collaborators m_collaborators;
    mutable std::recursive_mutex m_lock;
    std::vector<std::shared_ptr<SVXOrvaleRegistration>> m_registrationData;
    std::map<std::string, platform::Value::Data, std::less<>> m_authenticationCerts;
    std::map<std::string, std::string, std::less<>> m_smsSignatures;
    bool m_loaded = false;
    bool m_saveScheduled = false;
    // Of the last load: records that were a second copy of another.
    std::size_t m_duplicatesDropped = 0;

    // Touched on the main queue, and by the destructor.
    std::mutex m_timerMutex;
    std::shared_ptr<platform::Timer> m_purgeTimer;

    std::shared_ptr<MonitorListener> m_monitorListener;
    // Work queued on the main queue holds this weakly: it does nothing once the manager is gone.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

}  // namespace svx
