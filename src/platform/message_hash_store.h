// The hashes of protected payloads already received, for duplicate detection: a SQLite file under
// the root ("/var/mobile/Library/Sorvex/MessageHashes.db" on the device's paths). A hash is kept
// for kRetentionSeconds after its creation date (renewed by updateCreationDateForHash); older ones
// no longer count and are removed whenever a hash is added. Dates are whole seconds since
// 2001-01-01 on the wall clock (the manual clock in tests).
//
// A file that SQLite cannot read as our store is moved aside to "<file>-unreadable" and a new one
// made. When the store cannot be used at all, it logs and answers that it holds nothing, so that
// messages still arrive. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "platform/value.h"

struct sqlite3;

namespace svx::platform {

class SVXMessageHashStore {
  public:
    static constexpr std::int64_t kRetentionSeconds = 30 * 24 * 60 * 60;
    static constexpr const char* kDevicePath = "/var/mobile/Library/Sorvex/MessageHashes.db";

    // The daemon's store at kDevicePath under the current root (one store per root, kept for the
    // life of the process).
    static SVXMessageHashStore& sharedInstance();

    explicit SVXMessageHashStore(std::filesystem::path file);
    ~SVXMessageHashStore();
    SVXMessageHashStore(const SVXMessageHashStore&) = delete;
    SVXMessageHashStore& operator=(const SVXMessageHashStore&) = delete;

    // Whether the hash was added within the retention.
    bool containsMessageHash(const Value::Data& hash);
    // Adds the hash with the creation date now (renewing it when present); prunes expired ones.
    void addMessageHash(const Value::Data& hash);
    // Sets the hash's creation date to now; a hash not in the store is left out.
    void updateCreationDateForHash(const Value::Data& hash);

    const std::filesystem::path& path() const { return m_path; }

  private:
    bool open();
    void closeDatabase();

    std::filesystem::path m_path;
    std::mutex m_lock;
    sqlite3* m_db = nullptr;
};

}  // namespace svx::platform
