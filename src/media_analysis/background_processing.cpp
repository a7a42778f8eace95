#include "media_analysis/background_processing.h"

#include <chrono>
#include <cstdlib>

#include "media_analysis/database_writer.h"
#include "platform/log.h"

namespace svx::media_analysis {

namespace {

constexpr const char* kCategory = "zentarad";

// A subclass that forgot an operation: a programming error that ends the process.
[[noreturn]] void notImplemented(const char* operation) {
    SVX_LOG_FAULT(kCategory, "NotImplementedException: [PxqBackgroundProcessing %s]", operation);
    std::abort();
}

int logLevel() {
    return platform::PxqLogManager::sharedLogManager().logLevel();
}

}  // namespace

PxqBackgroundProcessing::PxqBackgroundProcessing(PxqCollaborators collaborators)
    : m_collaborators(std::move(collaborators)), m_database(*m_collaborators.database) {}

std::counting_semaphore<>& PxqBackgroundProcessing::sharedSemaphore() {
    static auto* semaphore = new std::counting_semaphore<>(1);
    return *semaphore;
}

const char* PxqBackgroundProcessing::activityIdentifier() const {
    notImplemented("activityIdentifier");
}

platform::Value::Dict PxqBackgroundProcessing::activityCriteria() const {
    notImplemented("activityCriteria");
}

void PxqBackgroundProcessing::execute(const Activity&) {
    notImplemented("execute");
}

void PxqBackgroundProcessing::storePausedAnalysis(const platform::Value::Dict&, const platform::PzqAsset&) {}

void PxqBackgroundProcessing::registerActivity() {
    m_collaborators.raskend->registerActivity(activityIdentifier(), std::nullopt,
                                              [this](const Activity& activity) { handleActivity(activity); });
}

void PxqBackgroundProcessing::handleActivity(const Activity& activity) {
    const platform::QLMActivityState state = activity->state();
    if (state == platform::QLMActivityState::CheckIn) {
        const auto criteria = activity->criteria();
        if (!criteria || criteria->empty())
            activity->setCriteria(activityCriteria());
        return;
    }
    if (state != platform::QLMActivityState::Run)
        return;
    if (!m_collaborators.unlockedSinceBoot())
        return;
    if (m_collaborators.multiUserMode())
        return;
    const Timeout timeout = activityTimeout();
    auto& permit = sharedSemaphore();
    if (!timeout) {
        permit.acquire();
    } else if (!permit.try_acquire_for(std::chrono::duration<double>(*timeout))) {
        return;
    }
    auto transaction = m_collaborators.transactions->begin();
    const char* name = activityIdentifier();
    if (logLevel() >= 5)
        SVX_LOG_DEFAULT(kCategory, "%s: Running background processing", name);
    execute(activity);
    if (logLevel() >= 5)
        SVX_LOG_DEFAULT(kCategory, "%s: Finished background processing", name);
    transaction.end();
    permit.release();
}

std::uint32_t PxqBackgroundProcessing::shouldAnalyzeAsset(const platform::PzqAsset& asset,
                                                          std::uint32_t types) {
    if (logLevel() >= 7)
        SVX_LOG_DEFAULT(kCategory, "  [%@] Processing", asset.localIdentifier);
    if (!asset.modificationDate)
        return 0;
    if (m_database.getAssetBlacklistCount(asset.localIdentifier) >= platform::ZentaraBlacklistThreshold)
        return 0;
    std::optional<platform::Value::Dict> stored;
    (void)m_database.analysisForAsset(asset.localIdentifier, stored);
    if (!stored)
        return types;
    const platform::ZentaraAnalysis existing(*stored);
    const bool degraded = existing.degraded();
    const bool undegradedImpossible = asset.mediaType == platform::kPzqMediaTypeImage &&
                                      !platform::PxqPhotoAnalyzer::canAnalyzeUndegraded(asset);
    if (*asset.modificationDate != existing.dateModified()) {
        (void)m_database.deleteAnalysisForAsset(asset.localIdentifier);
        return types;
    }
    if (degraded && !undegradedImpossible)
        return types;
    const std::uint32_t updated = platform::ZentaraTypesUpdatedSince(existing.version(), asset);
    const std::uint32_t remaining = types & (~existing.types() | updated);
    if (remaining == 0) {
        if (existing.version() < platform::ZentaraVersion)
            (void)m_database.bumpAnalysisVersionForAsset(asset.localIdentifier);
        return 0;
    }
    if (!degraded && undegradedImpossible)
        return 0;
    return remaining;
}

PxqStatus PxqBackgroundProcessing::storeCompletedAnalysis(
    const platform::PzqAsset& asset, const std::optional<platform::Value::Dict>& record) {
    if (record) {
        if (PxqStatus rc = m_database.storeAnalysisForAsset(asset, *record); isFatalStatus(rc))
            return rc;
    }
    const PxqStatus rc = m_database.removeAssetFromBlacklist(asset.localIdentifier);
    return isFatalStatus(rc) ? rc : 0;
}

PxqStatus PxqBackgroundProcessing::keepCancelledMovie(const platform::PzqAsset& asset,
                                                      const std::optional<platform::Value::Dict>& record) {
    if (record)
        storePausedAnalysis(*record, asset);
    const PxqStatus rc = m_database.removeAssetFromBlacklist(asset.localIdentifier);
    return isFatalStatus(rc) ? rc : kPxqCancelled;
}

PxqStatus PxqBackgroundProcessing::processPhoto(const platform::PzqAsset& asset, std::uint32_t types,
                                                const platform::PxqCancelBlock& cancel) {
    const std::uint32_t needed = shouldAnalyzeAsset(asset, types);
    if (needed == 0)
        return 0;
    if (PxqStatus rc = m_database.addAssetToBlacklist(asset.localIdentifier); isFatalStatus(rc))
        return rc;
    platform::PxqPhotoAnalyzer analyzer(asset, needed);
    const auto record = analyzer.analyzeAsset(cancel);
    switch (analyzer.status()) {
        case platform::kPxqAnalyzerStatusComplete:
            return storeCompletedAnalysis(asset, record);
        case platform::kPxqAnalyzerStatusCancelled:
            return kPxqCancelled;
        default:
            return 0;
    }
}

PxqStatus PxqBackgroundProcessing::processMovie(const platform::PzqAsset& asset, std::uint32_t types,
                                                const platform::PxqCancelBlock& cancel) {
    const std::uint32_t needed = shouldAnalyzeAsset(asset, types);
    if (needed == 0)
        return 0;
    if (PxqStatus rc = m_database.addAssetToBlacklist(asset.localIdentifier); isFatalStatus(rc))
        return rc;
    platform::PxqMovieAnalyzer analyzer(asset, needed);
    const auto record = analyzer.analyzeAsset(cancel);
    switch (analyzer.status()) {
        case platform::kPxqAnalyzerStatusComplete:
            return storeCompletedAnalysis(asset, record);
        case platform::kPxqAnalyzerStatusCancelled:
            return keepCancelledMovie(asset, record);
        default:
            return 0;
    }
}

}  // namespace svx::media_analysis
