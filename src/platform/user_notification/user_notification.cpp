#include "platform/user_notification.h"

#include <mutex>
#include <utility>

#include "platform/log.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "UserNotification";

std::mutex& sharedMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<UserNotificationCenter>& installed() {
    static std::shared_ptr<UserNotificationCenter> center;
    return center;
}

}  // namespace

UserNotificationCenter& UserNotificationCenter::shared() {
    static UserNotificationCenter* const fallback = new UserNotificationCenter();
    std::lock_guard lock(sharedMutex());
    return installed() ? *installed() : *fallback;
}

void UserNotificationCenter::setSharedForTesting(std::shared_ptr<UserNotificationCenter> center) {
    std::lock_guard lock(sharedMutex());
    installed() = std::move(center);
}

void UserNotificationCenter::post(const UserNotice& notice, ResponseHandler onResponse) {
    (void)onResponse;  // nobody can answer a log line
    SVX_LOG_DEFAULT(kLogCategory, "Notice %@: %@ - %@", notice.identifier, notice.title, notice.message);
}

std::string localizedString(std::string_view key, std::string_view table, std::string_view comment) {
    (void)table, (void)comment;
    return std::string(key);
}

void openDateAndTimeSettings() {
    SVX_LOG_DEFAULT(kLogCategory, "Opening the date and time settings");
}

}  // namespace svx::platform
