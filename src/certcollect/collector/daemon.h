// brevand's daemon: once per device and build it runs attempts until the registration server has
// accepted the certificate parts, then posts completion and ends for good; every failed attempt
// schedules a retry. It keeps no state of its own: the status, the retry state and the receipt
// are stored.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "certcollect/fqzcore/daemon.h"
#include "platform/error.h"

namespace svx::certcollect {

inline constexpr const char* kBrvDaemonStartedTransaction = "BrvDDaemonStartedTransaction";
inline constexpr const char* kBrvDaemonFinishedTransaction = "BrvDDaemonFinishedTransaction";
inline constexpr const char* kBrvSetupDoneNotification = "com.orvale.gandrel.setupdone";
inline constexpr const char* kBrvCompletedNotification = "com.orvale.nubra.brevand.completed";
inline constexpr const char* kBrvLogFacilityBase = "com.orvale.nubra.brevand";
inline constexpr const char* kBrvLogLevelKey = "LogLevel";
inline constexpr const char* kBrvMobileUser = "mobile";

class BrvDaemon : public FqzDaemon {
  public:
    explicit BrvDaemon(Collaborators collaborators = {});

    static BrvDaemon& sharedDaemon();
    // For tests: what sharedDaemon() returns; nullptr restores the program's own.
    static void setSharedForTesting(std::shared_ptr<BrvDaemon> daemon);

    // The end of every attempt, exactly once; no error on success.
    virtual void taskFinished(const std::optional<platform::Error>& error);
    static bool taskErrorIsFatal(const std::optional<platform::Error>& error);

    // The level "LogLevel" asks for (a number, at most 7), else 6 on internal builds and 0 elsewhere.
    static int logLevelFromSetting(const platform::Value& setting, bool internalBuild);

  protected:
    void startupWithCompletion(Completion completion) override;
    std::map<std::string, EventHandler> qlmMellikEventHandlers() override;

  private:
    void startupNowWithCompletion(const Completion& completion);
};

}  // namespace svx::certcollect
