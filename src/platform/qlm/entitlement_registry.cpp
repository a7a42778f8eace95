/*
 * Answers which entitlement values and which signing identifier a peer process holds, from
 * property lists in one directory that root must own. Each lookup takes m_mutex and calls
 * refreshLocked, which first asks the inotify and mount watches whether anything moved, then
 * compares a snapshot of file metadata, and parses files again only if that differs. Accepted
 * files become m_entries in file name order, and that order settles conflicts: the first file to
 * give a value wins. Lookups by audit token first turn the token into a peer through
 * LivePeerTable. Methods ending in Locked count on the caller holding the mutex.
 */
#include "platform/qlm_entitlement_registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "platform/format.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/qlm/live_peer_table.h"
#include "platform/qlm_message.h"
#include "platform/qlm_unique_fd.h"
#include "platform/roots.h"

namespace svx::platform::qlm {

namespace {

constexpr const char* kLogCategory = "QLM";
// The limit is 1,048,576 bytes. A file of exactly that size still passes, since readEntry refuses
// only larger ones.
constexpr off_t kMaxRegistryFileSize = 1024 * 1024;

// Mode 0644 owned by uid 0 passes; 0664 fails on the group write bit. loadLocked applies this to
// the directory and readEntry to each file, because write access to either would let another user
// change grants.
bool trustedOwnerAndMode(const struct stat& st) {
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Error refusal(std::string why) {
    return Error::withDescription(kQLMErrorDomain, kQLMErrorInvalidMessage, std::move(why));
}

// A user or group named by number, or by name resolved now; `what` is "user" or "group".
Result<std::uint32_t> principal(const Value& value, const char* what) {
    // Numbers are tried first, so 0 to 4294967294 are taken as they are, with no check that such a
    // user or group exists.
    if (std::optional<std::int64_t> id = value.asInt()) {
        // (uid_t)-1 means "no change" to the kernel's id calls and names nobody.
        if (*id < 0 || *id >= 0xFFFFFFFFll) {
            return refusal(format("\"%s\" %lld is not a valid id", what, static_cast<long long>(*id)));
        }
        return static_cast<std::uint32_t>(*id);
    }
    const std::string* name = value.asString();
    if (name == nullptr || name->empty()) {
        return refusal(format("\"%s\" names no %s", what, what));
    }
    // The _r calls place the strings of the found record in this buffer. A lookup that fails, also
    // for want of room, ends in the same refusal as an unknown name.
    std::vector<char> buffer(16384);
    if (std::string_view(what) == "user") {
        struct passwd entry {};
        struct passwd* found = nullptr;
        if (::getpwnam_r(name->c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr) {
            return static_cast<std::uint32_t>(found->pw_uid);
        }
    } else {
        struct group entry {};
        struct group* found = nullptr;
        if (::getgrnam_r(name->c_str(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
            found != nullptr) {
            return static_cast<std::uint32_t>(found->gr_gid);
        }
    }
    return refusal(format("no %s is named \"%s\"", what, *name));
}

// The checked content of one file. An empty gid or executable means the entry does not restrict
// it; uid has no such state, as readEntry refuses a file whose "user" principal cannot resolve.
struct ParsedEntry {
    uid_t uid = 0;
    std::optional<gid_t> gid;
    std::optional<std::string> executable;
    std::optional<std::string> signingIdentifier;
    Value::Dict entitlements;
};

// One registry file, or why it is refused.
Result<ParsedEntry> readEntry(const std::filesystem::path& path) {
    // O_NOFOLLOW makes a symbolic link fail here, and O_NONBLOCK keeps a FIFO with no writer from
    // blocking the open while the registry mutex is held.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return refusal(format("cannot open: %s", std::strerror(errno)));
    }
    struct stat st {};
    // The checks use the open descriptor, not the path, so they describe the very file that is
    // read below even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return refusal("not a regular file");
    }
    if (!trustedOwnerAndMode(st)) {
        return refusal(
            format("owned by uid %u with mode %o: must be owned by root and not writable by group or others",
                   st.st_uid, st.st_mode & 07777));
    }
    if (st.st_size > kMaxRegistryFileSize) {
        return refusal(format("%lld bytes is larger than allowed", static_cast<long long>(st.st_size)));
    }
    Value::Data bytes(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // Reads exactly the size fstat gave. A file that shrinks meanwhile gives 0 before the buffer
    // is full and is refused; bytes appended meanwhile are left out.
    while (done < bytes.size()) {
        ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return refusal("short read");
        }
        done += static_cast<std::size_t>(n);
    }
    Result<Value> decoded = plist::decode(bytes);
    if (!decoded) {
        return refusal("not a property list: " + decoded.error().localizedDescription());
    }
    if (decoded->asDict() == nullptr) {
        return refusal("not a dictionary");
    }
    ParsedEntry entry;
    Result<std::uint32_t> user = principal((*decoded)["user"], "user");
    if (!user) {
        return user.error();
    }
    entry.uid = *user;
    if (const Value& group = (*decoded)["group"]; !group.isNull()) {
        Result<std::uint32_t> gid = principal(group, "group");
        if (!gid) {
            return gid.error();
        }
        entry.gid = *gid;
    }
    if (const Value& executable = (*decoded)["executable"]; !executable.isNull()) {
        const std::string* path = executable.asString();
        if (path == nullptr || path->empty() || path->front() != '/') {
            return refusal("\"executable\" is not an absolute path");
        }
        // The kernel names executables with symbolic links resolved; so must the registry.
        std::error_code ec;
        // weakly_canonical also accepts a path whose last parts do not exist yet. If it fails, the
        // path is only tidied as text: "/opt/../usr/bin/tool" becomes "/usr/bin/tool". The result
        // is compared byte for byte with the peer's executablePath.
        std::filesystem::path resolved = std::filesystem::weakly_canonical(*path, ec);
        entry.executable = ec ? std::filesystem::path(*path).lexically_normal().native() : resolved.native();
    }
    if (const Value& signing = (*decoded)["signingIdentifier"]; !signing.isNull()) {
        const std::string* identifier = signing.asString();
        if (identifier == nullptr || identifier->empty() ||
            identifier->size() > kMaxSigningIdentifierLength) {
            return refusal("\"signingIdentifier\" is not a string of 1 to 255 bytes");
        }
        // An identifier vouches for one program: an entry of a whole user cannot give one.
        if (!entry.executable) {
            return refusal("\"signingIdentifier\" without \"executable\"");
        }
        entry.signingIdentifier = *identifier;
    }
    const Value::Dict* entitlements = (*decoded)["entitlements"].asDict();
    if (entitlements == nullptr) {
        return refusal("\"entitlements\" is not a dictionary");
    }
    entry.entitlements = *entitlements;
    return entry;
}

// The suffix alone is 6 characters, so "a.plist" is the shortest kind of name that passes. Names
// with a leading dot are passed over, which covers "." and ".." as well as hidden temporary files.
bool isRegistryFileName(const std::string& name) {
    return name.size() > 6 && name.front() != '.' && name.ends_with(".plist");
}

}  // namespace

EntitlementRegistry& EntitlementRegistry::sharedInstance() {
    // Initialising a function static happens once even when several threads call first. The object
    // is never deleted, so code that runs late during exit can still use it.
    static EntitlementRegistry* registry = new EntitlementRegistry(FollowRoots{});  // lives until exit
    return *registry;
}

EntitlementRegistry::EntitlementRegistry(std::filesystem::path directory)
    : m_fixedDirectory(std::move(directory)) {}

EntitlementRegistry::EntitlementRegistry(FollowRoots) {}

// Closes the watch descriptors without taking the mutex, so no other thread may still be inside a
// lookup.
EntitlementRegistry::~EntitlementRegistry() {
    unwatchLocked();
}

// Changes the cached members, so it needs the mutex like the Locked methods. An empty result makes
// refreshLocked drop all entries, which leaves every peer with nothing.
std::optional<std::filesystem::path> EntitlementRegistry::currentDirectory() {
    if (m_fixedDirectory) {
        return m_fixedDirectory;
    }
    // Made again only when the root moves: every lookup asks, and spelling the path costs more
    // than the rest of a lookup that finds nothing changed.
    std::filesystem::path root = Roots::root();
    if (m_directoryRoot && *m_directoryRoot == root) {
        return m_rootDirectory;
    }
    Result<std::filesystem::path> path = Roots::devicePath(kEntitlementRegistryDevicePath);
    // The root is remembered even if devicePath failed, so the failure is kept as an empty
    // m_rootDirectory until the root changes.
    m_directoryRoot = std::move(root);
    m_rootDirectory = path ? std::optional<std::filesystem::path>(*path) : std::nullopt;
    return m_rootDirectory;
}

// Does no reading itself. With m_loaded empty, neither early return in refreshLocked can apply, so
// the next lookup parses every file again.
void EntitlementRegistry::reload() {
    std::lock_guard lock(m_mutex);
    m_loaded.reset();
    m_entries.clear();
    unwatchLocked();
}

// Collects only metadata and opens no registry file. A missing directory gives exists == false; a
// path that is not a directory, or one that cannot be listed, gives exists == true with no files.
EntitlementRegistry::Snapshot EntitlementRegistry::takeSnapshot(const std::filesystem::path& directory) {
    auto stateOf = [](std::string name, const struct stat& st) {
        return FileState{std::move(name), st.st_dev, st.st_ino,  st.st_size,
                         st.st_mode,      st.st_uid, st.st_mtim, st.st_ctim};
    };
    Snapshot snapshot;
    snapshot.directory = directory;
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) {
        return snapshot;
    }
    snapshot.exists = true;
    snapshot.directoryState = stateOf({}, st);
    if (!S_ISDIR(st.st_mode)) {
        return snapshot;
    }
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        return snapshot;
    }
    while (const dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (!isRegistryFileName(name)) {
            continue;
        }
        struct stat file {};
        // Looks at a link itself rather than its target, in line with readEntry, which refuses
        // links.
        if (::fstatat(::dirfd(dir), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0) {
            file = {};  // gone meanwhile: the next look sees the directory changed
        }
        snapshot.files.push_back(stateOf(std::move(name), file));
    }
    ::closedir(dir);
    // readdir promises no order. Sorting makes two snapshots of the same directory compare equal,
    // and it fixes the order in which loadLocked lets the first file win.
    std::sort(snapshot.files.begin(), snapshot.files.end(),
              [](const FileState& a, const FileState& b) { return a.name < b.name; });
    return snapshot;
}

// Returns true only if the loaded entries can be used without looking at the files. A false answer
// costs no more than a new watch and snapshot, so every doubt, errors included, ends in false. A
// directory that was missing at the last load is never reported unchanged here.
bool EntitlementRegistry::unchangedSinceLoadLocked(const std::filesystem::path& directory) {
    if (m_watchFd < 0 || !m_loaded || !m_loaded->exists || m_loaded->directory != directory) {
        return false;
    }
    // With the whole path watched, one poll that does not wait is enough: inotify reports changes
    // to the directory or to the entries leading to it, and the mount table descriptor signals
    // POLLPRI when something is mounted or unmounted, which inotify would not show.
    if (m_wayWatched) {
        pollfd watched[2] = {{m_watchFd, POLLIN, 0}, {m_mountsFd, POLLPRI, 0}};
        const int ready = ::poll(watched, 2, 0);
        if (ready == 0) {
            return true;
        }
        if (ready < 0 || (watched[1].revents & (POLLPRI | POLLERR | POLLNVAL)) != 0 ||
            (watched[0].revents & (POLLERR | POLLNVAL)) != 0) {
            unwatchLocked();
            return false;
        }
        if (!queuedEventsHarmlessLocked()) {
            unwatchLocked();
            return false;
        }
        return true;
    }
    alignas(struct inotify_event) char events[4096];
    // Without watches on the whole path, the descriptor is simply read: EAGAIN means no event is
    // queued, and any event at all counts as a change.
    const ssize_t n = ::read(m_watchFd, events, sizeof events);
    if (n >= 0 || errno != EAGAIN) {
        // Something changed (or the watch is gone): read everything again under a new watch.
        unwatchLocked();
        return false;
    }
    // The watch follows the directory itself: that the path still leads to it, unchanged, the
    // path tells.
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) {
        return false;
    }
    // The device and inode show that the path still names the watched directory; mode, owner and
    // both times show that it was not altered.
    const FileState& was = m_loaded->directoryState;
    return st.st_dev == was.device && st.st_ino == was.inode && st.st_mode == was.mode && st.st_uid == was.owner &&
           st.st_mtim.tv_sec == was.mtime.tv_sec && st.st_mtim.tv_nsec == was.mtime.tv_nsec &&
           st.st_ctim.tv_sec == was.ctime.tv_sec && st.st_ctim.tv_nsec == was.ctime.tv_nsec;
}

// Drains the queue and returns true only if it was emptied and no event touched the way to the
// registry. For a registry at /tmp/reg, a new /tmp/other is harmless, while an event named "reg"
// in the watch of /tmp is not.
bool EntitlementRegistry::queuedEventsHarmlessLocked() {
    // The directories on the way hold other entries too (a busy /tmp): only events of the entry
    // that leads to the registry count. Everything about the registry's own directory does.
    for (int reads = 0; reads < 64; ++reads) {
        alignas(struct inotify_event) char events[4096];
        const ssize_t n = ::read(m_watchFd, events, sizeof events);
        if (n < 0) {
            return errno == EAGAIN;
        }
        if (n == 0) {
            return false;
        }
        // Events vary in length: a fixed header, then event.len bytes of name. With a 16-byte
        // header and a len of 16, the next event starts 32 bytes further on. The header is copied
        // out before its fields are used.
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            inotify_event event;
            std::memcpy(&event, events + at, sizeof event);
            const char* name = events + at + sizeof(inotify_event);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
            if (at > n || event.wd == m_directoryWatch ||
                (event.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_UNMOUNT | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
                return false;
            }
            const int wd = event.wd;
            auto way = std::find_if(m_wayWatches.begin(), m_wayWatches.end(),
                                    [wd](const auto& watch) { return watch.first == wd; });
            // The name is padded with NUL bytes, hence strnlen. An event without a name concerns
            // the watched directory itself and is passed over here; a change of its attributes is
            // also reported, with its name, by the watch on its parent.
            if (way == m_wayWatches.end() || (event.len > 0 && way->second == std::string_view(name, ::strnlen(name, event.len)))) {
                return false;
            }
        }
    }
    return false;  // more than a flood: read everything again rather than keep draining
}

// Closing the inotify descriptor removes all its watches and discards queued events, so the watch
// numbers kept beside it must be forgotten too. May be called when nothing is watched.
void EntitlementRegistry::unwatchLocked() {
    if (m_watchFd >= 0) {
        ::close(m_watchFd);
        m_watchFd = -1;
    }
    if (m_mountsFd >= 0) {
        ::close(m_mountsFd);
        m_mountsFd = -1;
    }
    m_directoryWatch = -1;
    m_wayWatches.clear();
    m_wayWatched = false;
}

// Leaves one of three states: no watch at all, a watch on the directory alone, or one on the whole
// path with m_wayWatched set. unchangedSinceLoadLocked picks its test by these, so a failure here
// makes lookups slower but not wrong.
void EntitlementRegistry::watchLocked(const std::filesystem::path& directory) {
    unwatchLocked();
    m_watchFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_watchFd < 0) {
        return;  // every lookup compares the whole directory instead
    }
    constexpr std::uint32_t kChanges = IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                       IN_MODIFY | IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR |
                                       IN_DONT_FOLLOW;
    m_directoryWatch = ::inotify_add_watch(m_watchFd, directory.c_str(), kChanges);
    if (m_directoryWatch < 0) {
        unwatchLocked();
        return;
    }
    // The mount table first, then the way from the directory up: a change from here on is seen.
    m_mountsFd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (m_mountsFd < 0 || !directory.is_absolute()) {
        return;
    }
    // Unlike kChanges, this leaves out IN_MODIFY and IN_CLOSE_WRITE: writing to files beside the
    // path cannot change where the path leads.
    constexpr std::uint32_t kWayChanges = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                          IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;
    std::filesystem::path below = directory.lexically_normal();
    // A path with a trailing slash has an empty last part, which would be stored as the name to
    // look for. "/a/b/" becomes "/a/b" here.
    if (!below.has_filename()) {
        below = below.parent_path();
    }
    // For /var/lib/reg this watches /var/lib for "reg", /var for "lib" and / for "var", then
    // stops, as / has no relative part.
    while (below.has_relative_path()) {
        const std::filesystem::path way = below.parent_path();
        // A link on the way is no directory to watch (IN_ONLYDIR with IN_DONT_FOLLOW): the lstat
        // then tells, as it does without these watches.
        const int watch = ::inotify_add_watch(m_watchFd, way.c_str(), kWayChanges);
        if (watch < 0) {
            m_wayWatches.clear();
            return;
        }
        m_wayWatches.emplace_back(watch, below.filename().native());
        below = way;
    }
    // Set only once every step up to the root is watched; with a gap, a quiet queue would not
    // prove that the path still leads to the same directory.
    m_wayWatched = true;
}

