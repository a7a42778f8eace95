/*
 * Gives the kill-round tests a replayable seed and a check of the databases under a device's root:
 * files are picked by their leading bytes, each is opened read-only and checked by SQLite, and an
 * empty string means none failed.
 */
#include "kill_rounds.h"

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <random>

namespace svx::testing {

std::uint32_t seedOfRun() {
    // An unset or empty variable means a random seed; text that is no number parses as 0.
    if (const char* text = std::getenv("SVX_TWO_DEVICES_SEED"); text && *text)
        return static_cast<std::uint32_t>(std::strtoul(text, nullptr, 10));
    return std::random_device{}();
}

std::vector<std::filesystem::path> storeFiles(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file())
            continue;
        // Zeroed, so a file shorter than the signature, an empty one included, fails the
        // comparison and is skipped.
        char header[16] = {};
        std::ifstream(entry.path(), std::ios::binary).read(header, sizeof header);
        if (std::string(header, 15) == "SQLite format 3")
            files.push_back(entry.path());
    }
    return files;
}

std::string damagedStores(const std::filesystem::path& root) {
    std::string damaged;
    for (const auto& path : storeFiles(root)) {
        sqlite3* db = nullptr;
        std::string result = "cannot open";
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            result = "no answer";
            // The running daemon may be writing; a reader waits for it (bounded).
            sqlite3_busy_timeout(db, 10'000);
            if (sqlite3_exec(
                    db, "PRAGMA integrity_check",
                    [](void* out, int, char** values, char**) {
                        *static_cast<std::string*>(out) = values[0] ? values[0] : "";
                        // Zero lets the query go on; with several rows of problems, each
                        // overwrites the last, so one is reported.
                        return 0;
                    },
                    &result, nullptr) != SQLITE_OK)
                result = sqlite3_errmsg(db);
        }
        // A failed open can still leave a handle to release; closing null does nothing.
        sqlite3_close(db);
        if (result != "ok")
            damaged += path.string() + ": " + result + "\n";
    }
    return damaged;
}

}  // namespace svx::testing
