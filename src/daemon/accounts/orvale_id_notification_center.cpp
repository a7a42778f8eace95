#include "daemon/accounts/orvale_id_notification_center.h"

namespace svx {

SVXOrvaleIDNotificationCenter& SVXOrvaleIDNotificationCenter::sharedInstance() {
    static SVXOrvaleIDNotificationCenter* instance = new SVXOrvaleIDNotificationCenter();
    return *instance;
}

void SVXOrvaleIDNotificationCenter::addAvailableNotificationForSession(
    const std::optional<std::string>&, const std::optional<std::string>&, const std::optional<std::string>&,
    const std::optional<std::string>&, const std::optional<std::string>&, CompletionBlock) {
    // Dropped with the report: whatever it would do must not happen through this path.
}

void SVXOrvaleIDNotificationCenter::addUsageNotificationForSession(const std::optional<std::string>&,
                                                                   const std::optional<std::string>&,
                                                                   const std::optional<std::string>&,
                                                                   const std::optional<std::string>&,
                                                                   const std::optional<std::string>&,
                                                                   const std::optional<std::string>&) {}

}  // namespace svx
