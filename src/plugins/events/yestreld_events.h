// The location launch-event provider: processes name themselves ("ClientName") in their launch
// events; the location daemon's registration service is told that we manage clients, and wakes
// one by name, which fires that client's launch event. A watchdog message goes to the daemon
// every kWatchdogInterval seconds while connected.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/qlm.h"
#include "platform/raskend.h"
#include "platform/timer.h"

namespace svx::events {

inline constexpr const char* kYestreldEventsProviderName = "com.orvale.yestreld-events";
inline constexpr const char* kYestreldRegistrationService = "com.orvale.yestreld.registration";
inline constexpr const char* kYestreldStartedNotification = "com.orvale.yestreld.started";
inline constexpr const char* kYqlConnectionMessageNameKey = "kYqlConnectionMessageNameKey";
inline constexpr const char* kYqlConnectionMessageInfoKey = "kYqlConnectionMessageInfoKey";
inline constexpr const char* kYqlConnectionMessageClientNameKey = "kYqlConnectionMessageClientNameKey";
inline constexpr const char* kYqlConnectionMessageRegisterRaskendManagedClients =
    "kYqlConnectionMessageRegisterRaskendManagedClients";
inline constexpr const char* kYqlConnectionMessageWatchdog = "kYqlConnectionMessageWatchdog";
inline constexpr const char* kYqlConnectionMessageWakeClient = "kYqlConnectionMessageWakeClient";
inline constexpr const char* kYqlConnectionMessageAutopauseStatus = "kYqlConnectionMessageAutopauseStatus";
inline constexpr const char* kClientNameKey = "ClientName";

class YestreldEvents : public std::enable_shared_from_this<YestreldEvents> {
  public:
    static constexpr double kWatchdogInterval = 60;

    // The provider and the watchdog; nothing is connected before the first provider callback.
    static std::shared_ptr<YestreldEvents> create();
    ~YestreldEvents();
    YestreldEvents(const YestreldEvents&) = delete;
    YestreldEvents& operator=(const YestreldEvents&) = delete;

    const std::shared_ptr<platform::LaunchEventProvider>& provider() const { return m_provider; }
    bool isConnected() const;

    // On the provider's queue.
    void providerCallback(std::int64_t action, std::uint64_t token, const platform::Value& descriptor);
    void handleEvent(const platform::qlm::Event& event);

    // The archive of a wake message: a dictionary of strings alone.
    static platform::Result<platform::Value::Dict> decodeWakeInfo(const platform::Value& info);

  private:
    YestreldEvents() = default;
    void setUp();
    bool connect();
    void sendRegister();
    void send(const char* name);
    void started();
    void dropConnection();

    std::shared_ptr<platform::LaunchEventProvider> m_provider;
    std::shared_ptr<platform::Timer> m_watchdog;
    mutable std::mutex m_mutex;  // the connection is also read by the watchdog, on the main queue
    std::shared_ptr<platform::qlm::Connection> m_connection;  // guarded by m_mutex
    // Provider's queue only, from here on.
    std::once_flag m_setUp;
    int m_startedToken = 0;
    std::map<std::string, std::int32_t> m_clients;
    std::set<std::string> m_ignoredMessages;
};

}  // namespace svx::events
