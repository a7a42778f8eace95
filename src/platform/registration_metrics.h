// The diagnostics loggers of identity registration: one event per authentication, registration,
// handles query and peer identity query, with the connection type, the metric values of the result and the
// codes of the error that ended it.
//
// The device's diagnostics service has no Linux twin: the production logger writes each event at
// debug level (category "Metrics"). Tests give the registration center a recording logger.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace svx::platform {

// One event's arguments, in the loggers' order. The phone and account marks are those of an
// authentication; a registration passes false for both, a handles or dependent-registrations
// query has none, nor have the account-profile requests (the kinds that begin with Profile).
struct RegistrationMetricEvent {
    enum class Kind {
        Authenticate,
        Register,
        GetHandles,
        GetDependentRegistrations,
        ProfileAuthenticate,
        ProfileValidateInvitationContext,
        ProfileValidateHandle,
        ProfileLinkHandles,
        ProfileUnLinkHandles,
    };
    Kind kind = Kind::Register;
    std::int64_t reserved = 0;
    bool success = false;
    std::int64_t connectionType = 1;  // 2 on usable Wi-Fi, else 1
    std::int64_t responseCode = 0;
    std::int64_t registrationError = 0;
    bool isPhoneNumber = false;
    bool isAccount = false;
    std::optional<std::int64_t> genericErrorCode;
    std::optional<std::int64_t> urlErrorCode;
    std::optional<std::int64_t> posixErrorCode;

    friend bool operator==(const RegistrationMetricEvent&, const RegistrationMetricEvent&) = default;
};

// One finished identity query (the peer lookups of the identity-query engine), in the logger's
// order: the reserved first value, success, the connection type, the query time in seconds,
// whether the URIs held anything but e-mail addresses and whether they held e-mail addresses, the
// metric value of the result and the error code split by the error's domain.
struct QuilloQueryMetricEvent {
    std::int64_t reserved = 0;
    bool success = false;
    std::int64_t connectionType = 1;  // 2 on usable Wi-Fi, else 1
    double queryTime = 0;
    bool hasOther = false;
    bool hasEmail = false;
    std::int64_t responseCode = 0;
    std::optional<std::int64_t> genericErrorCode;
    std::optional<std::int64_t> urlErrorCode;
    std::optional<std::int64_t> posixErrorCode;

    friend bool operator==(const QuilloQueryMetricEvent&, const QuilloQueryMetricEvent&) = default;
};

class RegistrationMetricsLogger {
  public:
    virtual ~RegistrationMetricsLogger() = default;

    // The process's logger, created on first use and never destroyed.
    static RegistrationMetricsLogger& shared();

    // Fire and forget; callable from any thread.
    virtual void log(const RegistrationMetricEvent& event) = 0;
    virtual void logQuilloQueryFinished(const QuilloQueryMetricEvent& event) = 0;
};

// For tests: keeps every event.
class RecordingRegistrationMetricsLogger : public RegistrationMetricsLogger {
  public:
    void log(const RegistrationMetricEvent& event) override;
    void logQuilloQueryFinished(const QuilloQueryMetricEvent& event) override;
    std::vector<RegistrationMetricEvent> events() const;
    std::vector<QuilloQueryMetricEvent> queryEvents() const;

  private:
    mutable std::mutex m_mutex;
    std::vector<RegistrationMetricEvent> m_events;
    std::vector<QuilloQueryMetricEvent> m_queryEvents;
};

}  // namespace svx::platform
