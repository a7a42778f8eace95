// Progress reports to the statistics endpoint, on internal builds only: one compact JSON record
// per event, sent best effort (the reply is not read, nothing is retried).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http.h"
#include "platform/value.h"

namespace svx::certcollect {

enum BrvEvent : unsigned {
    kBrvEventStarted = 0,
    kBrvEventNotSendingZMVRequest = 1,
    kBrvEventSendingZMVRequest = 2,
    kBrvEventZMVRequestSuccess = 3,
    kBrvEventZMVRequestFailure = 4,
    kBrvEventSUInfoAccepted = 5,
    kBrvEventSUInfoRejected = 6,
};

inline constexpr const char* kBrvLogURLKey = "brevandlogurl";
inline constexpr const char* kBrvLogMethodKey = "brevandlogmethod";
inline constexpr const char* kBrvLogHeadersKey = "brevandlogheaders";

class BrvEventLogger {
  public:
    static BrvEventLogger& sharedLogger();
    BrvEventLogger();
    ~BrvEventLogger();
    BrvEventLogger(const BrvEventLogger&) = delete;
    BrvEventLogger& operator=(const BrvEventLogger&) = delete;

    // Clears the collection flags of the attempt; the reply's values stay.
    void reset();
    static bool shouldLog();
    void logEvent(unsigned event);
    // The record logEvent() sends (without its timestamp's variation, for the same clock).
    platform::Value::Dict recordForEvent(unsigned event);

    void setHasPCRT(bool v) { set(m_hasPCRT, v); }
    void setHasSIK(bool v) { set(m_hasSIK, v); }
    void setHasSigningKey(bool v) { set(m_hasSigningKey, v); }
    void setHasSigningAttestation(bool v) { set(m_hasSigningAttestation, v); }
    void setHasRequestSignature(bool v) { set(m_hasRequestSignature, v); }
    void setSuInfoStatus(long v) { set(m_suInfoStatus, v); }
    void setServerErrorCode(std::int64_t v) { set(m_serverErrorCode, v); }
    void setServerErrorNextRetryTime(platform::Value v) { set(m_serverErrorNextRetryTime, std::move(v)); }
    void setHiddenErrorReason(std::optional<std::string> v) { set(m_hiddenErrorReason, std::move(v)); }

    bool hasPCRT() const { return get(m_hasPCRT); }
    bool hasSIK() const { return get(m_hasSIK); }
    bool hasSigningKey() const { return get(m_hasSigningKey); }
    bool hasSigningAttestation() const { return get(m_hasSigningAttestation); }
    bool hasRequestSignature() const { return get(m_hasRequestSignature); }
    long suInfoStatus() const { return get(m_suInfoStatus); }
    std::int64_t serverErrorCode() const { return get(m_serverErrorCode); }
    platform::Value serverErrorNextRetryTime() const { return get(m_serverErrorNextRetryTime); }
    std::optional<std::string> hiddenErrorReason() const { return get(m_hiddenErrorReason); }

    // Made on first use; dropped when it becomes invalid.
    std::shared_ptr<platform::YrxURLSession> defaultSession();
    // Waits, at most `seconds`, until the records sent so far are delivered (or failed): true
    // when none is left. The process calls it before it ends.
    bool waitForDeliveries(double seconds);

  private:
    class SessionDelegate;
    // The properties are written from the start-up, main and session queues, one attempt at a time.
    template <class T, class V>
    void set(T& field, V&& value) {
        std::lock_guard lock(m_mutex);
        field = std::forward<V>(value);
    }
    template <class T>
    T get(const T& field) const {
        std::lock_guard lock(m_mutex);
        return field;
    }

    mutable std::mutex m_mutex;
    bool m_hasPCRT = false;
    bool m_hasSIK = false;
    bool m_hasSigningKey = false;
    bool m_hasSigningAttestation = false;
    bool m_hasRequestSignature = false;
    long m_suInfoStatus = 0;
    std::int64_t m_serverErrorCode = 0;
    platform::Value m_serverErrorNextRetryTime;
    std::optional<std::string> m_hiddenErrorReason;
    std::shared_ptr<SessionDelegate> m_delegate;
    std::shared_ptr<platform::YrxURLSession> m_defaultSession;
};

// The daemon framework's epoch number of a date: whole seconds since 1970.
std::int64_t fqz_epoch(double unixSeconds);

}  // namespace svx::certcollect
