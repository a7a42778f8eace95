// The collector's activities on the transaction manager: start again after a reboot while work is
// left, the one-shot retry activity, and the clean exit.
#pragma once

#include <functional>

namespace svx::certcollect {

inline constexpr const char* kBrvLaunchRetryActivity = "com.orvale.nubra.brevand.launchRetry";
inline constexpr const char* kBrvKeepAliveOnDirtyActivity = "com.orvale.nubra.brevand.keepAliveOnDirty";
inline constexpr const char* kBrvRetryScheduleActivity = "com.orvale.nubra.brevand.retrySchedule";
inline constexpr double kBrvRetryGracePeriodSeconds = 60;

class FqzQLMTransactionManagerCertificateCollection {
  public:
    static void handleLaunchOnRebootActivity();
    static void scheduleRetryQLMActivityWithTimeInterval(double seconds, std::function<void()> action);
    static void cancelRetryQLMActivity();
    static void exitCleanly();
};

}  // namespace svx::certcollect