// Brings m_entries up to date; both lookup methods call it before they read them. It has three
// outcomes: the watches report no change, the metadata turns out equal, or the files are parsed
// again.
void EntitlementRegistry::refreshLocked() {
    std::optional<std::filesystem::path> directory = currentDirectory();
    if (!directory) {
        m_entries.clear();
        m_loaded.reset();
        return;
    }
    if (unchangedSinceLoadLocked(*directory)) {
        return;
    }
    // Watched before it is looked at: a change made from here on is an event for the next lookup.
    watchLocked(*directory);
    Snapshot now = takeSnapshot(*directory);
    // Reached after an event that altered nothing that counts, or when watching is not possible.
    // The entries stay, and the new watch serves the next lookup.
    if (m_loaded && *m_loaded == now) {
        return;
    }
    // Taken before the files are read: a change made while they are read is seen next time.
    m_loaded = std::move(now);
    loadLocked(*directory);
}

// Rebuilds m_entries from the names in m_loaded, which refreshLocked must therefore set first. The
// old entries go before any check, so a refused directory leaves no grants behind. A refused file
// is logged and skipped while the others still count.
void EntitlementRegistry::loadLocked(const std::filesystem::path& directory) {
    m_entries.clear();
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) {
        return;  // no registry: nobody holds anything
    }
    if (!S_ISDIR(st.st_mode) || !trustedOwnerAndMode(st)) {
        SVX_LOG_ERROR(
            kLogCategory,
            "Ignoring entitlement registry %s: not a directory owned by root and closed to group and others",
            directory.native());
        return;
    }
    // Several programs of one user each ship their own file: together they are that user's grant.
    // Where two give one name different values, the file whose name sorts first keeps its value,
    // as it does for a peer that several entries match.
    auto mergeInto = [](Entry& into, const std::string& file, const ParsedEntry& later) {
        for (const auto& [name, value] : later.entitlements) {
            // emplace leaves an existing value alone. If a.plist gives a name true and b.plist
            // gives it false, true stays and the difference is logged.
            auto [held, added] = into.entitlements.emplace(name, value);
            if (!added && !(held->second == value)) {
                SVX_LOG_ERROR(
                    kLogCategory,
                    "Entitlement %s of entitlement file %s differs from the one of %s, which is kept", name,
                    file, into.file);
            }
        }
        if (later.signingIdentifier && into.signingIdentifier != later.signingIdentifier) {
            if (into.signingIdentifier) {
                SVX_LOG_ERROR(
                    kLogCategory,
                    "Signing identifier of entitlement file %s differs from the one of %s, which is kept",
                    file, into.file);
            } else {
                into.signingIdentifier = later.signingIdentifier;
            }
        }
        SVX_LOG_DEFAULT(kLogCategory, "Entitlement file %s adds to %s: the same user, group and executable",
                        file, into.file);
    };
    for (const FileState& state : m_loaded->files) {
        std::filesystem::path file = directory / state.name;
        Result<ParsedEntry> parsed = readEntry(file);
        if (!parsed) {
            SVX_LOG_ERROR(kLogCategory, "Ignoring entitlement file %s: %s", file.native(),
                          parsed.error().localizedDescription());
            continue;
        }
        // An absent group or executable equals only another absent one. An entry for user 1000
        // alone and one for user 1000 with a group stay separate here, and matchLocked joins their
        // values for a peer that fits both.
        auto same = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) {
            return e.uid == parsed->uid && e.gid == parsed->gid && e.executable == parsed->executable;
        });
        if (same != m_entries.end()) {
            mergeInto(*same, state.name, *parsed);
            continue;
        }
        m_entries.push_back(Entry{state.name, parsed->uid, parsed->gid, std::move(parsed->executable),
                                  std::move(parsed->signingIdentifier), std::move(parsed->entitlements)});
    }
}

