/*
 * Checks the analyzers and the result tables against real files in a temporary root. Each analyzer
 * test installs the root first, then writes one small media file and runs an analyzer over an
 * asset that points to it. The cases cover complete, degraded, cancelled and failed analyses, a
 * very large resource, and lookups in both directions.
 */
#include "platform/prassel.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

namespace fs = std::filesystem;

// Needs a ScopedTestRoot in place, since it writes under the current root. Every call overwrites
// the same r.bin, so an asset made earlier then refers to the newer bytes.
PzqAsset assetWith(int resourceType, const std::string& bytes) {
    const fs::path media = Roots::devicePath(kPzqMediaDevicePath).value();
    fs::create_directories(media);
    std::ofstream(media / "r.bin", std::ios::binary) << bytes;
    PzqAsset asset;
    asset.localIdentifier = "a";
    asset.mediaType = kPzqMediaTypeImage;
    asset.modificationDate = Date{10};
    asset.resources = {{resourceType, "r.bin", true}};
    return asset;
}

// The same bytes always give the same results; a rendition gives a degraded record.
TEST(PrasselTest, AnalysersAreDeterministicAndTellDegradedRecords) {
    ScopedTestRoot root;
    const std::uint32_t types = ZentaraAnalysisTypeQuality | ZentaraAnalysisTypeScene;
    PxqPhotoAnalyzer first(assetWith(kPzqResourceTypePhoto, "pixels"), types);
    const auto a = first.analyzeAsset([] { return false; });
    PxqPhotoAnalyzer second(assetWith(kPzqResourceTypePhoto, "pixels"), types);
    const auto b = second.analyzeAsset([] { return false; });
    ASSERT_TRUE(a && b);
    EXPECT_EQ(first.status(), kPxqAnalyzerStatusComplete);
    // Only the results are compared, because the whole records also hold the time of analysis,
    // which may differ.
    EXPECT_EQ(Value(*a)[ZentaraResultsKey], Value(*b)[ZentaraResultsKey]);
    EXPECT_EQ(ZentaraAnalysis(*a).results()->size(), 2u);
    EXPECT_FALSE(ZentaraAnalysis(*a).degraded());
    EXPECT_TRUE(PxqPhotoAnalyzer::canAnalyzeUndegraded(assetWith(kPzqResourceTypePhoto, "x")));

    const PzqAsset rendition = assetWith(kPzqResourceTypeFullSizePhoto, "pixels");
    EXPECT_FALSE(PxqPhotoAnalyzer::canAnalyzeUndegraded(rendition));
    PxqPhotoAnalyzer degraded(rendition, types);
    // A null cancel block is allowed and means the analysis is never cancelled.
    EXPECT_TRUE(ZentaraAnalysis(*degraded.analyzeAsset(nullptr)).degraded());

    // Cancels before the first result is computed, so the partial record holds an empty results
    // dictionary.
    PxqMovieAnalyzer cancelled(assetWith(kPzqResourceTypeVideo, "frames"), types);
    const auto partial = cancelled.analyzeAsset([] { return true; });
    EXPECT_EQ(cancelled.status(), kPxqAnalyzerStatusCancelled);
    ASSERT_TRUE(partial) << "a cancelled movie hands back what it has";

    // With no resources there is no source to digest, which is a failure and not an empty record.
    PxqPhotoAnalyzer nothing(PzqAsset{.localIdentifier = "none"}, types);
    EXPECT_FALSE(nothing.analyzeAsset(nullptr));
    EXPECT_EQ(nothing.status(), kPxqAnalyzerStatusFailed);
}

// A movie past what is ever read whole is analysed from its streamed digest like any other.
TEST(PrasselTest, AResourceOfAnySizeIsAnalysed) {
    ScopedTestRoot root;
    const PzqAsset asset = assetWith(kPzqResourceTypeVideo, "frames");
    // Growing the file by resizing puts it one byte past the limit without writing that much data.
    fs::resize_file(Roots::devicePath(kPzqMediaDevicePath).value() / "r.bin", kPzqMaxResourceBytes + 1);
    PxqMovieAnalyzer analyzer(asset, ZentaraAnalysisTypeQuality);
    const auto record = analyzer.analyzeAsset([] { return false; });
    EXPECT_EQ(analyzer.status(), kPxqAnalyzerStatusComplete);
    ASSERT_TRUE(record);
    EXPECT_EQ(ZentaraAnalysis(*record).results()->size(), 1u);
}

TEST(PrasselTest, TheTableRoundTrips) {
    // A mask with all bits set selects every row of the table.
    for (const std::string& key : ZentaraResultsKeysForAnalysisTypes(0xFFFFFFFF))
        EXPECT_EQ(ZentaraResultsTypeToKey(ZentaraResultsKeyToType(key)), key);
    EXPECT_EQ(ZentaraResultsKeyToType("NoSuchKey"), 0);
    EXPECT_FALSE(ZentaraResultsTypeToKey(999));
    // Fails if a type change is added with a version above ZentaraVersion.
    EXPECT_EQ(ZentaraTypesUpdatedSince(ZentaraVersion, PzqAsset{}), 0u);
}

}  // namespace
}  // namespace svx::platform
