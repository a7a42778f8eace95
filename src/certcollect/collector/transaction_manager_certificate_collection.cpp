#include "certcollect/collector/transaction_manager_certificate_collection.h"

#include <cmath>
#include <cstdint>

#include "certcollect/fqzcore/logger.h"
#include "certcollect/fqzcore/qlm_transaction_manager.h"
#include "platform/raskend.h"

namespace svx::certcollect {

using platform::Value;

namespace {

// Whole seconds, truncated toward zero; what no 64-bit count can hold is the longest delay.
long long wholeSeconds(double seconds) {
    if (std::isnan(seconds) || seconds < 0)
        return 0;
    if (seconds >= 9.0e18)
        return INT64_MAX;
    return static_cast<long long>(seconds);
}

}  // namespace

void FqzQLMTransactionManagerCertificateCollection::handleLaunchOnRebootActivity() {
    FqzQLMTransactionManager::sharedInstance().setLaunchOnRebootActivity(kBrvLaunchRetryActivity,
                                                                         kBrvKeepAliveOnDirtyActivity);
}

void FqzQLMTransactionManagerCertificateCollection::scheduleRetryQLMActivityWithTimeInterval(
    double seconds, std::function<void()> action) {
    FQZ_LOG(7, "FqzQLMTransactionManager: Scheduling retry QLM activity in %f", seconds);
    const long long interval = wholeSeconds(seconds);
    Value::Dict criteria{
        {platform::kQLMActivityPriority, Value(platform::kQLMActivityPriorityUtility)},
        {platform::kQLMActivityRepeating, Value(false)},
        {platform::kQLMActivityInterval, Value(interval)},
        {platform::kQLMActivityAllowBattery, Value(true)},
        {platform::kQLMActivityPowerNap, Value(true)},
        {platform::kQLMActivityDelay, Value(interval)},
        {platform::kQLMActivityGracePeriod, Value(static_cast<long long>(kBrvRetryGracePeriodSeconds))},
    };
    FqzQLMTransactionManager::sharedInstance().registerActivity(
        kBrvRetryScheduleActivity, std::move(criteria),
        [action = std::move(action)](const std::shared_ptr<platform::QLMActivity>& activity) {
            const platform::QLMActivityState state = activity->state();
            const std::optional<Value::Dict> criteria = activity->criteria();
            if (state == platform::QLMActivityState::Run) {
                if (action)
                    action();
                const bool done = activity->setState(platform::QLMActivityState::Done);
                FQZ_LOG(
                    7,
                    "retry QLM activity triggered. Updating to done so that it can be cleaned. success : %d",
                    done);
                return;
            }
            FQZ_LOG(7, "retry QLM activity QLM activity changed to state %ld with criteria %p",
                    static_cast<long>(state), criteria ? &*criteria : nullptr);
        });
}

void FqzQLMTransactionManagerCertificateCollection::cancelRetryQLMActivity() {
    FQZ_LOG(6, "FqzQLMTransactionManager: Unregistering retry QLM activity");
    FqzQLMTransactionManager::sharedInstance().unregisterActivity(kBrvRetryScheduleActivity);
}

void FqzQLMTransactionManagerCertificateCollection::exitCleanly() {
    FqzQLMTransactionManager::sharedInstance().exitClean();
}

}  // namespace svx::certcollect