// Gives the union of all entries that fit the peer. The uid must be equal, while group and
// executable are compared only if the entry names them, so a program gets the values for its user
// as a whole as well as its own.
Value::Dict EntitlementRegistry::matchLocked(const PeerIdentity& peer) const {
    Value::Dict values;
    if (!peer.established) {
        return values;  // who this is cannot be told: nothing
    }
    for (const Entry& entry : m_entries) {
        if (entry.uid != peer.uid || (entry.gid && *entry.gid != peer.gid) ||
            (entry.executable && *entry.executable != peer.executablePath)) {
            continue;
        }
        for (const auto& [name, value] : entry.entitlements) {
            values.emplace(name, value);  // an earlier file keeps its value
        }
    }
    return values;
}

// Returns the identifier of the first fitting entry in file name order. Unlike matchLocked, it
// insists on a named executable, since an identifier stands for one program and not for a user.
std::optional<std::string> EntitlementRegistry::signingIdentifierForPeer(const PeerIdentity& peer) {
    std::lock_guard lock(m_mutex);
    refreshLocked();
    if (!peer.established) {
        return std::nullopt;
    }
    for (const Entry& entry : m_entries) {
        if (entry.signingIdentifier && entry.uid == peer.uid && (!entry.gid || *entry.gid == peer.gid) &&
            entry.executable && *entry.executable == peer.executablePath) {
            return entry.signingIdentifier;
        }
    }
    return std::nullopt;
}

