#include "media_analysis/data_collection.h"

#include <cmath>

#include "platform/metrics.h"
#include "platform/photo_library.h"

namespace svx::media_analysis {

PxqDataCollection& PxqDataCollection::sharedDataCollection() {
    static PxqDataCollection* collection = new PxqDataCollection();
    return *collection;
}

std::uint32_t PxqDataCollection::truncate(std::uint32_t x) {
    if (x < 100)
        return x;
    const int e = std::max(0, static_cast<int>(std::floor(std::log10(static_cast<double>(x)))) - 1);
    const auto p = static_cast<std::uint32_t>(std::lround(std::pow(10.0, e)));
    return x / p * p;
}

void PxqDataCollection::reportMetric(const std::string& key, std::uint32_t value) {
    platform::VqaClientSetValueForScalarKey(key, static_cast<std::int64_t>(truncate(value)));
}

std::uint32_t PxqDataCollection::getTotalAssetsWithMediaType(int mediaType) {
    platform::PzqFetchOptions options;
    options.predicate = platform::PzqPredicate::mediaType(mediaType);
    options.includeAssetSourceTypes = 5;
    return static_cast<std::uint32_t>(
        platform::PzqPhotoLibrary::sharedPhotoLibrary().fetchAssets(options).size());
}

void PxqDataCollection::reportMetricsForMediaType(int mediaType, std::uint32_t assetsAnalyzed) {
    const std::uint32_t total = getTotalAssetsWithMediaType(mediaType);
    if (total == 0)
        return;
    const bool movies = mediaType == 2;
    struct Keys {
        const char* inLibrary;
        const char* analyzed;
        const char* percent;
        const char* small;
        const char* medium;
        const char* large;
        std::uint32_t smallBelow;
        std::uint32_t mediumBelow;
    };
    static constexpr Keys kKeys[] = {
        {kPxqMetricPhotosInLibrary, kPxqMetricPhotosAnalyzed, kPxqMetricPhotosPercentAnalyzed,
         kPxqMetricSmallLibraryPhotosPercentAnalyzed, kPxqMetricMediumLibraryPhotosPercentAnalyzed,
         kPxqMetricLargeLibraryPhotosPercentAnalyzed, 5000, 20000},
        {kPxqMetricMoviesInLibrary, kPxqMetricMoviesAnalyzed, kPxqMetricMoviesPercentAnalyzed,
         kPxqMetricSmallLibraryMoviesPercentAnalyzed, kPxqMetricMediumLibraryMoviesPercentAnalyzed,
         kPxqMetricLargeLibraryMoviesPercentAnalyzed, 500, 2000},
    };
    const Keys& keys = kKeys[movies ? 1 : 0];
    reportMetric(keys.inLibrary, total);
    reportMetric(keys.analyzed, assetsAnalyzed);
    const std::uint32_t percent = (assetsAnalyzed * 100 + total / 2) / total;
    reportMetric(keys.percent, percent);
    reportMetric(total < keys.smallBelow    ? keys.small
                 : total < keys.mediumBelow ? keys.medium
                                            : keys.large,
                 percent);
}

void PxqDataCollection::reportBlacklistSize(std::uint32_t count) {
    reportMetric(kPxqMetricBlacklistSize, count);
}

void PxqDataCollection::reportDatabaseSizeBytes(std::uint32_t size) {
    reportMetric(kPxqMetricDatabaseSizeBytes, size);
}

void PxqDataCollection::reportDatabaseCorruption() {
    reportMetric(kPxqMetricDatabaseCorruptions, 1);
}

}  // namespace svx::media_analysis
