// Which process may do what: entitlements read from a root-owned registry whose entries are bound
// to what the kernel vouches for about a peer.
//
// The device's registry directory is /etc/sorvex/entitlements (under the root, see Roots). Each
// "*.plist" file in it (XML or binary) is one entry:
//     {"user": "name" or uid,                  the user the entitled program runs as (required)
//      "group": "name" or gid,                 optional: the group it runs as
//      "executable": "/absolute/path",         optional: the program itself
//      "signingIdentifier": "com.example.app", optional, only with "executable": the program's
//                                              code-signing identifier (1 to 255 bytes)
//      "entitlements": {name: value, ...}}
// A peer holds an entry's entitlements when the credentials the kernel recorded at connect
// (SO_PEERCRED: effective uid and gid) are the entry's user and group, and, if the entry names an
// executable, the peer's identity was established and its executable is that one (see
// PeerIdentity). A peer matched by several entries holds the union; for a name that more than one
// gives, the file whose name sorts first wins. Names of users and groups are resolved when the
// file is read.
//
// Files for the same user, group and executable (each program of a user ships its own) are one
// entry: the union of their entitlements; where they give one name different values, the file
// whose name sorts first keeps its value, and the conflict is logged.
//
// A file (or the directory) that is not owned by root or is writable by group or others is
// ignored with a log line, as are malformed files. Lookups check the directory and every file again (inode,
// size, modification and change times, the set of files): a change is read at the next lookup, so a revoked
// or loosened file stops granting at once. What was read stays valid while an inotify watch on the
// directory, set before the files are read, has recorded no event since and the directory's path
// still leads to the same, unchanged directory. That the path does, the watches on every directory on
// the way (an entry of the way created, removed, moved or changed there is an event) and a poll of the
// mount table (a mount over the way) tell: a lookup then costs one poll. Where the way cannot be
// watched (a link on it, no /proc, no watch left), an lstat of the directory tells instead. The
// kernel queues an event before the call that made the change returns, so no lookup after a change
// can miss it.
//
// Tokens: every connection enters its peer's audit token in a process-wide table of live peers
// (token -> identity read from the kernel at connect or accept time) and removes it when it
// closes. A lookup by token answers only for tokens in that table, so a token that was never seen
// on a connection, or whose connections are all closed, holds nothing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/qlm_peer_identity.h"
#include "platform/value.h"

namespace svx::platform::qlm {

inline constexpr const char* kEntitlementRegistryDevicePath = "/etc/sorvex/entitlements";
inline constexpr std::size_t kMaxSigningIdentifierLength = 255;

class EntitlementRegistry {
  public:
    // The device's registry. It follows the current root (a test root included).
    static EntitlementRegistry& sharedInstance();
    // A registry of one directory.
    explicit EntitlementRegistry(std::filesystem::path directory);
    ~EntitlementRegistry();

    EntitlementRegistry(const EntitlementRegistry&) = delete;
    EntitlementRegistry& operator=(const EntitlementRegistry&) = delete;

    // The values of those of `names` that the token's process holds; absent ones are omitted.
    // Empty for a token not on a live connection.
    Value::Dict copyValuesForEntitlements(const AuditToken& token, const std::vector<std::string>& names);
    // The value of one entitlement for a connection's peer, or null. The peer must still be on a
    // live connection with that identity.
    Value copyValueForEntitlement(const PeerIdentity& peer, std::string_view name);
    // Every entitlement of a peer, without the live-peer check (for diagnostics, tools and the
    // listeners' admission).
    Value::Dict entitlementsForPeer(const PeerIdentity& peer);

    // The code-signing identifier of the peer's program: the "signingIdentifier" of the first entry,
    // in file name order, that matches the peer and names its executable. None for a peer whose
    // identity was not established or that no such entry matches.
    std::optional<std::string> signingIdentifierForPeer(const PeerIdentity& peer);

    // Forgets what was read; the next lookup reads the directory again.
    void reload();

  private:
    struct FollowRoots {};
    explicit EntitlementRegistry(FollowRoots);

    struct Entry {
        std::string file;
        uid_t uid = 0;
        std::optional<gid_t> gid;
        std::optional<std::string> executable;
        std::optional<std::string> signingIdentifier;
        Value::Dict entitlements;
    };
    // What a lookup compares to decide whether to read again.
    struct FileState {
        std::string name;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        mode_t mode = 0;
        uid_t owner = 0;
        struct timespec mtime {};
        struct timespec ctime {};
        friend bool operator==(const FileState& a, const FileState& b) {
            return a.name == b.name && a.device == b.device && a.inode == b.inode && a.size == b.size &&
                   a.mode == b.mode && a.owner == b.owner && a.mtime.tv_sec == b.mtime.tv_sec &&
                   a.mtime.tv_nsec == b.mtime.tv_nsec && a.ctime.tv_sec == b.ctime.tv_sec &&
                   a.ctime.tv_nsec == b.ctime.tv_nsec;
        }
    };
    struct Snapshot {
        std::filesystem::path directory;
        bool exists = false;
        FileState directoryState;
        std::vector<FileState> files;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    std::optional<std::filesystem::path> currentDirectory();
    static Snapshot takeSnapshot(const std::filesystem::path& directory);
    void refreshLocked();
    void loadLocked(const std::filesystem::path& directory);
    Value::Dict matchLocked(const PeerIdentity& peer) const;

    // Whether what was read of `directory` is still what it holds (see above).
    bool unchangedSinceLoadLocked(const std::filesystem::path& directory);
    void watchLocked(const std::filesystem::path& directory);

    std::mutex m_mutex;
    std::optional<std::filesystem::path> m_fixedDirectory;  // none: follow Roots
    // The device's directory under the root it was last spelled for.
    std::optional<std::filesystem::path> m_directoryRoot;
    std::optional<std::filesystem::path> m_rootDirectory;
    // Drops the watches (the next lookup reads everything again).
    void unwatchLocked();
    // Whether the events queued on the watch leave what was read valid.
    bool queuedEventsHarmlessLocked();

    // The inotify descriptor watching m_loaded's directory; invalid when there is none to watch.
    int m_watchFd = -1;
    int m_directoryWatch = -1;
    // Each directory on the way to it, and the name in it that leads there: when all are watched,
    // and the mount table is watched too, no lookup needs to look at the path itself.
    std::vector<std::pair<int, std::string>> m_wayWatches;
    int m_mountsFd = -1;  // /proc/self/mountinfo, whose poll says the mount table changed
    bool m_wayWatched = false;
    std::optional<Snapshot> m_loaded;
    std::vector<Entry> m_entries;  // in file name order
};

}  // namespace svx::platform::qlm
