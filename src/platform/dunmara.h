// Telephony: the settings the carrier of the device's SIM ships in its carrier bundle, and the
// phone-number registration calls and notices of the telephony service (a server connection that
// sends the registration SMS and reads the signal, and a telephony centre that posts the results).
// Linux has no telephony service: the production form knows of no SIM and no carrier, so every
// read gives its default, it makes no server connection and has no telephony centre. FakeDunmara
// holds the carrier a test sets and plays the telephony service as the test scripts it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/notification_center.h"
#include "platform/value.h"

namespace svx::platform {

class Brimmond;

// The names, keys and values of the telephony service. The device's service gives them no values
// of its own that we could know; these are ours.
// Notices of the telephony centre (no object; the info map as user information).
inline constexpr const char* kDqtPhoneNumberRegistrationRequestFinishedNotification =
    "kDqtPhoneNumberRegistrationRequestFinishedNotification";
inline constexpr const char* kDqtPhoneNumberRegistrationResponseNotification =
    "kDqtPhoneNumberRegistrationResponseNotification";
inline constexpr const char* kDqtSettingPhoneNumberChangedNotification =
    "kDqtSettingPhoneNumberChangedNotification";
inline constexpr const char* kDqtPhoneNumberRegistrationStateNotification =
    "kDqtPhoneNumberRegistrationStateNotification";
inline constexpr const char* kDqtSettingRequestSuccessNotification = "kDqtSettingRequestSuccessNotification";
// A system notification (brimmond): the telephony daemon is ready, at its start and after a restart.
inline constexpr const char* kDqtDaemonReadyNotification = "com.orvale.dqt.daemon-ready";
// The request to send the registration SMS.
inline constexpr const char* kDqtPhoneNumberRegistrationTokenKey = "kDqtPhoneNumberRegistrationTokenKey";
inline constexpr const char* kDqtPhoneNumberRegistrationAttemptCountKey =
    "kDqtPhoneNumberRegistrationAttemptCountKey";
// The request-finished notice: a boolean result, and the seconds to wait for the reply (optional).
inline constexpr const char* kDqtPhoneNumberRegistrationRequestResultKey =
    "kDqtPhoneNumberRegistrationRequestResultKey";
inline constexpr const char* kDqtPhoneNumberRegistrationResponseTimeout =
    "kDqtPhoneNumberRegistrationResponseTimeout";
// The reply notice: the device's number and the signature.
inline constexpr const char* kDqtPhoneNumberRegistrationNumberKey = "kDqtPhoneNumberRegistrationNumberKey";
inline constexpr const char* kDqtPhoneNumberRegistrationSignatureKey =
    "kDqtPhoneNumberRegistrationSignatureKey";
// Two names an older telephony library lacks, looked up by name (weakLinkSymbol): the key of the
// reply's status and the status value of a good reply.
inline constexpr const char* kDqtPhoneNumberRegistrationResponseStatusKeyName =
    "kDqtPhoneNumberRegistrationResponseStatusKey";
inline constexpr const char* kDqtPhoneNumberRegistrationResponseStatusSuccessName =
    "kDqtPhoneNumberRegistrationResponseStatusSuccess";

// The error pair of a telephony call.
struct DqtError {
    std::int64_t domain = 0;
    std::int64_t code = 0;
    friend bool operator==(const DqtError&, const DqtError&) = default;
};
inline constexpr std::int64_t kDqtErrorDomainNone = 0;
// The service refused; with kDqtErrorNoMoreRegistrationRequests it says no more SMS may be sent.
inline constexpr std::int64_t kDqtErrorDomainService = 1;
// The telephony daemon is gone.
inline constexpr std::int64_t kDqtErrorDomainDaemonGone = 2;
inline constexpr std::int64_t kDqtErrorNoMoreRegistrationRequests = 45;

// A connection to the telephony server; opaque to its users.
class DqtServerConnection {
  public:
    virtual ~DqtServerConnection() = default;
};

class Dunmara {
  public:
    virtual ~Dunmara() = default;

    // The process's instance, created on first use and never destroyed.
    static Dunmara& shared();

    // Drops the cached carrier settings, so that the next read sees the current carrier's bundle.
    virtual void resetCachedCarrierSettings() = 0;
    // A boolean of a carrier settings domain; `defaultValue` when there is no carrier, or the key
    // is absent or not a boolean.
    virtual bool domainBoolForKey(std::string_view domain, std::string_view key, bool defaultValue) = 0;

