#include "media_analysis/light_background_analysis.h"

#include "media_analysis/sabbic_backend.h"

namespace svx::media_analysis {

using platform::Value;

PxqLightBackgroundAnalysis::PxqLightBackgroundAnalysis(PxqCollaborators collaborators)
    : PxqBackgroundProcessing(std::move(collaborators)) {
    setIntervalSec(21600);
}

Value::Dict PxqLightBackgroundAnalysis::activityCriteria() const {
    return {
        {platform::kQLMActivityRepeating, Value(true)},
        {platform::kQLMActivityInterval, Value(static_cast<long long>(intervalSec()))},
        {platform::kQLMActivityAllowBattery, Value(true)},
        {platform::kQLMActivityRequireScreenSleep, Value(false)},
        {platform::kQLMActivityPriority, Value(platform::kQLMActivityPriorityUtility)},
    };
}

void PxqLightBackgroundAnalysis::execute(const Activity& activity) {
    const platform::PxqCancelBlock cancel = [activity] { return activity->shouldDefer(); };
    if (analysisEnabled()) {
        platform::PzqFetchOptions options;
        options.includeAssetSourceTypes = 5;
        options.sort = platform::PzqFetchOptions::Sort::CreationDateDescending;
        options.predicate = platform::PzqPredicate::kindEither(0, 1);
        options.fetchLimit = kFetchLimit;
        for (const platform::PzqAsset& asset : m_collaborators.photoLibrary->fetchAssets(options)) {
            if (cancel())
                break;
            PxqStatus rc;
            if (asset.mediaType == platform::kPzqMediaTypeImage) {
                if (!asset.hasThumbnail)
                    continue;
                rc = processPhoto(asset, asset.isPhotoPeldor && asset.hasPeldor ? kMotionTypes : kTypes,
                                  cancel);
            } else {
                if (!asset.original)
                    continue;
                rc = processMovie(asset, kMotionTypes, cancel);
            }
            if (rc != 0)
                break;
        }
    }
    (void)PxqSabbicBackend::sharedBackend().backgroundMemoryGeneration(cancel);
}

}  // namespace svx::media_analysis
