// The device-property launch-event provider: a launch event names device-property questions
// ("Queries"); whenever one of them changes its answer, the event fires with the changed
// questions as payload.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/notification_center.h"
#include "platform/quendal.h"
#include "platform/raskend.h"

namespace svx::events {

inline constexpr const char* kQuendalEventsProviderName = "com.orvale.Quendal.QuendalEvents";
inline constexpr const char* kQuendalLocaleChangedNotification = "com.orvale.Quendal.LocaleChanged";
inline constexpr const char* kQueriesKey = "Queries";
inline constexpr const char* kChangedQuestionsKey = "ChangedQuestions";
inline constexpr const char* kAdditionalInfoKey = "AdditionalInfo";

class QuendalEvents : public std::enable_shared_from_this<QuendalEvents> {
  public:
    // The provider, the locale copy and the locale observer on `center`.
    static std::shared_ptr<QuendalEvents> create(platform::NotificationCenter& center);
    ~QuendalEvents();
    QuendalEvents(const QuendalEvents&) = delete;
    QuendalEvents& operator=(const QuendalEvents&) = delete;

    const std::shared_ptr<platform::LaunchEventProvider>& provider() const { return m_provider; }
    const std::string& currentLocale() const { return m_currentLocale; }

    // On the provider's queue.
    void providerCallback(std::int64_t action, std::uint64_t token, const platform::Value& descriptor);
    // The registrations by token, for the state report and tests.
    std::map<std::uint64_t, platform::QnqNotificationHandle> registrations() const;

  private:
    explicit QuendalEvents(platform::NotificationCenter& center) : m_center(center) {}

    platform::NotificationCenter& m_center;
    std::shared_ptr<platform::LaunchEventProvider> m_provider;
    std::string m_currentLocale;
    platform::ObserverToken m_localeObserver{};
    mutable std::mutex m_mutex;  // the table is the provider queue's; the lock is for readers elsewhere
    std::map<std::uint64_t, platform::QnqNotificationHandle> m_registrations;  // guarded by m_mutex
};

}  // namespace svx::events
