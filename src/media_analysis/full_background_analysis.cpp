/*
 * Analyses the photo library in one time-limited background run and then ends the process.
 * execute() sets the deadline, turns on the watchdog and the system monitor, and lets
 * backgroundAnalysis() go through its stages: fill in fingerprints, drop or rename stale records,
 * report metrics, resume a paused movie, then take movies and photos. Stored records are read
 * through walkRecords(), library assets through batchIterateAssetsWithPredicate(). The stages
 * share one cancel function, and a nonzero status from one skips those after it. At the end the
 * database is flushed before the scheduler is given the final state.
 */
#include "media_analysis/full_background_analysis.h"

#include <unistd.h>

#include <cerrno>
#include <set>

#include "media_analysis/data_collection.h"
#include "media_analysis/database_writer.h"
#include "media_analysis/system_monitor.h"
#include "media_analysis/watchdog.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/plist.h"

namespace svx::media_analysis {

namespace {

constexpr const char* kCategory = "zentarad";
constexpr std::size_t kMaxPausedAnalysisBytes = 16u << 20;
constexpr const char* kPausedIdentifierKey = "localIdentifier";
constexpr const char* kPausedAnalysisKey = "pausedAnalysis";

using platform::PzqAsset;
using platform::Value;

std::vector<std::string> identifiersOf(const std::vector<PxqAnalyzedAsset>& batch) {
    std::vector<std::string> identifiers;
    for (const PxqAnalyzedAsset& record : batch) {
        if (record.localIdentifier())
            identifiers.push_back(*record.localIdentifier());
    }
    return identifiers;
}

// Whether the first resource of `type` is at hand; false when there is none.
bool resourceLocallyAvailable(const PzqAsset& asset, bool includeDerivatives, int type) {
    for (const auto& resource :
         platform::PzqPhotoLibrary::assetResourcesForAsset(asset, includeDerivatives)) {
        if (resource.type == type)
            return resource.locallyAvailable;
    }
    return false;
}

}  // namespace

PxqFullBackgroundAnalysis::PxqFullBackgroundAnalysis(PxqCollaborators collaborators)
    : PxqBackgroundProcessing(std::move(collaborators)) {
    setIntervalSec(7200);
}

Value::Dict PxqFullBackgroundAnalysis::activityCriteria() const {
    return {
        {platform::kQLMActivityRepeating, Value(true)},
        {platform::kQLMActivityInterval, Value(static_cast<long long>(intervalSec()))},
        {platform::kQLMActivityAllowBattery, Value(false)},
        {platform::kQLMActivityRequireScreenSleep, Value(true)},
        {platform::kQLMActivityMemoryIntensive, Value(true)},
        {platform::kQLMActivityCPUIntensive, Value(true)},
        {platform::kQLMActivityPriority, Value(platform::kQLMActivityPriorityMaintenance)},
    };
}

std::filesystem::path PxqFullBackgroundAnalysis::pausedAnalysisFilepath() {
    return platform::ZentaraDirectoryPath() / "paused.plist";
}

// The deadline itself still counts as within the budget. execute() sets it once per run, so the
// stages draw on the same time, and a long early stage leaves less for the later ones.
bool PxqFullBackgroundAnalysis::budgetSpent() const {
    return platform::Clock::now() > m_processingTimeout;
}

void PxqFullBackgroundAnalysis::execute(const Activity& activity) {
    m_processingTimeout =
        platform::Date{platform::Clock::now().secondsSinceReferenceDate + kProcessingBudget};
    // From here to disable(), the stages have to pet the watchdog. They do so per batch of
    // records, per asset, and in movieCancel() whenever the analyser asks whether to stop.
    PxqWatchdog& watchdog = *m_collaborators.watchdog;
    watchdog.enable();
    PxqSystemMonitor monitor(*m_collaborators.brimmond, *m_collaborators.mainQueue);
    platform::QLMActivityState finalState;
    if (monitor.enable() != 0) {
        // Without the device's state the run would go blind: stop, and try again soon.
        SVX_LOG_ERROR(kCategory, "%s: cannot watch the device's state; deferring", kPxqFullAnalysisActivity);
        finalState = platform::QLMActivityState::Defer;
    } else {
        if (monitor.recommendedState() == kPxqActivityStateRun) {
            // The raised limits hold only during the analysis. Its status is dropped: the state
            // reported below depends on the device and the scheduler, so a run that ends because
            // its budget is spent can still be reported as Done.
            m_collaborators.raiseCPULimits();
            (void)backgroundAnalysis([&monitor, &activity] {
                return monitor.recommendedState() != kPxqActivityStateRun || activity->shouldDefer();
            });
            m_collaborators.restoreCPULimits();
        }
        // Read again, because the device's state may have changed during the analysis. Only a
        // recommendation to run is translated, to Defer if the scheduler wants the activity to
        // stop and to Done otherwise. Another value goes through the cast unchanged, so the
        // monitor's numbers must match those of QLMActivityState.
        std::int32_t state = monitor.recommendedState();
        if (state == kPxqActivityStateRun)
            state = activity->shouldDefer() ? kPxqActivityStateDefer : kPxqActivityStateDone;
        finalState = static_cast<platform::QLMActivityState>(state);
        (void)monitor.disable();
    }
    watchdog.disable();
    // Must come before the exit is scheduled, so that no write is still pending when the process
    // ends.
    m_database.flush();
    (void)activity->setState(finalState);
    scheduleExit(activity, finalState);
}

void PxqFullBackgroundAnalysis::scheduleExit(const Activity& activity,
                                             platform::QLMActivityState finalState) {
    // After Done, the scheduler is expected to put this repeating activity back to Wait; other
    // states should read back as they were set.
    const auto expected =
        finalState == platform::QLMActivityState::Done ? platform::QLMActivityState::Wait : finalState;
    auto transaction =
        std::make_shared<platform::Transactions::Transaction>(m_collaborators.transactions->begin());
    platform::Queue* main = m_collaborators.mainQueue;
    auto exitProcess = m_collaborators.exitProcess;
    // Waits (without blocking a thread) for the scheduler to take the state, then a little more,
    // then ends the process; the transaction keeps it alive until then.
    auto poll = std::make_shared<std::function<void(int)>>();
    *poll = [activity, expected, transaction, main, exitProcess,
             weakPoll = std::weak_ptr(poll)](int attempt) {
        auto& background = platform::Queue::global(platform::QoS::Default);
        auto again = weakPoll.lock();
        // Attempts 0 to 9 may each wait 1 and try again; attempt 10 goes on whatever the state is.
        // With the final 5, the delays add up to 15 at most. The function refers to itself only
        // weakly, as a strong pointer would form a cycle that never lets go of the transaction;
        // the queued closures keep it alive in between.
        if (attempt < 10 && activity->state() != expected && again) {
            background.asyncAfter(1, [again, attempt] { (*again)(attempt + 1); });
            return;
        }
        background.asyncAfter(5, [main, exitProcess, transaction] {
            main->async([exitProcess, transaction] { exitProcess(0); });
        });
    };
    platform::Queue::global(platform::QoS::Default).async([poll] { (*poll)(0); });
}

PxqStatus PxqFullBackgroundAnalysis::backgroundAnalysis(const Cancel& cancel) {
    (void)m_database.ageOutBlacklistBefore(platform::Date{platform::Clock::now().secondsSinceReferenceDate -
                                                          platform::ZentaraBlacklistAgeOutInterval});
    // The first two stages provide fingerprints for records and library assets, because
    // removeDeletedAssets() needs them to tell a renamed asset from a deleted one.
    if (PxqStatus rc = populateMissingAnalysisFingerprints(cancel); rc != 0)
        return rc;
    if (PxqStatus rc = generateMissingPhotosFingerprints(cancel); rc != 0)
        return rc;
    if (PxqStatus rc = removeDeletedAssets(cancel); rc != 0)
        return rc;
    // Comes after the removal, so the records of a library that has become empty are still
    // deleted.
    if (photoLibrarySize() == 0)
        return 0;
    // False means cancelled; metrics that could not be gathered do not stop the analysis.
    if (!reportAnalysisMetrics(cancel))
        return 0;
    if (PxqStatus rc = resumePausedAnalysis(cancel); rc != 0)
        return rc;
    if (PxqStatus rc = movieAnalysis(cancel); rc != 0)
        return rc;
    return photoAnalysis(cancel);
}

// Hands the cursor's records to `batch` in groups of up to kRecordBatchSize and tells the caller
// why the walk ended; `status` carries the batch's error after Stopped. A null cursor counts as 0
// records and ends as Finished. Cancellation is looked at between batches only, so the walk itself
// does not interrupt a batch that has begun.
PxqFullBackgroundAnalysis::BatchEnd PxqFullBackgroundAnalysis::walkRecords(
    PxqAnalyzedAssets* cursor, const Cancel& cancel, const std::function<PxqStatus(const Batch&)>& batch,
    PxqStatus& status) {
    std::size_t taken = 0;
    const std::size_t count = cursor ? cursor->count() : 0;
    for (;;) {
        if (taken >= count)
            return BatchEnd::Finished;
        if (cancel())
            return BatchEnd::Cancelled;
        m_collaborators.watchdog->pet();
        Batch records;
        while (records.size() < kRecordBatchSize && taken < count) {
            std::optional<PxqAnalyzedAsset> record;
            // The records already collected for this batch are dropped. Callers turn ReadFailed
            // into 0 or true, so records that cannot be read do not hold up the later stages.
            if (cursor->next(record) != 0)
                return BatchEnd::ReadFailed;
            // The cursor may give fewer records than count() said. What was collected is still
            // processed, and a round that collects nothing ends the walk.
            if (!record)
                break;
            ++taken;
            records.push_back(std::move(*record));
        }
        if (records.empty())
            return BatchEnd::Finished;
        status = batch(records);
        if (status != 0)
            return BatchEnd::Stopped;
    }
}

PxqStatus PxqFullBackgroundAnalysis::populateMissingAnalysisFingerprints(const Cancel& cancel) {
    auto cursor = PxqAnalyzedAssets::assetsWithoutFingerprints();
    PxqStatus status = 0;
    const BatchEnd end = walkRecords(
        cursor.get(), cancel,
        [this](const Batch& batch) -> PxqStatus {
            std::map<std::string, const PxqAnalyzedAsset*, std::less<>> byIdentifier;
            for (const PxqAnalyzedAsset& record : batch) {
                if (record.localIdentifier())
                    byIdentifier[*record.localIdentifier()] = &record;
            }
            const auto semaphore = std::make_shared<PxqSemaphore>(0);
            for (const PzqAsset& asset :
                 m_collaborators.photoLibrary->fetchAssetsWithLocalIdentifiers(identifiersOf(batch))) {
                const auto it = byIdentifier.find(asset.localIdentifier);
                // A fingerprint belongs to the contents that were analysed. If the dates differ,
                // the asset has changed since then, and its new print would be tied to an old
                // record.
                if (it == byIdentifier.end() || !asset.modificationDate ||
                    *asset.modificationDate != it->second->modificationDate())
                    continue;
                const auto print = fingerprint(asset, semaphore);
                if (!print)
                    continue;
                if (PxqStatus rc = m_database.updateFingerprint(&*print, asset); isFatalStatus(rc))
                    return rc;
            }
            return 0;
        },
        status);
    return end == BatchEnd::Cancelled ? kPxqCancelled : end == BatchEnd::Stopped ? status : 0;
}

PxqStatus PxqFullBackgroundAnalysis::removeDeletedAssets(const Cancel& cancel) {
    auto cursor = PxqAnalyzedAssets::assets();
    PxqStatus status = 0;
    const BatchEnd end = walkRecords(
        cursor.get(), cancel,
        [this](const Batch& batch) -> PxqStatus {
            const auto fetched =
                m_collaborators.photoLibrary->fetchAssetsWithLocalIdentifiers(identifiersOf(batch));
            // With one asset per identifier, equal counts mean that nothing is missing. Records
            // without an identifier make the counts differ, but the loop below passes over them.
            if (fetched.size() == batch.size())
                return 0;
            std::set<std::string, std::less<>> present;
            for (const PzqAsset& asset : fetched)
                present.insert(asset.localIdentifier);
            for (const PxqAnalyzedAsset& record : batch) {
                if (!record.localIdentifier() || present.count(*record.localIdentifier()))
                    continue;
                // Looks for the missing asset under a new identifier, by the adjusted text if
                // there is one and by the master otherwise. A record without a fingerprint gets no
                // candidates and is deleted.
                std::vector<PzqAsset> candidates;
                if (record.fingerprint() && record.fingerprint()->adjusted())
                    candidates = m_collaborators.photoLibrary->fetchAssetsMatchingAdjustedFingerPrint(
                        *record.fingerprint()->adjusted());
                else if (record.fingerprint())
                    candidates = m_collaborators.photoLibrary->fetchAssetsMatchingMasterFingerPrint(
                        record.fingerprint()->master());
                bool renamed = false;
                // Only a single match can be taken as the same asset; several are ambiguous.
                // Having a candidate also guarantees that record.fingerprint() holds a value when
                // it is dereferenced below.
                if (candidates.size() == 1 && !candidates[0].localIdentifier.empty()) {
                    // Starts as true so that a lookup that fails without setting it rules out the
                    // rename; the identifier might already have a record.
                    bool known = true;
                    (void)m_database.containsAsset(candidates[0].localIdentifier, known);
                    // The search compared one part only, so the whole pair is checked now. A
                    // record "M | A" found through A does not equal a candidate "N | A" and is
                    // deleted.
                    const auto print = fingerprint(candidates[0]);
                    if (!known && print && print->isEqualToFingerprint(*record.fingerprint())) {
                        if (PxqStatus rc = m_database.updateLocalIdentifer(*record.localIdentifier(),
                                                                           candidates[0].localIdentifier);
                            isFatalStatus(rc))
                            return rc;
                        renamed = true;
                    }
                }
                if (!renamed) {
                    if (PxqStatus rc = m_database.deleteAnalysisForAsset(*record.localIdentifier());
                        isFatalStatus(rc))
                        return rc;
                }
            }
            return 0;
        },
        status);
    return end == BatchEnd::Cancelled ? kPxqCancelled : end == BatchEnd::Stopped ? status : 0;
}

std::size_t PxqFullBackgroundAnalysis::photoLibrarySize() {
    platform::PzqFetchOptions options;
    options.predicate =
        platform::PzqPredicate::mediaTypeEither(platform::kPzqMediaTypeImage, platform::kPzqMediaTypeVideo);
    // The same value as in batchIterateAssetsWithPredicate(), so both ask the library for the same
    // source types.
    options.includeAssetSourceTypes = 5;
    return m_collaborators.photoLibrary->fetchAssets(options).size();
}

bool PxqFullBackgroundAnalysis::reportAnalysisMetrics(const Cancel& cancel) {
    auto cursor = PxqAnalyzedAssets::assets();
    std::uint32_t photos = 0;
    std::uint32_t movies = 0;
    PxqStatus status = 0;
    const BatchEnd end = walkRecords(
        cursor.get(), cancel,
        [&](const Batch& batch) -> PxqStatus {
            const auto identifiers = identifiersOf(batch);
            for (int type : {platform::kPzqMediaTypeImage, platform::kPzqMediaTypeVideo}) {
                platform::PzqFetchOptions options;
                options.predicate = platform::PzqPredicate::mediaType(type);
                const auto count =
                    m_collaborators.photoLibrary->fetchAssetsWithLocalIdentifiers(identifiers, options)
                        .size();
                (type == platform::kPzqMediaTypeImage ? photos : movies) += static_cast<std::uint32_t>(count);
            }
            return 0;
        },
        status);
    if (end == BatchEnd::Cancelled)
        return false;
    if (end == BatchEnd::ReadFailed)
        return true;
    std::uint32_t blacklisted = 0;
    if (m_database.getBlacklistSizeForThreshold(platform::ZentaraBlacklistThreshold, blacklisted) != 0)
        return true;
    PxqDataCollection& collection = *m_collaborators.dataCollection;
    collection.reportPhotoMetrics(photos);
    collection.reportMovieMetrics(movies);
    collection.reportBlacklistSize(blacklisted);
    collection.reportDatabaseSizeBytes(static_cast<std::uint32_t>(m_database.sizeBytes()));
    return true;
}

// Calls `block` for the matching assets in order of creation date, page by page, until a nonzero
// status or the spent budget ends it. With a page of 3 and descending dates 9, 8, 7, 7, 5, the
// first loop takes 9, 8 and 7, the boundary becomes 7, the second loop takes the other 7, and the
// next fetch begins with 5.
PxqStatus PxqFullBackgroundAnalysis::batchIterateAssetsWithPredicate(const platform::PzqPredicate& predicate,
                                                                     bool ascending,
                                                                     const AssetBlock& block) {
    // Lies beyond real dates on the side where the order starts, so the first page leaves nothing
    // out.
    platform::Date boundary{ascending ? -1e300 : 1e300};
    for (;;) {
        platform::PzqFetchOptions options;
        options.predicate = platform::PzqPredicate::conjunction(
            predicate, platform::PzqPredicate::dateCreated(ascending, boundary));
        options.sort = ascending ? platform::PzqFetchOptions::Sort::CreationDateAscending
                                 : platform::PzqFetchOptions::Sort::CreationDateDescending;
        options.includeAssetSourceTypes = 5;
        const std::vector<PzqAsset> assets = m_collaborators.photoLibrary->fetchAssets(options);
        const std::size_t first = std::min(assets.size(), kPageSize);
        for (std::size_t i = 0; i < first; ++i) {
            if (budgetSpent())
                return kPxqTimeBudgetSpent;
            if (PxqStatus rc = block(assets[i]); rc != 0)
                return rc;
        }
        if (assets.size() <= kPageSize)
            return 0;
        // The next page starts past this date, so the assets that share it are taken now.
        boundary = assets[kPageSize - 1].creationDate;
        for (std::size_t i = kPageSize; i < assets.size() && assets[i].creationDate == boundary; ++i) {
            if (budgetSpent())
                return kPxqTimeBudgetSpent;
            if (PxqStatus rc = block(assets[i]); rc != 0)
                return rc;
        }
    }
}

// Goes from newest to oldest. The returned print is dropped, since the call is made for the
// library's own computation, and an asset that yields none does not stop the walk.
PxqStatus PxqFullBackgroundAnalysis::generateMissingPhotosFingerprints(const Cancel& cancel) {
    const auto semaphore = std::make_shared<PxqSemaphore>(0);
    return batchIterateAssetsWithPredicate(platform::PzqPredicate::missingMasterFingerprint(), false,
                                           [&](const PzqAsset& asset) -> PxqStatus {
                                               if (cancel())
                                                   return kPxqCancelled;
                                               m_collaborators.watchdog->pet();
                                               (void)fingerprint(asset, semaphore);
                                               return 0;
                                           });
}

// The loops here get no turn while the analyser works on a movie, so the watchdog is petted and
// the budget checked each time it polls. The returned function holds `this` and must not outlive
// the object.
PxqFullBackgroundAnalysis::Cancel PxqFullBackgroundAnalysis::movieCancel(const Cancel& cancel) {
    return [this, cancel] {
        m_collaborators.watchdog->pet();
        return budgetSpent() || cancel();
    };
}

PxqStatus PxqFullBackgroundAnalysis::movieAnalysis(const Cancel& cancel) {
    const Cancel analyserCancel = movieCancel(cancel);
    return batchIterateAssetsWithPredicate(
        platform::PzqPredicate::kind(1), false, [&](const PzqAsset& asset) -> PxqStatus {
            if (cancel())
                return kPxqCancelled;
            m_collaborators.watchdog->pet();
            // An asset marked as a cloud placeholder is analysed only if its video is at hand;
            // otherwise 0 moves on to the next asset without an error.
            if (asset.cloudPlaceholderKind != 0 &&
                !resourceLocallyAvailable(asset, false, platform::kPzqResourceTypeVideo))
                return 0;
            return processMovie(asset, kMovieTypes, analyserCancel);
        });
}

PxqStatus PxqFullBackgroundAnalysis::photoAnalysis(const Cancel& cancel) {
    return batchIterateAssetsWithPredicate(
        platform::localPhotosPredicate(), false, [&](const PzqAsset& asset) -> PxqStatus {
            if (cancel())
                return kPxqCancelled;
            m_collaborators.watchdog->pet();
            if (asset.cloudPlaceholderKind != 0 &&
                !resourceLocallyAvailable(asset, true, platform::kPzqResourceTypeFullSizePhoto))
                return 0;
            const std::uint32_t types =
                asset.isPhotoPeldor && asset.hasPeldor ? kLivePhotoTypes : kPhotoTypes;
            if (PxqStatus rc = processPhoto(asset, types, cancel); rc != 0)
                return rc;
            platform::sharedJPEGDecodeSessionDiscardCachedBuffers();
            return 0;
        });
}

// There is one paused file, so a newly stored movie replaces an earlier one. A failure is only
// logged: it costs the partial result, not the run.
void PxqFullBackgroundAnalysis::storePausedAnalysis(const Value::Dict& analysis, const PzqAsset& asset) {
    const Value document(Value::Dict{{kPausedIdentifierKey, Value(asset.localIdentifier)},
                                     {kPausedAnalysisKey, Value(analysis)}});
    auto bytes = platform::plist::encodeBinary(document);
    if (!bytes) {
        SVX_LOG_ERROR(kCategory, "Cannot keep the paused analysis of %@: %@", asset.localIdentifier,
                      bytes.error().description());
        return;
    }
    if (auto written = platform::files::writeAtomically(pausedAnalysisFilepath(), bytes.value(), 0600);
        !written)
        SVX_LOG_ERROR(kCategory, "Cannot keep the paused analysis of %@: %@", asset.localIdentifier,
                      written.error().description());
}

PxqStatus PxqFullBackgroundAnalysis::resumePausedAnalysis(const Cancel& cancel) {
    const auto path = pausedAnalysisFilepath();
    auto bytes = platform::files::readFile(path, kMaxPausedAnalysisBytes);
    if (!bytes && bytes.error().code() == ENOENT)
        return 0;
    // Read once, whatever follows: a file that cannot be used must not stop every later run.
    ::unlink(path.c_str());
    if (!bytes)
        return 0;
    auto document = platform::plist::decode(bytes.value());
    if (!document)
        return 0;
    const std::string* identifier = document.value()[kPausedIdentifierKey].asString();
    const Value::Dict* partial = document.value()[kPausedAnalysisKey].asDict();
    if (!identifier || !partial)
        return 0;
    const auto assets = m_collaborators.photoLibrary->fetchAssetsWithLocalIdentifiers({*identifier});
    if (assets.size() != 1)
        return 0;
    const PzqAsset& asset = assets[0];
    // Counted before the analyser starts, so that the count is already recorded if this movie
    // brings the process down.
    if (PxqStatus rc = m_database.addAssetToBlacklist(asset.localIdentifier); isFatalStatus(rc))
        return rc;
    platform::PxqMovieAnalyzer analyzer(asset, *partial, kMovieTypes);
    const auto record = analyzer.analyzeAsset(movieCancel(cancel));
    if (analyzer.status() == platform::kPxqAnalyzerStatusComplete)
        return storeCompletedAnalysis(asset, record);
    if (analyzer.status() == platform::kPxqAnalyzerStatusCancelled)
        return keepCancelledMovie(asset, record);
    // With any other status the partial result is given up, as its file is already deleted, and 0
    // lets the movie stage run.
    return 0;
}

}  // namespace svx::media_analysis