Value::Dict EntitlementRegistry::entitlementsForPeer(const PeerIdentity& peer) {
    std::lock_guard lock(m_mutex);
    refreshLocked();
    return matchLocked(peer);
}

// Names the peer does not hold are absent from the result rather than null, and a repeated name
// gives one value. An unknown token gives an empty dictionary.
Value::Dict EntitlementRegistry::copyValuesForEntitlements(const AuditToken& token,
                                                           const std::vector<std::string>& names) {
    // Done before entitlementsForPeer takes the mutex, so the registry lock is not held during the
    // peer table's lookup.
    std::optional<PeerIdentity> peer = LivePeerTable::shared().peerFor(token);
    Value::Dict values;
    if (!peer) {
        return values;
    }
    Value::Dict held = entitlementsForPeer(*peer);
    for (const std::string& name : names) {
        if (auto found = held.find(name); found != held.end()) {
            values.insert_or_assign(name, found->second);
        }
    }
    return values;
}

// The caller's PeerIdentity is not taken at its word: the live table must know its token and agree
// on executable, uid and gid. If the live entry now shows another executable, the answer is a null
// Value, the same as for an entitlement that is not held.
Value EntitlementRegistry::copyValueForEntitlement(const PeerIdentity& peer, std::string_view name) {
    std::optional<PeerIdentity> live = LivePeerTable::shared().peerFor(peer.token);
    if (!peer.established || !live || !live->established || live->executablePath != peer.executablePath ||
        live->uid != peer.uid || live->gid != peer.gid) {
        return Value();
    }
    Value::Dict values = copyValuesForEntitlements(peer.token, {std::string(name)});
    auto it = values.find(name);
    return it == values.end() ? Value() : it->second;
}

}  // namespace svx::platform::qlm
