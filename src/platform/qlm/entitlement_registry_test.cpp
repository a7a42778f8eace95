/*
 * Exercises EntitlementRegistry against real entry files in a directory below a per-test root,
 * with the test process itself as the peer whose entitlements are looked up. Lookups go through
 * the audit token of a connection from livePair, or through a PeerIdentity handed over directly.
 * Several tests keep one registry and change the files or directories between two lookups, so that
 * a stale cached answer shows as a wrong dictionary. Refused files are also checked by their log
 * text, for which a CapturedLog has to exist before the lookup that writes the line.
 */
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/plist.h"
#include "platform/qlm.h"
#include "platform/queue.h"
#include "platform/scoped_test_root.h"

namespace svx::platform::qlm {
namespace {

namespace fs = std::filesystem;

// Gives a test its own root and an empty registry directory in the state the registry accepts:
// owned by root, mode 0755. Entries are then put there with writeEntry, or with writeFile where
// the contents have to be malformed.
class QlmEntitlementRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp and keeps the test body from running. Files made here
        // belong to the effective user, so without root no entry could be granted and the positive
        // cases would fail.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the registry trusts only files owned by root";
        }
        fs::create_directories(directory);
        // The mode given at creation is subject to the umask, so it is set explicitly; a directory
        // writable by its group would be refused with everything in it.
        fs::permissions(directory, fs::perms(0755));
    }

    // An entry for this process's user, with the given executable (none when empty).
    static Value entry(const std::string& executable, Value::Dict entitlements, Value::Dict extra = {}) {
        Value::Dict file = {{"user", Value(static_cast<std::int64_t>(::geteuid()))},
                            {"entitlements", Value(std::move(entitlements))}};
        // Leaving the key out, rather than storing an empty string, makes an entry that matches
        // the user whatever program is running.
        if (!executable.empty()) {
            file.insert_or_assign("executable", Value(executable));
        }
        // Applied last and with insert_or_assign, so `extra` can replace a default as well as add
        // to it: {"user": "root"} turns the numeric user into a name, {"group": n} adds a
        // condition.
        for (auto& [key, value] : extra) {
            file.insert_or_assign(key, value);
        }
        return Value(std::move(file));
    }

    // The suffix of `name` matters: the tests use .plist for entries, and .data for files that lie
    // in the same directory without being read as entries.
    void writeFile(const std::string& name, const std::string& contents, mode_t mode = 0644) {
        fs::path path = directory / name;
        // The stream is a temporary, closed and flushed at the end of this statement, so the
        // contents are complete before the mode is set and before a lookup. Opening an existing
        // file truncates it in place and keeps its inode, which the rewrite test relies on.
        std::ofstream(path) << contents;
        ::chmod(path.c_str(), mode);
    }
    void writeEntry(const std::string& name, const Value& value, mode_t mode = 0644) {
        writeFile(name, plist::encodeXML(value).value(), mode);
    }

    // A live connection whose peer is this process.
    std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> livePair() {
        // The caller has to hold on to the result: once both ends are gone, the token of this
        // process no longer yields entitlements.
        auto pair = Connection::createPair(*queue, *queue);
        EXPECT_TRUE(pair);
        return *pair;
    }

    // Must stay declared before `directory`, whose initialiser calls root.path(); members are
    // initialised in order of declaration.
    ScopedTestRoot root;
    ManualDispatcher dispatcher;
    std::shared_ptr<Queue> queue = Queue::createSerial("qlm.entitlements");
    fs::path directory = root.path() / "etc/sorvex/entitlements";
    // The path of the running test binary, which an entry's "executable" must name in order to
    // match this process.
    std::string self = fs::read_symlink("/proc/self/exe").native();
};

