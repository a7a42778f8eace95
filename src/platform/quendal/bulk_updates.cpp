/*
 * Turns changes of the answers file into handler calls that name just the questions whose answers
 * differ. Registering takes a first snapshot of the answers and starts a file watch; each event
 * takes a new snapshot, compares it with the last and replaces it. Registrations live in one
 * process-wide table keyed by handle, and cancelling removes the entry, sets its flag and drops
 * the watch. The table and each registration have a mutex of their own, and no code here holds
 * both at once.
 */
#include <map>
#include <memory>
#include <mutex>

#include "platform/log.h"
#include "platform/quendal.h"
#include "platform/system_configuration_preferences.h"

namespace svx::platform {

namespace {

struct Registration {
    std::set<std::string> questions;
    QnqBulkUpdateHandler handler;
    std::mutex mutex;
    std::map<std::string, Value> lastAnswers;  // guarded by mutex
    bool cancelled = false;                    // guarded by mutex
    std::unique_ptr<SystemConfigurationPreferences> watch;

    std::map<std::string, Value> answers() const {
        std::map<std::string, Value> now;
        for (const auto& question : questions)
            now[question] = QnqCopyAnswer(question);
        return now;
    }

    void changed() {
        auto now = answers();
        Value::Array changedQuestions;
        QnqBulkUpdateHandler call;
        {
            std::lock_guard lock(mutex);
            // A callback that took its strong reference before the cancellation can still get
            // here; the flag turns it back.
            if (cancelled)
                return;
            for (const auto& [question, answer] : now) {
                // An absent answer is null, so adding or removing a key counts as a change: null
                // to true is reported, true to true is not.
                if (!(lastAnswers[question] == answer))
                    changedQuestions.emplace_back(question);
            }
            lastAnswers = std::move(now);
            // Copied so that the handler runs unlocked: QnqCancelNotifications takes this mutex,
            // and a handler that cancels would block on it.
            call = handler;
        }
        if (!changedQuestions.empty())
            call(changedQuestions, Value::Dict{});
    }
};

struct Registrations {
    std::mutex mutex;
    QnqNotificationHandle next = 1;
    std::map<QnqNotificationHandle, std::shared_ptr<Registration>> table;  // guarded by mutex
};

Registrations& registrations() {
    static auto* all = new Registrations;
    return *all;
}

}  // namespace

QnqNotificationHandle QnqRegisterForBulkUpdates(const std::set<std::string>& questions, std::uint32_t,
                                                Queue& queue, QnqBulkUpdateHandler handler) {
    auto registration = std::make_shared<Registration>();
    registration->questions = questions;
    registration->handler = std::move(handler);
    // The baseline for the first event. Left empty, it would make every non-null answer look
    // changed.
    registration->lastAnswers = registration->answers();
    auto watch =
        SystemConfigurationPreferences::createForFile("device-properties", QnqDevicePropertiesPath());
    if (!watch) {
        SVX_LOG_ERROR("Quendal", "Cannot watch the device properties: %@",
                      watch.error().localizedDescription());
        return kQnqNotificationFailed;
    }
    registration->watch = std::move(watch.value());
    registration->watch->setCallback(
        [weak = std::weak_ptr<Registration>(registration)](SystemConfigurationPreferences&, std::uint32_t) {
            if (auto alive = weak.lock())
                alive->changed();
        });
    registration->watch->setDispatchQueue(queue);
    auto& all = registrations();
    std::lock_guard lock(all.mutex);
    // Handles count up from 1, so they stay clear of kQnqNotificationFailed (-1).
    const QnqNotificationHandle handle = all.next++;
    all.table[handle] = std::move(registration);
    return handle;
}

void QnqCancelNotifications(QnqNotificationHandle handle) {
    std::shared_ptr<Registration> registration;
    {
        auto& all = registrations();
        std::lock_guard lock(all.mutex);
        auto it = all.table.find(handle);
        if (it == all.table.end())
            return;
        registration = std::move(it->second);
        all.table.erase(it);
    }
    {
        std::lock_guard lock(registration->mutex);
        registration->cancelled = true;
    }
    registration->watch.reset();
}

}  // namespace svx::platform
