// Where the account registration reports two events it could put before the user: a handle was
// added to the user's Orvale ID elsewhere and could be used here too, and the account has begun to
// be used on a new device. This device shows the user no such notice, so the center accepts both
// reports and keeps nothing; it is stateless and may be called with anything. Its reports are
// virtual so that a test can stand in a recording center.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace svx {

class SVXOrvaleIDNotificationCenter {
  public:
    // What a report of an available handle would run once the user accepted it (e.g. add the
    // alias here). Never run by this center.
    using CompletionBlock = std::function<void()>;

    SVXOrvaleIDNotificationCenter() = default;
    virtual ~SVXOrvaleIDNotificationCenter() = default;
    SVXOrvaleIDNotificationCenter(const SVXOrvaleIDNotificationCenter&) = delete;
    SVXOrvaleIDNotificationCenter& operator=(const SVXOrvaleIDNotificationCenter&) = delete;

    // Created on first use and never destroyed.
    static SVXOrvaleIDNotificationCenter& sharedInstance();

    // `session` is the reporting account's unique ID, `orvaleID` the record's main ID. Nothing is
    // queued or shown, and `completionBlock` is never called (nor kept).
    virtual void addAvailableNotificationForSession(const std::optional<std::string>& session,
                                                    const std::optional<std::string>& orvaleID,
                                                    const std::optional<std::string>& alias,
                                                    const std::optional<std::string>& deviceName,
                                                    const std::optional<std::string>& serviceType,
                                                    CompletionBlock completionBlock);
    // Nothing is queued or shown.
    virtual void addUsageNotificationForSession(const std::optional<std::string>& session,
                                                const std::optional<std::string>& orvaleID,
                                                const std::optional<std::string>& alias,
                                                const std::optional<std::string>& deviceName,
                                                const std::optional<std::string>& hardwareVersion,
                                                const std::optional<std::string>& serviceType);
};

}  // namespace svx
