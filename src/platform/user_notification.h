// Notices shown to the user (an alert with up to three buttons), the string tables their texts come
// from, and opening a page of the system settings.
//
// Linux has no notice service on this device: a notice is written to the log and never answered,
// texts are their keys, and opening settings is a log line. Tests install a recording centre.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace svx::platform {

struct UserNotice {
    std::string identifier;  // groups notices of one kind ("ServerAlerts")
    std::string title;
    std::string message;
    std::string defaultButton;
    std::string alternateButton;  // empty: none
    std::string otherButton;      // empty: none; a third choice beside the two above
    bool showOnLockScreen = false;
    bool usesNotificationCenter = false;  // shown as a banner of the notification centre
};

// The button the user chose.
enum class UserNoticeResponse : int { Default = 0, Alternate = 1, Other = 2, Dismissed = 3 };

class UserNotificationCenter {
  public:
    using ResponseHandler = std::function<void(UserNoticeResponse)>;
    virtual ~UserNotificationCenter() = default;

    // The process's centre; a test may replace it (nullptr restores the default).
    static UserNotificationCenter& shared();
    static void setSharedForTesting(std::shared_ptr<UserNotificationCenter> center);

    // Shows the notice; `onResponse` runs once, on the main queue, if the user answers.
    virtual void post(const UserNotice& notice, ResponseHandler onResponse);
};

// The text for `key` in the string table `table`; the key itself when the table has none.
std::string localizedString(std::string_view key, std::string_view table, std::string_view comment);

// Opens the system settings at the date and time page.
void openDateAndTimeSettings();

}  // namespace svx::platform