// Puts one file at a time before a fresh registry. A case ends in one of three ways: granted,
// quietly not matching (another user, group or executable), or refused with a log line. `logged`
// tells the last two apart: null demands that nothing was ignored, a string demands that this text
// was logged exactly once.
TEST_F(QlmEntitlementRegistryTest, EntriesBindUserGroupAndExecutableAndUntrustedOrMalformedFilesAreIgnored) {
    struct Case {
        const char* name;
        std::string contents;  // empty: a symbolic link to a good file
        bool granted;
        const char* logged = nullptr;  // what the refusal of the file says, if it is refused
        // Applies to a file written from `contents`; the symbolic link case does not use it.
        mode_t mode = 0644;
        mode_t directoryMode = 0755;
    };
    const Value::Dict a = {{"com.orvale.svx.a", Value(true)}};
    auto xml = [](const Value& v) { return plist::encodeXML(v).value(); };
    const auto me = static_cast<std::int64_t>(::geteuid());
    const auto myGroup = static_cast<std::int64_t>(::getegid());
    std::string good = xml(entry(self, a));
    // Ids are derived from the running process so that they surely differ from it. With uid 0,
    // "another user" names 1, a valid id that fails to match and logs nothing, while -1 is no id
    // and has the file refused.
    Case cases[] = {
        {"user and executable", good, true},
        {"user alone", xml(entry("", a)), true},
        {"user by name", xml(entry(self, a, {{"user", Value("root")}})), me == 0},
        {"user and group", xml(entry(self, a, {{"group", Value(myGroup)}})), true},
        {"another user", xml(entry(self, a, {{"user", Value(me + 1)}})), false},
        {"another group", xml(entry(self, a, {{"group", Value(myGroup + 1)}})), false},
        {"another executable", xml(entry("/usr/bin/true", a)), false},
        {"no user", xml(Value(Value::Dict{{"executable", Value(self)}, {"entitlements", Value(a)}})), false,
         "\"user\" names no user"},
        {"unknown user name", xml(entry(self, a, {{"user", Value("no-such-user-svx")}})), false,
         "no user is named \"no-such-user-svx\""},
        {"unknown group name", xml(entry(self, a, {{"group", Value("no-such-group-svx")}})), false,
         "no group is named \"no-such-group-svx\""},
        {"uid out of range", xml(entry(self, a, {{"user", Value(std::int64_t{-1})}})), false,
         "\"user\" -1 is not a valid id"},
        {"group-writable", good, false, "must be owned by root and not writable by group or others", 0664},
        {"writable by others", good, false, "must be owned by root and not writable by group or others",
         0646},
        {"group-writable directory", good, false, "Ignoring entitlement registry", 0644, 0775},
        {"symbolic link", "", false, "cannot open"},
        {"not a property list", "{executable = x}", false, "not a property list"},
        {"relative executable", xml(entry("bin/x", a)), false, "\"executable\" is not an absolute path"},
        {"entitlements not a dictionary",
         xml(Value(
             Value::Dict{{"user", Value(me)}, {"executable", Value(self)}, {"entitlements", Value(true)}})),
         false, "\"entitlements\" is not a dictionary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from nothing, so that neither a file nor a mode of the previous case carries
        // over. The chmod after creation is not subject to the umask, so 0775 really is writable
        // by the group.
        fs::remove_all(directory);
        fs::create_directories(directory);
        ::chmod(directory.c_str(), c.directoryMode);
        // The link leads to a correct entry with a good mode in the same directory, so the refusal
        // can be put down to the link. The .data suffix keeps the target from granting anything
        // itself.
        if (c.contents.empty()) {
            writeFile("target.data", good);
            fs::create_symlink(directory / "target.data", directory / "self.plist");
        } else {
            writeFile("self.plist", c.contents, c.mode);
        }
        // Capturing starts before the registry is constructed, so a line is counted whether it is
        // written at construction or at the lookup.
        CapturedLog log;
        auto pair = livePair();
        EntitlementRegistry registry(directory);
        Value::Dict values =
            registry.copyValuesForEntitlements(pair.first->peer().token, {"com.orvale.svx.a"});
        EXPECT_EQ(values, c.granted ? a : Value::Dict{});
        if (c.logged == nullptr) {
            EXPECT_FALSE(log.contains("Ignoring"));
        } else {
            EXPECT_EQ(log.count(c.logged), 1u) << c.logged;
        }
    }
}

// A file loosened, rewritten in place, replaced, added or removed counts at the next lookup.
TEST_F(QlmEntitlementRegistryTest, EveryChangeOfAFileIsReadAtTheNextLookup) {
    // Has to live to the end of the test: the token copied below is accepted while a connection
    // with that peer is open.
    auto pair = livePair();
    const AuditToken token = pair.first->peer().token;
    const std::vector<std::string> names = {"com.orvale.svx.a", "com.orvale.svx.b"};
    // Constructed while the directory is still empty, so the first grant below already depends on
    // an added file being noticed.
    EntitlementRegistry registry(directory);
    auto held = [&] { return registry.copyValuesForEntitlements(token, names); };

    writeEntry("one.plist", entry(self, {{"com.orvale.svx.a", Value(1)}}));
    EXPECT_EQ(held(), (Value::Dict{{"com.orvale.svx.a", Value(1)}}));

    ::chmod((directory / "one.plist").c_str(), 0666);
    // 0666 lets group and others write, so the whole file is ignored. Back at 0644 it grants again
    // although its contents did not change, so a refusal must not be remembered past a change of
    // mode.
    EXPECT_TRUE(held().empty());
    ::chmod((directory / "one.plist").c_str(), 0644);
    EXPECT_EQ(held(), (Value::Dict{{"com.orvale.svx.a", Value(1)}}));

    // Same inode, same size, new contents.
    struct stat before {};
    ::stat((directory / "one.plist").c_str(), &before);
    // The values 1 and 2 take one digit each, so the encoded file keeps its length, and neither
    // size nor inode can give the change away.
    writeEntry("one.plist", entry(self, {{"com.orvale.svx.a", Value(2)}}));
    struct stat after {};
    ::stat((directory / "one.plist").c_str(), &after);
    // These are assertions because a differing inode or size would let the lookup below succeed
    // without testing the case meant here.
    ASSERT_EQ(after.st_ino, before.st_ino);
    ASSERT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(held(), (Value::Dict{{"com.orvale.svx.a", Value(2)}}));

    // Renamed over by a new file, then a second file beside it, then both gone.
    writeEntry("next.data", entry(self, {{"com.orvale.svx.a", Value(3)}}));
    // The replacement was prepared under a .data name, so it takes effect through the rename and
    // not before.
    fs::rename(directory / "next.data", directory / "one.plist");
    EXPECT_EQ(held(), (Value::Dict{{"com.orvale.svx.a", Value(3)}}));
    // This entry names no executable, so both files match. The name ending in a is in both:
    // one.plist sorts before two.plist, so 3 stays and 4 is passed over, while 5 comes from
    // two.plist alone.
    writeEntry("two.plist", entry("", {{"com.orvale.svx.a", Value(4)}, {"com.orvale.svx.b", Value(5)}}));
    EXPECT_EQ(held(), (Value::Dict{{"com.orvale.svx.a", Value(3)}, {"com.orvale.svx.b", Value(5)}}));
    fs::remove(directory / "one.plist");
    // The value 4, which lost to one.plist before, now applies. A cache holding just the merged
    // result could not supply it.
    EXPECT_EQ(held(), (Value::Dict{{"com.orvale.svx.a", Value(4)}, {"com.orvale.svx.b", Value(5)}}));
    fs::remove(directory / "two.plist");
    EXPECT_TRUE(held().empty());
}

// What was read is kept between lookups, yet nothing that takes a grant away is missed: the
// directory loosened, moved away or replaced (itself or a directory above it), a file loosened,
// emptied or removed. Each is seen by the very next lookup after the change.
TEST_F(QlmEntitlementRegistryTest, ARevocationOfAnyKindIsSeenByTheNextLookupAfterCachedOnes) {
    auto pair = livePair();
    const AuditToken token = pair.first->peer().token;
    const std::vector<std::string> names = {"com.orvale.svx.a"};
    const Value::Dict granted = {{"com.orvale.svx.a", Value(1)}};
    const fs::path parent = directory.parent_path();
    struct Case {
        const char* name;
        std::function<void()> revoke;
    };
    // A `revoke` runs once, on the layout the loop below has just rebuilt, and has to leave a
    // state that grants nothing.
    const Case cases[] = {
        {"directory open to others", [&] { ::chmod(directory.c_str(), 0777); }},
        {"directory moved away", [&] { fs::rename(directory, parent / "moved"); }},
        {"directory replaced",
         [&] {
             // The old directory still holds its valid entry under the new name, so a registry
             // that kept using an open handle to it would go on granting.
             fs::rename(directory, parent / "moved");
             fs::create_directory(directory);
         }},
        {"parent replaced by a copy without the file",
         [&] {
             // For <root>/etc/sorvex/entitlements this moves <root>/etc/sorvex to <root>/etc/old
             // and builds an empty path in its place. The moved registry directory is not modified
             // itself, so looking at that directory alone would not reveal the change.
             fs::rename(parent, parent.parent_path() / "old");
             fs::create_directories(directory);
             fs::permissions(directory, fs::perms(0755));
         }},
        {"a directory further up replaced by a copy without the file",
         [&] {
             // A rename onto a directory that is not empty fails, so a leftover must be cleared
             // first.
             fs::remove_all(root.path() / "etc-old");
             fs::rename(root.path() / "etc", root.path() / "etc-old");
             fs::create_directories(directory);
             fs::permissions(directory, fs::perms(0755));
         }},
        {"file open to others", [&] { ::chmod((directory / "one.plist").c_str(), 0666); }},
        {"file emptied of the grant", [&] { writeEntry("one.plist", entry(self, {})); }},
        {"file removed", [&] { fs::remove(directory / "one.plist"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This also removes `moved`, which lies inside the parent. `old` lies beside the parent
        // and needs the separate removal below.
        fs::remove_all(parent);
        fs::remove_all(parent.parent_path() / "old");
        fs::create_directories(directory);
        fs::permissions(directory, fs::perms(0755));
        writeEntry("one.plist", entry(self, granted));
        EntitlementRegistry registry(directory);
        // Repeated so that the revocation meets a registry that has already answered from what it
        // kept.
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(registry.copyValuesForEntitlements(token, names), granted);
        }
        c.revoke();
        EXPECT_TRUE(registry.copyValuesForEntitlements(token, names).empty());
        // Asked twice, because noticing the change once must not let the earlier grant come back
        // on the following lookup.
        EXPECT_TRUE(registry.copyValuesForEntitlements(token, names).empty());
    }
}

// A mount over the way changes where the path leads without any change in a directory on it.
TEST_F(QlmEntitlementRegistryTest, ADirectoryMountedOverTheRegistryIsSeenByTheNextLookup) {
    const Value::Dict granted = {{"com.orvale.svx.a", Value(1)}};
    writeEntry("one.plist", entry(self, granted));
    // Empty but with an acceptable mode, so that the missing grant comes from the absent files and
    // not from a refused directory.
    const fs::path empty = root.path() / "empty";
    fs::create_directories(empty);
    fs::permissions(empty, fs::perms(0755));
    // In a mount namespace of its own, so that nothing of this is seen outside the child.
    const pid_t child = ::fork();
    // The child reports through its exit status alone: 0 when the checks held, 1 when one failed,
    // 2 when it could not get a mount namespace. A gtest failure recorded here would stay in the
    // child's copy of memory. _exit also avoids running exit handlers and flushing output buffers
    // copied from the parent.
    if (child == 0) {
        // A new namespace can still pass mounts on to the one it was copied from; making the whole
        // tree private stops that before the bind mount below.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            _exit(2);
        }
        // Built after the fork because the child has a pid of its own. An identity passed directly
        // needs no connection, unlike the token lookups of the other tests.
        const PeerIdentity me = PeerIdentity::ofProcess(::getpid(), ::geteuid(), ::getegid());
        EntitlementRegistry registry(directory);
        bool ok = true;
        for (int i = 0; i < 3; ++i) {
            ok = ok && registry.entitlementsForPeer(me) == granted;
        }
        // `ok` short-circuits, so the mount is not attempted unless the three cached lookups
        // succeeded.
        ok = ok && ::mount(empty.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) == 0;
        ok = ok && registry.entitlementsForPeer(me).empty();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has not exited normally, so it is not skipped here and fails the
    // check below.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
        GTEST_SKIP() << "no mount namespace of its own here";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Each program of one user ships a file of its own naming that user alone: the user holds what
// they all give, and where two give one name different values the first file by name keeps its
// value, with a line that says so. Adding, changing or removing one file never empties the grant.
TEST_F(QlmEntitlementRegistryTest, FilesOfOneUserAreMergedAndTheFirstByNameWinsAConflict) {
    auto pair = livePair();
    const AuditToken token = pair.first->peer().token;
    const std::vector<std::string> names = {"com.orvale.svx.a", "com.orvale.svx.b", "com.orvale.svx.c"};
    EntitlementRegistry registry(directory);
    auto held = [&] { return registry.copyValuesForEntitlements(token, names); };
    // The entries name a group but no executable, so each of them matches this process and they
    // differ in what they give.
    const Value::Dict group = {{"group", Value(static_cast<std::int64_t>(::getegid()))}};

    writeEntry("b-agent.plist", entry("", {{"com.orvale.svx.a", Value(true)}}, group));
    writeEntry("a-daemon.plist",
               entry("", {{"com.orvale.svx.b", Value(Value::Array{Value("svc.x")})}}, group));
    CapturedLog log;
    EXPECT_EQ(held(), (Value::Dict{{"com.orvale.svx.a", Value(true)},
                                   {"com.orvale.svx.b", Value(Value::Array{Value("svc.x")})}}));
    // The two files have no name in common, so merging is a plain union and there is no conflict
    // to log.
    EXPECT_FALSE(log.contains("Ignoring"));

    // Gives b a second, different value and c a first one. The array from a-daemon.plist stays, as
    // that name sorts first, and c is still taken: a conflict costs the later file that one value,
    // not its other entries.
    writeEntry("c-host.plist",
               entry("", {{"com.orvale.svx.b", Value(true)}, {"com.orvale.svx.c", Value(1)}}, group));
    EXPECT_EQ(held(), (Value::Dict{{"com.orvale.svx.a", Value(true)},
                                   {"com.orvale.svx.b", Value(Value::Array{Value("svc.x")})},
                                   {"com.orvale.svx.c", Value(1)}}));
    EXPECT_EQ(
        log.count("Entitlement com.orvale.svx.b of entitlement file c-host.plist differs from the one of "
                  "a-daemon.plist, which is kept"),
        1u);

    // With the winner gone, b falls to c-host.plist and changes from the array to true; the user
    // is not left without it.
    fs::remove(directory / "a-daemon.plist");
    EXPECT_EQ(held(), (Value::Dict{{"com.orvale.svx.a", Value(true)},
                                   {"com.orvale.svx.b", Value(true)},
                                   {"com.orvale.svx.c", Value(1)}}));
}

// Covers who gets an answer and how much of it. A token needs an open connection, an identity must
// be established and run the entry's executable, and the result is limited to the names asked for.
TEST_F(QlmEntitlementRegistryTest, OnlyLivePeersHoldAndOnlyTheNamesAskedForAreGiven) {
    EntitlementRegistry& registry = EntitlementRegistry::sharedInstance();  // follows the test root
    PeerIdentity me = PeerIdentity::ofProcess(::getpid(), ::geteuid(), ::getegid());
    std::vector<std::string> names = {"com.orvale.svx.a", "com.orvale.svx.b", "com.orvale.svx.absent"};

    auto pair = livePair();
    // The later lookups use me.token for the connected peer, which is valid only if both ways of
    // identifying this process give the same token.
    ASSERT_EQ(pair.first->peer().token, me.token);
    EXPECT_TRUE(registry.copyValuesForEntitlements(me.token, names).empty());  // not in the registry yet

    writeEntry("self.plist", entry(self, {{"com.orvale.svx.a", Value(true)},
                                          {"com.orvale.svx.b", Value(Value::Array{Value("svc.x")})},
                                          {"com.orvale.svx.c", Value(3)}}));
    // c is in the file but was not asked for, and absent was asked for but is not in the file;
    // neither appears in the result.
    EXPECT_EQ(registry.copyValuesForEntitlements(me.token, names),
              (Value::Dict{{"com.orvale.svx.a", Value(true)},
                           {"com.orvale.svx.b", Value(Value::Array{Value("svc.x")})}}));
    EXPECT_EQ(registry.copyValueForEntitlement(pair.second->peer(), "com.orvale.svx.c"), Value(3));
    EXPECT_TRUE(registry.copyValueForEntitlement(pair.second->peer(), "com.orvale.svx.absent").isNull());
    // Copies of a real peer with a single field altered, so that field accounts for the null
    // result.
    PeerIdentity otherExecutable = pair.second->peer();
    otherExecutable.executablePath = "/usr/bin/other";
    EXPECT_TRUE(registry.copyValueForEntitlement(otherExecutable, "com.orvale.svx.c").isNull());
    PeerIdentity unestablished = pair.second->peer();
    unestablished.established = false;
    EXPECT_TRUE(registry.copyValueForEntitlement(unestablished, "com.orvale.svx.c").isNull());

    // A token holds as long as one of its connections is open.
    AuditToken stranger = me.token;
    AuditToken::Words words = stranger.words();
    words[7] += 1;  // same pid, another process life
    EXPECT_TRUE(registry.copyValuesForEntitlements(AuditToken(words), names).empty());
    // The second end is still open and its peer has the same token, so the grant stays.
    pair.first.reset();
    EXPECT_FALSE(registry.copyValuesForEntitlements(me.token, names).empty());
    // Another root has its own registry (none here), and the first one's is there again after it.
    {
        // The inner scope matters: `other` has to be destroyed before the next lookup for the
        // first root to be current again.
        ScopedTestRoot other;
        EXPECT_TRUE(registry.copyValuesForEntitlements(me.token, names).empty());
    }
    EXPECT_FALSE(registry.copyValuesForEntitlements(me.token, names).empty());
    // The entry file is still there; what ends the grant is that no connection with this token
    // remains.
    pair.second.reset();
    EXPECT_TRUE(registry.copyValuesForEntitlements(me.token, names).empty());
}

// An identifier is given when the entry's "executable" is the peer's own. Another executable is a
// quiet mismatch, while an identifier in an entry without an executable is logged, since it would
// otherwise apply to whatever the user runs.
TEST_F(QlmEntitlementRegistryTest, ASigningIdentifierComesOnlyFromAnEntryNamingThePeersExecutable) {
    struct Case {
        const char* name;
        Value file;
        std::optional<std::string> identifier;
        const char* logged = nullptr;
    };
    // An entry without entitlements is still well formed and can supply an identifier.
    const Value::Dict none;
    // A string of 256 characters is refused with the same message as a value that is no string, so
    // the two cases share their expected text.
    Case cases[] = {
        {"with its executable", entry(self, none, {{"signingIdentifier", Value("com.example.one")}}),
         "com.example.one"},
        {"another executable",
         entry("/usr/bin/true", none, {{"signingIdentifier", Value("com.example.one")}}), std::nullopt},
        {"without an executable", entry("", none, {{"signingIdentifier", Value("com.example.one")}}),
         std::nullopt, "\"signingIdentifier\" without \"executable\""},
        {"not a string", entry(self, none, {{"signingIdentifier", Value(true)}}), std::nullopt,
         "\"signingIdentifier\" is not a string"},
        {"too long", entry(self, none, {{"signingIdentifier", Value(std::string(256, 'x'))}}), std::nullopt,
         "\"signingIdentifier\" is not a string"},
        {"none given", entry(self, none), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(directory);
        fs::create_directories(directory);
        ::chmod(directory.c_str(), 0755);
        writeEntry("self.plist", c.file);
        CapturedLog log;
        auto pair = livePair();
        // A new registry per case has nothing kept from the previous file, so both the result and
        // the single log line belong to this one.
        EntitlementRegistry registry(directory);
        EXPECT_EQ(registry.signingIdentifierForPeer(pair.first->peer()), c.identifier);
        if (c.logged) {
            EXPECT_EQ(log.count(c.logged), 1u);
        }
    }
}

}  // namespace
}  // namespace svx::platform::qlm
