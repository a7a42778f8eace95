// The common frame of the daemon's background analyses: a repeating activity registered with the
// launch service, the gates of each run (unlocked since boot, one user, one run at a time, a
// process transaction), and the per-asset steps: which analysis types an asset still needs, and
// analysing one photo or movie under the crash-guard list.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>

#include "media_analysis/collaborators.h"
#include "media_analysis/status.h"
#include "platform/photo_library.h"
#include "platform/prassel.h"
#include "platform/raskend.h"
#include "platform/value.h"

namespace svx::media_analysis {

class PxqBackgroundProcessing {
  public:
    using Activity = std::shared_ptr<platform::QLMActivity>;
    // How long a run waits for the run permit: a number of seconds (0: not at all), none: for ever.
    using Timeout = std::optional<double>;

    explicit PxqBackgroundProcessing(PxqCollaborators collaborators);
    virtual ~PxqBackgroundProcessing() = default;
    PxqBackgroundProcessing(const PxqBackgroundProcessing&) = delete;
    PxqBackgroundProcessing& operator=(const PxqBackgroundProcessing&) = delete;

    // The one run permit of the process, shared by every analysis.
    static std::counting_semaphore<>& sharedSemaphore();

    virtual const char* activityIdentifier() const;
    virtual Timeout activityTimeout() const { return 0.0; }
    virtual platform::Value::Dict activityCriteria() const;
    virtual void execute(const Activity& activity);
    virtual void storePausedAnalysis(const platform::Value::Dict& analysis, const platform::PzqAsset& asset);

    std::int64_t intervalSec() const { return m_intervalSec.load(); }
    void setIntervalSec(std::int64_t seconds) { m_intervalSec = seconds; }

    // Registers the activity for check-in.
    void registerActivity();
    // What the scheduler calls, at check-in and at each run.
    void handleActivity(const Activity& activity);

    // The requested type bits the asset still needs (0: none).
    std::uint32_t shouldAnalyzeAsset(const platform::PzqAsset& asset, std::uint32_t types);
    PxqStatus processPhoto(const platform::PzqAsset& asset, std::uint32_t types,
                           const platform::PxqCancelBlock& cancel);
    PxqStatus processMovie(const platform::PzqAsset& asset, std::uint32_t types,
                           const platform::PxqCancelBlock& cancel);

  protected:
    // A complete analysis stored and its asset taken off the crash-guard list; a fatal status of
    // either is returned.
    PxqStatus storeCompletedAnalysis(const platform::PzqAsset& asset,
                                     const std::optional<platform::Value::Dict>& record);
    // A cancelled movie's partial record kept for later and its asset taken off the list: -128
    // unless the removal failed fatally.
    PxqStatus keepCancelledMovie(const platform::PzqAsset& asset,
                                 const std::optional<platform::Value::Dict>& record);

    const PxqCollaborators m_collaborators;
    PxqDatabaseWriter& m_database;

  private:
    std::atomic<std::int64_t> m_intervalSec{0};
};

}  // namespace svx::media_analysis
