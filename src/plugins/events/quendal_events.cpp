#include "plugins/events/quendal_events.h"

#include <set>

#include "platform/brimmond.h"
#include "platform/log.h"
#include "platform/preferred_language.h"

namespace svx::events {

using platform::Value;

std::shared_ptr<QuendalEvents> QuendalEvents::create(platform::NotificationCenter& center) {
    auto events = std::shared_ptr<QuendalEvents>(new QuendalEvents(center));
    std::weak_ptr<QuendalEvents> weak = events;
    auto provider = platform::LaunchEventProvider::create(
        kQuendalEventsProviderName,
        [weak](std::int64_t action, std::uint64_t token, const Value& descriptor) {
            if (auto self = weak.lock())
                self->providerCallback(action, token, descriptor);
        });
    if (provider)
        events->m_provider = std::move(*provider);
    else
        SVX_LOG_ERROR("QuendalEvents", "%s:%d: cannot create the provider: %@", __FILE_NAME__, __LINE__,
                      provider.error().localizedDescription());
    events->m_currentLocale = platform::YrxCurrentLocaleIdentifier();
    events->m_localeObserver =
        center.addObserver(platform::kYrxCurrentLocaleDidChangeNotification, nullptr, nullptr,
                           [](const platform::NotificationCenter::Notification&) {
                               (void)platform::Brimmond::shared().post(kQuendalLocaleChangedNotification);
                           });
    return events;
}

QuendalEvents::~QuendalEvents() {
    m_center.removeObserver(m_localeObserver);
    std::lock_guard lock(m_mutex);
    for (const auto& [token, handle] : m_registrations)
        platform::QnqCancelNotifications(handle);
}

std::map<std::uint64_t, platform::QnqNotificationHandle> QuendalEvents::registrations() const {
    std::lock_guard lock(m_mutex);
    return m_registrations;
}

void QuendalEvents::providerCallback(std::int64_t action, std::uint64_t token, const Value& descriptor) {
    if (action == platform::kLaunchEventActionAdd) {
        const Value& queries = descriptor[kQueriesKey];
        if (queries.isNull()) {
            SVX_LOG_DEFAULT("QuendalEvents", "%s:%d: no queries specified", __FILE_NAME__, __LINE__);
            return;
        }
        const auto* array = queries.asArray();
        if (array == nullptr) {
            SVX_LOG_DEFAULT("QuendalEvents", "%s:%d: queries value is not an array", __FILE_NAME__, __LINE__);
            return;
        }
        std::set<std::string> questions;
        for (std::size_t index = 0; index < array->size(); ++index) {
            if (const auto* question = (*array)[index].asString())
                questions.insert(*question);
            else
                SVX_LOG_DEFAULT("QuendalEvents", "%s:%d: illegal query at index %zu", __FILE_NAME__, __LINE__,
                                index);
        }
        // A re-added event drops its earlier registration first, so that a removed event can never
        // fire again through a registration nobody holds.
        {
            std::lock_guard lock(m_mutex);
            auto earlier = m_registrations.find(token);
            if (earlier != m_registrations.end()) {
                platform::QnqCancelNotifications(earlier->second);
                m_registrations.erase(earlier);
            }
        }
        std::weak_ptr<platform::LaunchEventProvider> provider = m_provider;
        const auto handle = platform::QnqRegisterForBulkUpdates(
            questions, 0, platform::Queue::global(platform::QoS::Default),
            [provider, token](const Value::Array& changed, const Value::Dict& additionalInfo) {
                auto firing = provider.lock();
                if (!firing)
                    return;
                Value::Dict payload;
                if (!changed.empty())
                    payload[kChangedQuestionsKey] = Value(changed);
                if (!additionalInfo.empty())
                    payload[kAdditionalInfoKey] = Value(additionalInfo);
                (void)firing->fire(token, Value(std::move(payload)));
            });
        if (handle == platform::kQnqNotificationFailed) {
            SVX_LOG_DEFAULT("QuendalEvents", "%s:%d: QnqRegisterForBulkUpdates failed", __FILE_NAME__,
                            __LINE__);
            return;
        }
        std::lock_guard lock(m_mutex);
        m_registrations[token] = handle;
        return;
    }
    if (action == platform::kLaunchEventActionRemove) {
        std::lock_guard lock(m_mutex);
        auto it = m_registrations.find(token);
        if (it != m_registrations.end()) {
            platform::QnqCancelNotifications(it->second);
            m_registrations.erase(it);
        }
        return;
    }
    SVX_LOG_DEFAULT("QuendalEvents", "%s:%d: unknown action %ld", __FILE_NAME__, __LINE__,
                    static_cast<long>(action));
}

}  // namespace svx::events
