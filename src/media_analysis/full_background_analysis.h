// The daemon's one registered background activity: database housekeeping, a paused movie resumed,
// then the library's movies and photos analysed newest first until the library is done, the
// two-hour budget is spent or the device or the scheduler asks to stop; then the activity is handed
// back and the process ends.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "media_analysis/analyzed_assets.h"
#include "media_analysis/background_processing.h"

namespace svx::media_analysis {

inline constexpr const char* kPxqFullAnalysisActivity = "com.orvale.zentarad.fullanalysis";

class PxqFullBackgroundAnalysis : public PxqBackgroundProcessing {
  public:
    static constexpr double kProcessingBudget = 7200.0;
    static constexpr std::size_t kRecordBatchSize = 1000;
    static constexpr std::size_t kPageSize = 5000;
    static constexpr std::uint32_t kMovieTypes = 2200;
    static constexpr std::uint32_t kPhotoTypes = 2824;
    static constexpr std::uint32_t kLivePhotoTypes = 2968;

    explicit PxqFullBackgroundAnalysis(PxqCollaborators collaborators);

    const char* activityIdentifier() const override { return kPxqFullAnalysisActivity; }
    Timeout activityTimeout() const override { return std::nullopt; }
    platform::Value::Dict activityCriteria() const override;
    void execute(const Activity& activity) override;
    void storePausedAnalysis(const platform::Value::Dict& analysis, const platform::PzqAsset& asset) override;

    static std::filesystem::path pausedAnalysisFilepath();

    using Cancel = platform::PxqCancelBlock;
    PxqStatus backgroundAnalysis(const Cancel& cancel);
    PxqStatus populateMissingAnalysisFingerprints(const Cancel& cancel);
    PxqStatus generateMissingPhotosFingerprints(const Cancel& cancel);
    PxqStatus removeDeletedAssets(const Cancel& cancel);
    std::size_t photoLibrarySize();
    bool reportAnalysisMetrics(const Cancel& cancel);
    PxqStatus resumePausedAnalysis(const Cancel& cancel);
    PxqStatus movieAnalysis(const Cancel& cancel);
    PxqStatus photoAnalysis(const Cancel& cancel);

    using AssetBlock = std::function<PxqStatus(const platform::PzqAsset&)>;
    PxqStatus batchIterateAssetsWithPredicate(const platform::PzqPredicate& predicate, bool ascending,
                                              const AssetBlock& block);

    // The end of the current run's budget.
    platform::Date processingTimeout() const { return m_processingTimeout; }
    void setProcessingTimeout(platform::Date date) { m_processingTimeout = date; }

  private:
    enum class BatchEnd { Finished, Cancelled, ReadFailed, Stopped };
    using Batch = std::vector<PxqAnalyzedAsset>;
    // Walks `cursor` 1000 records at a time; `batch` returning non-zero stops the walk (Stopped,
    // with that status in `status`).
    BatchEnd walkRecords(PxqAnalyzedAssets* cursor, const Cancel& cancel,
                         const std::function<PxqStatus(const Batch&)>& batch, PxqStatus& status);
    // The movie analysers' cancel block: pets the watchdog, stops at the end of the budget.
    Cancel movieCancel(const Cancel& cancel);
    bool budgetSpent() const;
    void scheduleExit(const Activity& activity, platform::QLMActivityState finalState);

    platform::Date m_processingTimeout;
};

}  // namespace svx::media_analysis
