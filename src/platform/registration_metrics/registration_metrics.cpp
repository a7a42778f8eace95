#include "platform/registration_metrics.h"

#include "platform/log.h"

namespace svx::platform {

namespace {

const char* kindName(RegistrationMetricEvent::Kind kind) {
    switch (kind) {
        case RegistrationMetricEvent::Kind::Authenticate:
            return "RegistrationAuthenticate";
        case RegistrationMetricEvent::Kind::Register:
            return "RegistrationRegister";
        case RegistrationMetricEvent::Kind::GetHandles:
            return "RegistrationGetHandles";
        case RegistrationMetricEvent::Kind::GetDependentRegistrations:
            return "RegistrationGetDependentRegistrations";
        case RegistrationMetricEvent::Kind::ProfileAuthenticate:
            return "RegistrationProfileAuthenticate";
        case RegistrationMetricEvent::Kind::ProfileValidateInvitationContext:
            return "RegistrationProfileValidateInvitationContext";
        case RegistrationMetricEvent::Kind::ProfileValidateHandle:
            return "RegistrationProfileValidateHandle";
        case RegistrationMetricEvent::Kind::ProfileLinkHandles:
            return "RegistrationProfileLinkHandles";
        case RegistrationMetricEvent::Kind::ProfileUnLinkHandles:
            return "RegistrationProfileUnLinkHandles";
    }
    return "Registration";
}

long long codeOr(const std::optional<std::int64_t>& code) {
    return code ? static_cast<long long>(*code) : 0LL;
}

class LoggingRegistrationMetricsLogger : public RegistrationMetricsLogger {
  public:
    void log(const RegistrationMetricEvent& event) override {
        SVX_LOG_DEBUG(
            "Metrics", "%s success: %d connection: %lld result: %lld error: %lld codes: %lld/%lld/%lld",
            kindName(event.kind), event.success ? 1 : 0, static_cast<long long>(event.connectionType),
            static_cast<long long>(event.responseCode), static_cast<long long>(event.registrationError),
            codeOr(event.genericErrorCode), codeOr(event.urlErrorCode), codeOr(event.posixErrorCode));
    }
    void logQuilloQueryFinished(const QuilloQueryMetricEvent& event) override {
        SVX_LOG_DEBUG("Metrics",
                      "QuilloQueryFinished success: %d connection: %lld time: %f other: %d email: %d result: "
                      "%lld codes: %lld/%lld/%lld",
                      event.success ? 1 : 0, static_cast<long long>(event.connectionType), event.queryTime,
                      event.hasOther ? 1 : 0, event.hasEmail ? 1 : 0,
                      static_cast<long long>(event.responseCode), codeOr(event.genericErrorCode),
                      codeOr(event.urlErrorCode), codeOr(event.posixErrorCode));
    }
};

}  // namespace

RegistrationMetricsLogger& RegistrationMetricsLogger::shared() {
    static RegistrationMetricsLogger* instance = new LoggingRegistrationMetricsLogger();
    return *instance;
}

void RecordingRegistrationMetricsLogger::log(const RegistrationMetricEvent& event) {
    std::lock_guard lock(m_mutex);
    m_events.push_back(event);
}

std::vector<RegistrationMetricEvent> RecordingRegistrationMetricsLogger::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

void RecordingRegistrationMetricsLogger::logQuilloQueryFinished(const QuilloQueryMetricEvent& event) {
    std::lock_guard lock(m_mutex);
    m_queryEvents.push_back(event);
}

std::vector<QuilloQueryMetricEvent> RecordingRegistrationMetricsLogger::queryEvents() const {
    std::lock_guard lock(m_mutex);
    return m_queryEvents;
}

}  // namespace svx::platform
