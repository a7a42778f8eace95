// Feeds hostile bytes to the analysis record reader: as a client's record (a property list that is
// stored for an asset and read back), or as a stored result's blob (written into a row and read
// back). The first byte picks which. Neither may crash; a record that reads back has only the
// known result keys, and a blob that reads back is a property list; a blob that does not costs its
// own record only: another asset's record stays as it was stored.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "media_analysis/data_collection.h"
#include "media_analysis/database_writer.h"
#include "platform/photo_library.h"
#include "platform/plist.h"
#include "platform/prassel.h"

namespace {

using svx::platform::Value;

void fail(const char* what) {
    std::fprintf(stderr, "analysis_record_fuzz: %s\n", what);
    std::abort();
}

svx::media_analysis::PxqDatabaseWriter& writer() {
    static svx::media_analysis::PxqDataCollection collection;
    static svx::media_analysis::PxqDatabaseWriter* instance = [] {
        const std::filesystem::path root =
            std::filesystem::temp_directory_path() / ("analysis_record_fuzz." + std::to_string(::getpid()));
        std::filesystem::create_directories(root);
        ::setenv("SORVEX_ROOT", root.c_str(), 1);
        return new svx::media_analysis::PxqDatabaseWriter(collection);
    }();
    return *instance;
}

// The fuzzed asset's result rows take the blob.
void writeBlob(std::span<const std::uint8_t> blob) {
    sqlite3* database = nullptr;
    if (sqlite3_open(svx::platform::ZentaraDatabaseFilepath().c_str(), &database) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(database,
                               "UPDATE Results SET results=(?) WHERE assetId=(SELECT id FROM Assets WHERE "
                               "localIdentifier='fuzzed');",
                               -1, &statement, nullptr) == SQLITE_OK) {
            sqlite3_bind_blob(statement, 1, blob.data(), static_cast<int>(blob.size()), SQLITE_STATIC);
            sqlite3_step(statement);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(database);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    auto& database = writer();
    svx::platform::PzqAsset asset;
    asset.localIdentifier = "fuzzed";
    svx::platform::PzqAsset bystander;
    bystander.localIdentifier = "bystander";
    (void)database.deleteAll();
    const Value::Dict bystanderResults{{"QualityResults", Value(7)}};
    if (database.storeAnalysisForAsset(bystander, {{svx::platform::ZentaraResultsKey, Value(bystanderResults)}}) != 0)
        return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const bool blob = data[0] & 1;
    if (blob) {
        const Value::Dict record{
            {svx::platform::ZentaraResultsKey, Value(Value::Dict{{"QualityResults", Value(1)}})}};
        if (database.storeAnalysisForAsset(asset, record) != 0)
            return 0;
        writeBlob(rest);
    } else {
        auto decoded = svx::platform::plist::decode(rest);
        if (!decoded || !decoded.value().asDict())
            return 0;
        (void)database.storeAnalysisForAsset(asset, *decoded.value().asDict());
    }
    std::optional<Value::Dict> read;
    const svx::media_analysis::PxqStatus status = database.analysisForAsset(asset.localIdentifier, read);
    if (blob && status != 0 && status != svx::media_analysis::kPxqUnreadableData)
        fail("a blob failed otherwise than as unreadable data");
    if (status != 0 && read)
        fail("a failed read handed out a record");
    std::optional<Value::Dict> kept;
    if (database.analysisForAsset(bystander.localIdentifier, kept) != 0 || !kept)
        fail("another asset's record did not survive");
    const Value::Dict* keptResults = svx::platform::ZentaraAnalysis(*kept).results();
    if (!keptResults || Value(*keptResults) != Value(bystanderResults))
        fail("another asset's results changed");
    if (!read)
        return 0;
    if (const Value::Dict* results = svx::platform::ZentaraAnalysis(*read).results()) {
        for (const auto& [key, value] : *results) {
            if (svx::platform::ZentaraResultsKeyToType(key) == 0)
                fail("an unknown result key read back");
            if (!svx::platform::plist::encodeBinary(value))
                fail("a result that is no property list");
        }
    }
    return 0;
}
