// The media-analysis framework: where the analysis database lives, the keys of an analysis record
// and their accessors, the fixed table of analysis types, result keys and versions, and the photo
// and movie analysers.
//
// The device's framework has no Linux twin. Ours is deterministic: an analyser derives its results
// from the bytes of the asset's resources, so the same asset always analyses the same way. Tests
// script an analyser's outcome (a result, a cancellation, a crash) through PrasselTesting.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/photo_library.h"
#include "platform/value.h"

namespace svx::platform {

// --- where the analysis lives ---
inline constexpr const char* ZentaraDirectory = "/var/mobile/Library/Zentara";
// The host path of ZentaraDirectory under the current root.
std::filesystem::path ZentaraDirectoryPath();
// The analysis database: "zentara.sqlite" in ZentaraDirectory.
std::filesystem::path ZentaraDatabaseFilepath();

// --- versions and limits ---
// The analysers' current version, stored with every record they make.
inline constexpr std::int32_t ZentaraVersion = 4;
// The version from which a record's quality and types mean what they mean now.
inline constexpr std::int32_t ZentaraChangedVersion3 = 3;
// Interrupted analyses after which an asset is no longer offered to the analysers.
inline constexpr std::int32_t ZentaraBlacklistThreshold = 3;
// Seconds after which an entry of the crash-guard list is forgotten (30 days).
inline constexpr double ZentaraBlacklistAgeOutInterval = 2592000.0;
// The quality of a record that has none.
inline constexpr double ZentaraQualityUnknown = -1.0;

// --- record keys ---
inline constexpr const char* ZentaraVersionKey = "version";
inline constexpr const char* ZentaraDateModifiedKey = "dateModified";
inline constexpr const char* ZentaraDateAnalyzedKey = "dateAnalyzed";
inline constexpr const char* ZentaraAnalysisTypesKey = "analysisTypes";
inline constexpr const char* ZentaraFlagsKey = "flags";
inline constexpr const char* ZentaraQualityKey = "quality";
inline constexpr const char* ZentaraResultsKey = "results";

// --- analysis types (bits) and flags ---
inline constexpr std::uint32_t ZentaraAnalysisTypeQuality = 0x4;
inline constexpr std::uint32_t ZentaraAnalysisTypeSharpness = 0x8;
inline constexpr std::uint32_t ZentaraAnalysisTypeFaces = 0x10;
inline constexpr std::uint32_t ZentaraAnalysisTypeMotion = 0x40;
inline constexpr std::uint32_t ZentaraAnalysisTypeScene = 0x80;
inline constexpr std::uint32_t ZentaraAnalysisTypeColor = 0x100;
inline constexpr std::uint32_t ZentaraAnalysisTypeSaliency = 0x200;
inline constexpr std::uint32_t ZentaraAnalysisTypeMovieSummary = 0x800;
// A record made from a degraded (lower-quality) rendition of the asset.
inline constexpr std::int32_t ZentaraFlagDegraded = 0x1;

// A read-only view of an analysis record (a map). Values of the wrong kind read as absent: a
// record may come from a client.
class ZentaraAnalysis {
  public:
    explicit ZentaraAnalysis(const Value::Dict& record) : m_record(record) {}

    std::int32_t version() const;
    Date dateModified() const;
    Date dateAnalyzed() const;
    std::uint32_t types() const;
    std::int32_t flags() const;
    // ZentaraQualityUnknown when the key is absent or not a number.
    double quality() const;
    // The results map; none when absent or not a map.
    const Value::Dict* results() const;
    bool degraded() const { return (flags() & ZentaraFlagDegraded) != 0; }

  private:
    const Value::Dict& m_record;
};

// The result type number of a key; 0 for a key without one.
std::int32_t ZentaraResultsKeyToType(std::string_view key);
// The key of a stored type; none for an unknown type.
std::optional<std::string> ZentaraResultsTypeToKey(std::int32_t type);
// The result keys a set of analysis types produces, in the table's order.
std::vector<std::string> ZentaraResultsKeysForAnalysisTypes(std::uint32_t types);
// The analysis types whose algorithm changed after `version`.
std::uint32_t ZentaraTypesUpdatedSince(std::int32_t version, const PzqAsset& asset);
// The result keys whose contents changed after `version`.
std::vector<std::string> ZentaraResultsUpdatedSince(std::int32_t version, const PzqAsset& asset);
// The flag bits that belong to a set of analysis types.
std::int32_t ZentaraFlagsForTypes(std::uint32_t types);
// The library's photos the analysis walks.
PzqPredicate localPhotosPredicate();

// The framework's log level (0 to 7): SORVEX_ZENTARA_LOG_LEVEL, else 0.
class PxqLogManager {
  public:
    static PxqLogManager& sharedLogManager();
    int logLevel() const { return m_logLevel; }

  private:
    PxqLogManager();
    int m_logLevel = 0;
};

// Analyser outcomes.
inline constexpr int kPxqAnalyzerStatusComplete = 1;
inline constexpr int kPxqAnalyzerStatusFailed = 2;
inline constexpr int kPxqAnalyzerStatusCancelled = 3;

// Answers true to stop the analysis.
using PxqCancelBlock = std::function<bool()>;

class PxqAnalyzer {
  public:
    virtual ~PxqAnalyzer() = default;
    // Runs the analysis, asking `cancel` between its steps; the record, or none.
    std::optional<Value::Dict> analyzeAsset(const PxqCancelBlock& cancel);
    int status() const { return m_status; }

  protected:
    PxqAnalyzer(PzqAsset asset, std::uint32_t types, bool movie, std::optional<Value::Dict> existing);

  private:
    PzqAsset m_asset;
    std::uint32_t m_types;
    bool m_movie;
    std::optional<Value::Dict> m_existing;
    int m_status = 0;
};

class PxqPhotoAnalyzer final : public PxqAnalyzer {
  public:
    PxqPhotoAnalyzer(PzqAsset asset, std::uint32_t types) : PxqAnalyzer(std::move(asset), types, false, {}) {}
    // Whether the photo's full-quality original is at hand.
    static bool canAnalyzeUndegraded(const PzqAsset& asset);
};

class PxqMovieAnalyzer final : public PxqAnalyzer {
  public:
    PxqMovieAnalyzer(PzqAsset asset, std::uint32_t types) : PxqAnalyzer(std::move(asset), types, true, {}) {}
    // Continues a cancelled analysis from its partial record.
    PxqMovieAnalyzer(PzqAsset asset, Value::Dict existingAnalysis, std::uint32_t types)
        : PxqAnalyzer(std::move(asset), types, true, std::move(existingAnalysis)) {}
};

// The camera-roll services' JPEG decoder drops its cached buffers (nothing is cached on Linux).
void sharedJPEGDecodeSessionDiscardCachedBuffers();

namespace PrasselTesting {
// What a scripted analyser does instead of analysing.
struct Outcome {
    int status = kPxqAnalyzerStatusComplete;
    std::optional<Value::Dict> record;  // none: what the real analyser would give
    bool crash = false;                 // end the process as a crashing analyser would
    bool askCancel = false;             // ask the cancel block first; cancelled when it says so
};
// Called for every analysis (asset, types, movie); none lets the analyser run as usual.
using Script = std::function<std::optional<Outcome>(const PzqAsset&, std::uint32_t, bool)>;
void setScript(Script script);
}  // namespace PrasselTesting

}  // namespace svx::platform
