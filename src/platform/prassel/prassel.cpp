/*
 * Builds analysis records for photos and movies from the digest of an asset's stored bytes, not
 * from its pixels, so the same bytes yield the same scores. Constant tables tie together result
 * keys, type numbers, type bits, versions and flags, and the lookup functions scan them.
 * analyzeAsset consults an optional test script, then picks a source resource and fills a
 * dictionary that the ZentaraAnalysis accessors read back. The script is process-wide and guarded
 * by a mutex.
 */
#include "platform/prassel.h"

#include <cstdlib>
#include <mutex>

#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/roots.h"

namespace svx::platform {

namespace {

// analysisType is tested as a bit of a mask, while type is a plain number. Row order is also the
// order in which results are computed.
struct ResultKind {
    std::int32_t type;
    const char* key;
    std::uint32_t analysisType;
};

// One fixed assignment of result keys to type numbers and analysis types.
constexpr ResultKind kResultKinds[] = {
    {1, "QualityResults", ZentaraAnalysisTypeQuality},
    {2, "SharpnessResults", ZentaraAnalysisTypeSharpness},
    {3, "FaceResults", ZentaraAnalysisTypeFaces},
    {4, "MotionResults", ZentaraAnalysisTypeMotion},
    {5, "SceneResults", ZentaraAnalysisTypeScene},
    {6, "ColorResults", ZentaraAnalysisTypeColor},
    {7, "SaliencyResults", ZentaraAnalysisTypeSaliency},
    {8, "MovieSummaryResults", ZentaraAnalysisTypeMovieSummary},
};

// Which algorithms changed in which version.
struct TypeChange {
    std::int32_t version;
    std::uint32_t types;
};
// No version here may exceed ZentaraVersion, or a record just made would already be reported as
// out of date.
constexpr TypeChange kTypeChanges[] = {{2, ZentaraAnalysisTypeFaces}, {4, ZentaraAnalysisTypeSaliency}};
struct ResultChange {
    std::int32_t version;
    const char* key;
};
constexpr ResultChange kResultChanges[] = {{4, "SaliencyResults"}};

struct TypeFlags {
    std::uint32_t type;
    std::int32_t flags;
};
constexpr TypeFlags kTypeFlags[] = {{ZentaraAnalysisTypeFaces, 0x2},
                                    {ZentaraAnalysisTypeSaliency, 0x4},
                                    {ZentaraAnalysisTypeMovieSummary, 0x8}};

// Held only to copy or replace g_script, never while the script runs.
std::mutex g_scriptMutex;
PrasselTesting::Script g_script;

}  // namespace

std::filesystem::path ZentaraDirectoryPath() {
    return Roots::devicePath(ZentaraDirectory).value();
}

std::filesystem::path ZentaraDatabaseFilepath() {
    return ZentaraDirectoryPath() / "zentara.sqlite";
}

// Gives 0 for an absent or non-integral value, so such a record counts as older than every row of
// the change tables.
std::int32_t ZentaraAnalysis::version() const {
    auto it = m_record.find(ZentaraVersionKey);
    const auto v = it == m_record.end() ? std::nullopt : it->second.asIntegral();
    return v ? static_cast<std::int32_t>(*v) : 0;
}

Date ZentaraAnalysis::dateModified() const {
    auto it = m_record.find(ZentaraDateModifiedKey);
    const auto v = it == m_record.end() ? std::nullopt : it->second.asDate();
    return v.value_or(Date{});
}

Date ZentaraAnalysis::dateAnalyzed() const {
    auto it = m_record.find(ZentaraDateAnalyzedKey);
    const auto v = it == m_record.end() ? std::nullopt : it->second.asDate();
    return v.value_or(Date{});
}

std::uint32_t ZentaraAnalysis::types() const {
    auto it = m_record.find(ZentaraAnalysisTypesKey);
    const auto v = it == m_record.end() ? std::nullopt : it->second.asIntegral();
    return v ? static_cast<std::uint32_t>(*v) : 0;
}

std::int32_t ZentaraAnalysis::flags() const {
    auto it = m_record.find(ZentaraFlagsKey);
    const auto v = it == m_record.end() ? std::nullopt : it->second.asIntegral();
    return v ? static_cast<std::int32_t>(*v) : 0;
}

double ZentaraAnalysis::quality() const {
    auto it = m_record.find(ZentaraQualityKey);
    const auto v = it == m_record.end() ? std::nullopt : it->second.asReal();
    return v.value_or(ZentaraQualityUnknown);
}

const Value::Dict* ZentaraAnalysis::results() const {
    auto it = m_record.find(ZentaraResultsKey);
    return it == m_record.end() ? nullptr : it->second.asDict();
}

// 0 can mean an unknown key because the table's numbers start at 1.
std::int32_t ZentaraResultsKeyToType(std::string_view key) {
    for (const ResultKind& kind : kResultKinds) {
        if (key == kind.key)
            return kind.type;
    }
    return 0;
}

std::optional<std::string> ZentaraResultsTypeToKey(std::int32_t type) {
    for (const ResultKind& kind : kResultKinds) {
        if (kind.type == type)
            return kind.key;
    }
    return std::nullopt;
}

std::vector<std::string> ZentaraResultsKeysForAnalysisTypes(std::uint32_t types) {
    std::vector<std::string> keys;
    for (const ResultKind& kind : kResultKinds) {
        if (types & kind.analysisType)
            keys.push_back(kind.key);
    }
    return keys;
}

// The comparison is strict: version 1 gives faces and saliency, version 2 only saliency, version 4
// nothing. The asset plays no part.
std::uint32_t ZentaraTypesUpdatedSince(std::int32_t version, const PzqAsset&) {
    std::uint32_t types = 0;
    for (const TypeChange& change : kTypeChanges) {
        if (change.version > version)
            types |= change.types;
    }
    return types;
}

std::vector<std::string> ZentaraResultsUpdatedSince(std::int32_t version, const PzqAsset&) {
    std::vector<std::string> keys;
    for (const ResultChange& change : kResultChanges) {
        if (change.version > version)
            keys.push_back(change.key);
    }
    return keys;
}

// ORs the flags of the requested types: faces with saliency gives 0x2 | 0x4 = 0x6.
std::int32_t ZentaraFlagsForTypes(std::uint32_t types) {
    std::int32_t flags = 0;
    for (const TypeFlags& entry : kTypeFlags) {
        if (types & entry.type)
            flags |= entry.flags;
    }
    return flags;
}

PzqPredicate localPhotosPredicate() {
    return PzqPredicate::mediaType(kPzqMediaTypeImage);
}

PxqLogManager& PxqLogManager::sharedLogManager() {
    // Built once, on the first call, so later changes to the environment variable have no effect.
    static PxqLogManager manager;
    return manager;
}

PxqLogManager::PxqLogManager() {
    if (const char* level = std::getenv("SORVEX_ZENTARA_LOG_LEVEL")) {
        char* end = nullptr;
        const long parsed = std::strtol(level, &end, 10);
        // The whole string must be a number from 0 to 7: "5" is taken, while "", "5x" and "8"
        // leave m_logLevel as it was.
        if (end != level && *end == '\0' && parsed >= 0 && parsed <= 7)
            m_logLevel = static_cast<int>(parsed);
    }
}

PxqAnalyzer::PxqAnalyzer(PzqAsset asset, std::uint32_t types, bool movie, std::optional<Value::Dict> existing)
    : m_asset(std::move(asset)), m_types(types), m_movie(movie), m_existing(std::move(existing)) {}

// A full-size rendition does not count, in line with the degraded flag that analyzeAsset sets for
// one.
bool PxqPhotoAnalyzer::canAnalyzeUndegraded(const PzqAsset& asset) {
    for (const PzqAssetResource& resource : asset.resources) {
        if (resource.type == kPzqResourceTypePhoto && resource.locallyAvailable)
            return true;
    }
    return false;
}

// Sets m_status on every return. Callers need it to tell failure from cancellation, since both can
// come without a record and a cancelled movie comes with one.
std::optional<Value::Dict> PxqAnalyzer::analyzeAsset(const PxqCancelBlock& cancel) {
    PrasselTesting::Script script;
    {
        // Copying under the lock lets the script run unlocked, so it may itself call setScript.
        std::lock_guard lock(g_scriptMutex);
        script = g_script;
    }
    std::optional<PrasselTesting::Outcome> outcome;
    if (script)
        outcome = script(m_asset, m_types, m_movie);
    if (outcome) {
        if (outcome->crash)
            std::abort();
        if (outcome->askCancel && cancel && cancel()) {
            m_status = kPxqAnalyzerStatusCancelled;
            return outcome->record;
        }
        // An outcome with no record and a complete status falls through to the built-in analysis.
        if (outcome->record || outcome->status != kPxqAnalyzerStatusComplete) {
            m_status = outcome->status;
            return outcome->record;
        }
    }

    // The source: the original, else the full-size rendition (which gives a degraded analysis).
    // Its content enters the results through its digest, read (streaming, of any size) for each
    // analysis.
    const PzqPhotoLibrary& library = PzqPhotoLibrary::sharedPhotoLibrary();
    std::optional<std::string> content;
    bool degraded = false;
    // The outer loop ranks the kinds: a rendition is tried only when no original gave a digest.
    // Within a kind, the first readable resource wins.
    for (int wanted :
         {m_movie ? kPzqResourceTypeVideo : kPzqResourceTypePhoto, kPzqResourceTypeFullSizePhoto}) {
        for (const PzqAssetResource& resource : m_asset.resources) {
            if (content || resource.type != wanted || !resource.locallyAvailable)
                continue;
            if (auto read = library.resourceDigest(resource, false)) {
                content = std::move(read.value());
                degraded = wanted == kPzqResourceTypeFullSizePhoto;
            }
        }
    }
    if (!content) {
        m_status = kPxqAnalyzerStatusFailed;
        return std::nullopt;
    }

    Value::Dict results;
    if (m_existing) {
        if (const Value::Dict* earlier = ZentaraAnalysis(*m_existing).results())
            results = *earlier;
    }
    std::int32_t flags = degraded ? ZentaraFlagDegraded : 0;
    Value::Data whole;
    // The digest text is hex, two digits to a byte: "1fa0" becomes 0x1f, 0xa0. Bytes 0 and 1 are
    // used below, hence the check for at least two.
    for (std::size_t i = 0; i + 1 < content->size(); i += 2)
        whole.push_back(static_cast<std::uint8_t>(std::stoi(content->substr(i, 2), nullptr, 16)));
    if (whole.size() < 2) {
        m_status = kPxqAnalyzerStatusFailed;
        return std::nullopt;
    }
    // Earlier results are kept as they are, so a caller wanting one recomputed must leave its key
    // out of the existing record. Cancellation is asked before each new result, never in the
    // middle of one.
    for (const std::string& key : ZentaraResultsKeysForAnalysisTypes(m_types)) {
        if (results.count(key))
            continue;
        if (cancel && cancel()) {
            m_status = kPxqAnalyzerStatusCancelled;
            // A cancelled photo gives up everything, while a movie returns the results so far.
            // That partial record has no types, dates or flags, so the accessors give their
            // defaults for those.
            if (!m_movie)
                return std::nullopt;
            Value::Dict partial{{ZentaraVersionKey, Value(ZentaraVersion)},
                                {ZentaraResultsKey, Value(results)}};
            return partial;
        }
        // Putting the key before the digest gives each kind its own score for the same source;
        // renaming a key therefore changes its scores.
        Value::Data seed(key.begin(), key.end());
        seed.insert(seed.end(), whole.begin(), whole.end());
        const Value::Data digest = sha256(seed);
        // Takes the first eight bytes, most significant first: 00 00 00 00 00 00 01 02 makes 258.
        std::uint64_t score = 0;
        for (int i = 0; i < 8; ++i)
            score = (score << 8) | digest[static_cast<std::size_t>(i)];
        results[key] = Value(Value::Dict{{"score", Value(score)}});
    }
    // One digest bit decides for all requested types together: with whole[1] = 0x0b, faces and
    // movie summary add 0xA; with 0x0a nothing is added.
    for (const TypeFlags& entry : kTypeFlags) {
        if ((m_types & entry.type) && (whole[1] & 1))
            flags |= entry.flags;
    }
    m_status = kPxqAnalyzerStatusComplete;
    Value::Dict record{
        {ZentaraVersionKey, Value(ZentaraVersion)},
        {ZentaraDateModifiedKey, Value(m_asset.modificationDate.value_or(Date{}))},
        {ZentaraDateAnalyzedKey, Value(Clock::now())},
        {ZentaraAnalysisTypesKey, Value(static_cast<unsigned long long>(m_types))},
        {ZentaraFlagsKey, Value(flags)},
        {ZentaraResultsKey, Value(results)},
    };
    // Maps the byte onto 0 to 1, so 51 gives 0.2. Without the quality type the key stays absent
    // and quality() returns ZentaraQualityUnknown.
    if (m_types & ZentaraAnalysisTypeQuality)
        record[ZentaraQualityKey] = Value(whole[0] / 255.0);
    return record;
}

void sharedJPEGDecodeSessionDiscardCachedBuffers() {}

// An analysis already running keeps the copy it took. An empty script brings back the built-in
// analysis.
void PrasselTesting::setScript(Script script) {
    std::lock_guard lock(g_scriptMutex);
    g_script = std::move(script);
}

}  // namespace svx::platform
