#include "certcollect/collector/daemon.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "certcollect/collector/event_logger.h"
#include "certcollect/collector/scheduler.h"
#include "certcollect/collector/session_manager.h"
#include "certcollect/collector/status_writer.h"
#include "certcollect/collector/system_info.h"
#include "certcollect/collector/transaction_manager_certificate_collection.h"
#include "certcollect/fqzcore/logger.h"
#include "certcollect/fqzcore/preferences_util.h"
#include "platform/device_users.h"
#include "platform/queue.h"

namespace svx::certcollect {

using platform::Value;

namespace {

std::mutex g_sharedMutex;
std::shared_ptr<BrvDaemon> g_shared;

bool startedAsMobile() {
    return platform::DeviceUsers::shared().deviceUid(::getuid()) == platform::DeviceUsers::kMobileId;
}

}  // namespace

BrvDaemon::BrvDaemon(Collaborators collaborators) : FqzDaemon(collaborators) {}

BrvDaemon& BrvDaemon::sharedDaemon() {
    std::lock_guard lock(g_sharedMutex);
    if (!g_shared)
        g_shared = std::make_shared<BrvDaemon>();
    return *g_shared;
}

void BrvDaemon::setSharedForTesting(std::shared_ptr<BrvDaemon> daemon) {
    std::lock_guard lock(g_sharedMutex);
    g_shared = std::move(daemon);
}

int BrvDaemon::logLevelFromSetting(const Value& setting, bool internalBuild) {
    if (auto level = setting.asReal(); level && !std::isnan(*level))
        return static_cast<int>(std::clamp(*level, 0.0, 7.0));
    return internalBuild ? 6 : 0;
}

void BrvDaemon::startupWithCompletion(Completion completion) {
    platform::Queue::global(platform::QoS::Utility).async([this, completion = std::move(completion)] {
        startupNowWithCompletion(completion);
    });
}

void BrvDaemon::startupNowWithCompletion(const Completion& completion) {
    FqzQLMTransactionManagerCertificateCollection::handleLaunchOnRebootActivity();
    FqzQLMTransactionManager& transactions = FqzQLMTransactionManager::sharedInstance();
    transactions.beginTransaction(kBrvDaemonStartedTransaction);
    completion();
    if (startedAsMobile() || BrvStatusWriter::tessivarComplete()) {
        transactions.endTransaction(kBrvDaemonStartedTransaction);
        FqzQLMTransactionManagerCertificateCollection::exitCleanly();
        return;
    }
    FqzPreferencesUtil::synchronizeDomain(kBrvNotBackedUpDomain, kBrvMobileUser);
    const int level = logLevelFromSetting(
        FqzPreferencesUtil::objectForKey(kBrvLogLevelKey, kBrvNotBackedUpDomain, kBrvMobileUser),
        FqzSystemInfo::sharedInstance().isInternalBuild());
    FqzLogger::setGlobalLevel(level);
    FqzLogger::setFacilityPrefix(std::string(kBrvLogFacilityBase) + ".zvl");
    FQZ_LOG(6, "Log settings: level-%ld, excludedFacilities:none", static_cast<long>(level));
    BrvEventLogger::sharedLogger().logEvent(kBrvEventStarted);
    BrvSessionManager::sendOrResumeFederateRequest();
    transactions.endTransaction(kBrvDaemonStartedTransaction);
}

std::map<std::string, FqzDaemon::EventHandler> BrvDaemon::qlmMellikEventHandlers() {
    static const std::map<std::string, EventHandler> handlers{
        {kBrvSetupDoneNotification, [](const std::string& name) {
             FQZ_LOG(7, "Received %@ notification", name);
             if (!BrvStatusWriter::tessivarComplete())
                 BrvSessionManager::sendOrResumeFederateRequestNow();
         }}};
    return handlers;
}

void BrvDaemon::taskFinished(const std::optional<platform::Error>& error) {
    FqzQLMTransactionManager& transactions = FqzQLMTransactionManager::sharedInstance();
    transactions.beginTransaction(kBrvDaemonFinishedTransaction);
    FQZ_LOG(6, "Task finished with error: %@", error);
    const bool complete = BrvStatusWriter::tessivarComplete();
    FQZ_LOG(7, "Verifying previous status tessivarComplete : %i ", complete);
    if (complete) {
        transactions.endTransaction(kBrvDaemonFinishedTransaction);
        return;
    }
    FQZ_LOG(7, "Requesting status file update.");
    BrvStatusWriter::writeStatus(error);
    Value retryAfter;
    if (error) {
        auto found = error->userInfo().find(kBrvErrorRetryAfterKey);
        if (found != error->userInfo().end())
            retryAfter = found->second;
    }
    BrvScheduler& scheduler = BrvScheduler::sharedScheduler();
    scheduler.writeLastAttempt(retryAfter);
    if (error && error->domain() == kBrvFederateRequestErrorDomain) {
        BrvEventLogger::sharedLogger().logEvent(kBrvEventNotSendingZMVRequest);
        FQZ_LOG(3, "Failed to generate the ZMV Request. Log sent.");
    }
    const bool fatal = taskErrorIsFatal(error);
    FQZ_LOG(7, "Finished task error was deemed fatal : %i", fatal);
    if (fatal) {
        FQZ_LOG(6, "Requesting a scheduled retry");
        scheduler.scheduleRetry();
        transactions.endTransaction(kBrvDaemonFinishedTransaction);
        return;
    }
    FQZ_LOG(6, "All tasks finished with SUCCESS!!!");
    scheduler.cancelRetry();
    FQZ_LOG(6, "Posting complete notification : %@", std::string(kBrvCompletedNotification));
    postNotification(kBrvCompletedNotification);
    transactions.endTransaction(kBrvDaemonFinishedTransaction);
    FqzQLMTransactionManagerCertificateCollection::exitCleanly();
}

bool BrvDaemon::taskErrorIsFatal(const std::optional<platform::Error>& error) {
    if (!error)
        return false;
    if (error->domain() == kBrvSessionManagerErrorDomain)
        return error->code() != kBrvSessionInvalidReason;
    return true;
}

}  // namespace svx::certcollect