    // --- phone-number registration --- (main thread)
    // A new server connection; none when it cannot be made (always, without telephony).
    virtual std::shared_ptr<DqtServerConnection> serverConnectionCreate() { return nullptr; }
    // Asks the service to send the registration SMS with {token, attempt count}. The result comes
    // later as a request-finished notice and, once the reply SMS came, a reply notice.
    virtual DqtError sendPhoneNumberRegistrationRequest(DqtServerConnection* /*connection*/,
                                                        const Value::Dict& /*request*/) {
        return {kDqtErrorDomainDaemonGone, 0};
    }
    // The signal: the third value is its strength. The out-values are left alone on an error.
    virtual DqtError getSignalStrength(DqtServerConnection* /*connection*/, std::int32_t& /*raw*/,
                                       std::int32_t& /*bars*/, std::int32_t& /*strength*/) {
        return {kDqtErrorDomainDaemonGone, 0};
    }
    // Where the telephony notices are posted (on the main thread); none without telephony.
    virtual NotificationCenter* telephonyCenterGetDefault() { return nullptr; }
    // A name of the telephony library looked up at run time; none when the library lacks it.
    virtual std::optional<std::string> weakLinkSymbol(std::string_view /*name*/) { return std::nullopt; }
};

// No SIM, no carrier.
class NoCarrierDunmara final : public Dunmara {
  public:
    void resetCachedCarrierSettings() override {}
    bool domainBoolForKey(std::string_view, std::string_view, bool defaultValue) override {
        return defaultValue;
    }
};

// A carrier whose settings the test sets. Like the device, reads come from a cache that only a
// reset refreshes: a carrier change is seen only by a reader that resets first.
//
// The telephony service as the test scripts it: connections are made (unless told to fail), sends
// are kept and answered from a queue of results (accepted when it is empty; the daemon gone while
// it is dead), the signal is what the test sets, and the notices are posted when the test says so,
// on the fake's own telephony centre, as the device's service posts them.
class FakeDunmara final : public Dunmara {
  public:
    // The carrier's settings, one dictionary per domain.
    using Bundle = std::map<std::string, Value::Dict, std::less<>>;

    // nullopt: no SIM (the initial state).
    void setCarrierBundle(std::optional<Bundle> bundle);

    void resetCachedCarrierSettings() override;
    bool domainBoolForKey(std::string_view domain, std::string_view key, bool defaultValue) override;

    std::size_t resetCount() const;
    std::size_t readCount() const;

    std::shared_ptr<DqtServerConnection> serverConnectionCreate() override;
    DqtError sendPhoneNumberRegistrationRequest(DqtServerConnection* connection,
                                                const Value::Dict& request) override;
    DqtError getSignalStrength(DqtServerConnection* connection, std::int32_t& raw, std::int32_t& bars,
                               std::int32_t& strength) override;
    NotificationCenter* telephonyCenterGetDefault() override;
    std::optional<std::string> weakLinkSymbol(std::string_view name) override;

    // The script. Every setting holds until changed.
    void setConnectionsFail(bool fail) { m_connectionsFail = fail; }
    void setTelephonyCenterAvailable(bool available) { m_centerAvailable = available; }
    // none: the query fails.
    void setSignalStrength(std::optional<std::int32_t> strength) { m_signal = strength; }
    // The answer of the next send (then of the one after, ...).
    void queueSendResult(DqtError result) { m_sendResults.push_back(result); }
    // A dead daemon answers every call with kDqtErrorDomainDaemonGone.
    void setDaemonAlive(bool alive) { m_alive = alive; }
    // The daemon comes back: alive again, and its ready notice posted on `notify`.
    void restartDaemon(Brimmond& notify);
    // Which of the two looked-up names the library has (both, by default).
    void setWeakLinkedNames(bool statusKey, bool successValue);
    // The key under which a reply carries its status, and the values of a good and a failed reply.
    static constexpr const char* kResponseStatusKey = "kDqtPhoneNumberRegistrationResponseStatus";
    static constexpr const char* kResponseStatusSuccessValue = "success";
    static constexpr const char* kResponseStatusFailedValue = "failed";

    // The notices.
    void postRequestFinished(bool result, std::optional<double> responseTimeout = std::nullopt);
    // `status` none: the reply carries no status.
    void postResponse(Value number, Value signature, std::optional<Value> status = std::nullopt);
    void postPhoneNumberChanged(Value::Dict info = {});
    void postPhoneNumberRegistrationStateChanged(Value::Dict info = {});
    // Any notice, as posted by the service.
    void post(std::string name, Value::Dict info = {});

    // What was asked.
    std::size_t connectionsMade() const { return m_connectionsMade; }
    const std::vector<Value::Dict>& sentRequests() const { return m_sent; }
    std::size_t signalQueries() const { return m_signalQueries; }

  private:
    mutable std::mutex m_mutex;
    std::optional<Bundle> m_current;
    // What the reads see; loaded from m_current on the first read after a reset.
    std::optional<std::optional<Bundle>> m_cached;
    std::size_t m_resets = 0;
    std::size_t m_reads = 0;

    NotificationCenter m_telephonyCenter;
    bool m_connectionsFail = false;
    bool m_centerAvailable = true;
    bool m_alive = true;
    bool m_hasStatusKey = true;
    bool m_hasSuccessValue = true;
    std::optional<std::int32_t> m_signal = 3;
    std::deque<DqtError> m_sendResults;
    std::vector<Value::Dict> m_sent;
    std::size_t m_connectionsMade = 0;
    std::size_t m_signalQueries = 0;
};

// Posted on the default notification centre when the telephony registration status changes. Linux
// has no telephony service, so nothing posts it yet.
inline constexpr const char* VroDqtRegistrationStatusChangedNotification =
    "VroDqtRegistrationStatusChangedNotification";

}  // namespace svx::platform
