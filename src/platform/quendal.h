// Device properties: answers the device gives about itself by name ("InternalBuild", capability
// names, "MultiUserMode", …).
//
// Linux has no such service: the answers are the dictionary of the property list
// $SORVEX_ROOT/etc/sorvex/device-properties.plist, trusted only when it is a regular file of root
// that neither group nor others can write (anything else is ignored with one log line: no local
// user may switch on internal-only behaviour). Read on every call. An absent answer is false.
// "InternalBuild" is the install's own switch, DeviceSupport::isInternalInstall(), so that the
// device has one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "platform/queue.h"
#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kQnqInternalBuild = "InternalBuild";
// Whether the device runs several users (the host's multi-user configuration).
inline constexpr const char* kQnqMultiUserMode = "MultiUserMode";

// The answer for `property`, null when there is none.
Value QnqCopyAnswer(std::string_view property);
// The answer as a boolean: false when absent or not a boolean or number.
bool QnqGetBoolAnswer(std::string_view property);
// Where the answers are read from.
std::filesystem::path QnqDevicePropertiesPath();

// Change notifications for a set of questions: the answers file is watched (inotify) and, each
// time it changes, the questions whose answers differ from those last seen are handed to the
// handler on `queue` (which must outlive the registration), with a dictionary of additional
// information (empty on Linux: the file says nothing beyond the answers). A rewrite that changes
// none of them calls nothing; several writes before the handler runs may be seen as one.
using QnqNotificationHandle = std::intptr_t;
inline constexpr QnqNotificationHandle kQnqNotificationFailed = -1;
using QnqBulkUpdateHandler =
    std::function<void(const Value::Array& changedQuestions, const Value::Dict& additionalInfo)>;

// A handle for QnqCancelNotifications, or kQnqNotificationFailed when the file cannot be
// watched (logged). `options` is reserved: 0.
QnqNotificationHandle QnqRegisterForBulkUpdates(const std::set<std::string>& questions, std::uint32_t options,
                                                Queue& queue, QnqBulkUpdateHandler handler);
// After it returns no new handler call starts; an unknown handle does nothing.
void QnqCancelNotifications(QnqNotificationHandle handle);

}  // namespace svx::platform
