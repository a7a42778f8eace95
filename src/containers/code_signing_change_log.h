// The code-signing map's change log: the changes made since the map file was last written whole,
// beside it in the daemon's library directory. A change is one record appended and synced before
// it is acknowledged, so a change costs the bytes of the entries it changes, not the whole map;
// the map is written whole again (and the log emptied) only when the log has grown past the map.
//
// A record is its payload's length and CRC-32 (each 4 bytes, little-endian) and the payload, a
// binary property list {"Set": {identifier: stored entry}, "Remove": [identifier]}. A crash during
// an append leaves at most the last record torn: its length runs past the end or its checksum does
// not match, and it and anything after it are dropped (nothing of it was acknowledged). Replaying
// the log on the map it was written against, or on a map written whole from it, gives the same map.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/qlm_unique_fd.h"
#include "platform/value.h"

namespace svx::containers {

inline constexpr const char* kKqmCodeSigningChangeLogFileName = "kqm_code_signing_info.changes";

class KqmCodeSigningChangeLog {
  public:
    struct Change {
        // Stored entries by identifier.
        platform::Value::Dict set;
        std::vector<std::string> removed;
    };
    // The records of a log's bytes, in order, up to the first that is torn or unreadable, and the
    // length of that valid part.
    struct Contents {
        std::vector<Change> changes;
        std::size_t validLength = 0;
    };

    // The log file `name` in the directory `directory` (the map's).
    explicit KqmCodeSigningChangeLog(std::filesystem::path directory,
                                     std::string name = kKqmCodeSigningChangeLogFileName);

    static Contents parse(std::span<const std::uint8_t> bytes);
    static platform::Value::Data record(const Change& change);

    // Reads the log as it is stored (none: no records) and makes the next append start where its
    // valid part ends. Files larger than `maxSize` are an error.
    platform::Result<Contents> read(std::size_t maxSize);
    // Appends one record and syncs it; on failure the log is left as it was before.
    platform::Result<void> append(std::span<const std::uint8_t> record);
    // Empties the log (synced): the map file now holds every change.
    platform::Result<void> clear();
    // The bytes of valid records in the log.
    std::size_t size() const { return m_size; }
    std::filesystem::path url() const { return m_directory / m_name; }

  private:
    platform::Result<void> open();

    std::filesystem::path m_directory;
    std::string m_name;
    platform::qlm::UniqueFd m_fd;
    std::size_t m_size = 0;
};

}  // namespace svx::containers
