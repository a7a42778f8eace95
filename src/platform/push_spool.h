// A durable spool for incoming pushes. The push connection acknowledges a QoS-1 message as soon as
// its message callback returns, so the callback takes the push into this spool (synced) first; the
// daemon's intake releases the entry once it has stored or processed the message. Entries an
// earlier run left behind (it was killed mid-work) are replayed at start, in order. A copy the
// broker sends again because the acknowledgement never left is recognised by its digest, from
// this run or the last, and is not handed on twice.
//
// On disk, in one private directory:
//   <sequence, 20 decimal digits>.push   a pending entry:
//       0  8   magic "svxpush1"
//       8  8   sequence, big-endian (the same as the name's)
//       16 32  SHA-256 of the bytes from offset 48 to the end
//       48 4   topic length, big-endian
//       52 4   payload length, big-endian
//       56     topic, then payload; the file ends right after the payload
//   <sequence>.done   a released entry: the first 48 bytes of its .push (renamed, then truncated),
//       kept so that the digest is still remembered after a restart; only the newest
//       kRememberedDigests of them stay.
//   .tmp-<sequence>   an entry being written; one a dead run left was never taken and is removed.
//   unreadable/       what open() could not read as one of the above, moved aside, never deleted.
// The digest doubles as the entry's checksum: a truncated or damaged file fails it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/qlm_unique_fd.h"
#include "platform/value.h"

namespace svx::platform {

class PushSpool {
  public:
    // How many digests of taken entries are remembered, across one restart, to know a copy sent again.
    static constexpr std::size_t kRememberedDigests = 1024;
    // Largest entry read back at start; a larger file is moved aside. take() refuses a push that
    // would make a larger entry, since it could not be read back.
    static constexpr std::size_t kMaxEntrySize = 2 * 1024 * 1024;

    struct Entry {
        std::uint64_t sequence = 0;
        std::string topic;
        Value::Data payload;
    };
    enum class Outcome { Taken, Duplicate, Failed };
    struct Take {
        Outcome outcome = Outcome::Failed;
        std::uint64_t sequence = 0;
    };

    // Opens the spool in `directory`, made with mode 0700 whatever the umask. An existing directory
    // of another owner, something that is not a directory, or a spool already open on it (in this
    // process or another) is an error. Reads what an earlier run left: the pending entries and the
    // remembered digests. Unreadable entries are moved aside into "<directory>/unreadable/" with a
    // log line each; the rest stay pending.
    static Result<std::unique_ptr<PushSpool>> open(std::filesystem::path directory);
    // For tests: a spool that remembers `rememberedDigests` released digests instead of
    // kRememberedDigests (reopen it the same way).
    static Result<std::unique_ptr<PushSpool>> openForTesting(std::filesystem::path directory,
                                                             std::size_t rememberedDigests);
    ~PushSpool();
    PushSpool(const PushSpool&) = delete;
    PushSpool& operator=(const PushSpool&) = delete;

    // Makes (topic, payload) durable (temporary file of mode 0600, synced, renamed into place,
    // directory synced) before it returns Taken with a new sequence number, greater than every
    // sequence the spool has had, across restarts. Duplicate, with nothing written, when an entry
    // with the same topic and payload is pending or among the remembered released ones. Failed
    // (logged with the reason, nothing left behind) when it could not be written. Thread-safe.
    Take take(std::string_view topic, std::span<const std::uint8_t> payload);

    // The entry was handled: its file is removed and its digest stays remembered (the newest
    // kRememberedDigests by sequence, across a restart too). Not synced: a killed process keeps the
    // release, a crash of the system may bring the entry back once. Releasing an unknown or already
    // released sequence does nothing. Thread-safe; may run on another thread than take().
    void release(std::uint64_t sequence);

    // The pending entry `sequence`, read back from its file (checked as open() checks it); none
    // when it is not pending or its file no longer reads as it was written. Thread-safe.
    std::optional<Entry> pendingEntry(std::uint64_t sequence) const;

    // The entries that were pending when open() ran, oldest sequence first. Until released they
    // count as pending, so a copy of one that arrives now is a Duplicate.
    std::vector<Entry> pendingAtOpen() const;

  private:
    using Digest = std::array<std::uint8_t, 32>;

    PushSpool(std::filesystem::path directory, qlm::UniqueFd directoryFd, std::size_t rememberedDigests);
    static Result<std::unique_ptr<PushSpool>> openWith(std::filesystem::path directory,
                                                       std::size_t rememberedDigests);
    // Reads the directory: pending entries, tombstones, stale temporaries, anything else.
    void load();
    void moveAside(const std::string& name, const std::string& reason);
    Result<void> writeEntry(std::uint64_t sequence, std::span<const std::uint8_t> image);
    void forgetBeyondLimitLocked(std::vector<std::uint64_t>& forgotten);
    void removeTombstones(const std::vector<std::uint64_t>& sequences);

    const std::filesystem::path m_directory;
    const qlm::UniqueFd m_directoryFd;  // holds the spool's lock; every file is reached through it
    const std::size_t m_rememberedDigests;
    std::vector<Entry> m_pendingAtOpen;

    std::mutex m_takeLock;  // one take() at a time, from the duplicate check to the rename
    mutable std::mutex m_lock;
    std::uint64_t m_nextSequence = 1;
    std::map<std::uint64_t, Digest> m_pending;
    std::map<std::uint64_t, Digest> m_released;  // the remembered tombstones
    std::map<Digest, std::size_t> m_known;       // digests of both, counted
};

}  // namespace svx::platform
