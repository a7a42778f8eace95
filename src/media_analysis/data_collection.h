// The analysis coverage and the database's health, reported to the metrics store as scalars of two
// significant digits.
#pragma once

#include <cstdint>
#include <string>

namespace svx::media_analysis {

inline constexpr const char* kPxqMetricPhotosInLibrary = "com.orvale.zentarad.photosInLibrary";
inline constexpr const char* kPxqMetricMoviesInLibrary = "com.orvale.zentarad.moviesInLibrary";
inline constexpr const char* kPxqMetricPhotosAnalyzed = "com.orvale.zentarad.photosAnalyzed";
inline constexpr const char* kPxqMetricMoviesAnalyzed = "com.orvale.zentarad.moviesAnalyzed";
inline constexpr const char* kPxqMetricPhotosPercentAnalyzed = "com.orvale.zentarad.photosPercentAnalyzed";
inline constexpr const char* kPxqMetricMoviesPercentAnalyzed = "com.orvale.zentarad.moviesPercentAnalyzed";
inline constexpr const char* kPxqMetricSmallLibraryPhotosPercentAnalyzed =
    "com.orvale.zentarad.smallLibraryPhotosPercentAnalyzed";
inline constexpr const char* kPxqMetricSmallLibraryMoviesPercentAnalyzed =
    "com.orvale.zentarad.smallLibraryMoviesPercentAnalyzed";
inline constexpr const char* kPxqMetricMediumLibraryPhotosPercentAnalyzed =
    "com.orvale.zentarad.mediumLibraryPhotosPercentAnalyzed";
inline constexpr const char* kPxqMetricMediumLibraryMoviesPercentAnalyzed =
    "com.orvale.zentarad.mediumLibraryMoviesPercentAnalyzed";
inline constexpr const char* kPxqMetricLargeLibraryPhotosPercentAnalyzed =
    "com.orvale.zentarad.largeLibraryPhotosPercentAnalyzed";
inline constexpr const char* kPxqMetricLargeLibraryMoviesPercentAnalyzed =
    "com.orvale.zentarad.largeLibraryMoviesPercentAnalyzed";
inline constexpr const char* kPxqMetricBlacklistSize = "com.orvale.zentarad.blacklistSize";
inline constexpr const char* kPxqMetricDatabaseSizeBytes = "com.orvale.zentarad.databaseSizeBytes";
inline constexpr const char* kPxqMetricDatabaseCorruptions = "com.orvale.zentarad.databaseCorruptions";

class PxqDataCollection {
  public:
    static PxqDataCollection& sharedDataCollection();

    // Two significant digits, the rest cut off (12345 -> 12000); below 100 unchanged.
    static std::uint32_t truncate(std::uint32_t x);
    static void reportMetric(const std::string& key, std::uint32_t value);
    // The library's assets of a media type.
    static std::uint32_t getTotalAssetsWithMediaType(int mediaType);

    void reportMetricsForMediaType(int mediaType, std::uint32_t assetsAnalyzed);
    void reportPhotoMetrics(std::uint32_t count) { reportMetricsForMediaType(1, count); }
    void reportMovieMetrics(std::uint32_t count) { reportMetricsForMediaType(2, count); }
    void reportBlacklistSize(std::uint32_t count);
    void reportDatabaseSizeBytes(std::uint32_t size);
    void reportDatabaseCorruption();
};

}  // namespace svx::media_analysis
