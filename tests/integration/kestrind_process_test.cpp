// kestrind started as its socket unit starts it: the activator holds both of its sockets under one
// name, runs the daemon at the first client and hands them over. Its clients are copies of
// kqm_client that entries of the entitlement registry tell apart by their executables.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "containers/client/command_protocol.h"
#include "containers/client_connection.h"
#include "containers/core/container_class.h"
#include "containers/core/file_manager.h"
#include "containers/daemon.h"
#include "containers/replace_operation.h"
#include "containers/test_environment.h"
#include "kestrind_harness.h"
#include "platform/brimmond.h"
#include "platform/kernel_upcall.h"
#include "platform/key_bag.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"
#include "process_runner.h"

namespace svx {
namespace {

namespace fs = std::filesystem;
using platform::Value;
namespace Key = containers::KqmContainerManagerQLMMessage;

constexpr const char* kActivator = "/usr/bin/systemd-socket-activate";
// Bounds a single wait on the daemon's output or exit, not a whole test.
constexpr double kTimeout = 20;

// What one run of kqm_client yields. The two fields fail separately: status stays -1 when the
// client could not be run or did not exit normally, and body stays empty when its output was not a
// plist dictionary.
struct Reply {
    int status = -1;  // kqm_client's exit status
    Value::Dict body;
};

// Gives each test its own root, three client programs and a place for the daemon's runner. SetUp()
// does not start the daemon; a test calls start() itself, so it can first add registry entries or
// plant files that the daemon must find when it comes up.
class KestrindProcessTest : public ::testing::Test {
  protected:
    // GTEST_SKIP returns from this function at once, so after a skip root and daemon are still
    // null. TearDown() and the SetUp() of derived fixtures have to allow for that.
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "kestrind runs as root";
        }
        if (::access(kActivator, X_OK) != 0) {
            GTEST_SKIP() << kActivator << " is not installed";
        }
        // The root comes before everything else here, since the runtime directory and all paths
        // below are taken from it.
        root = std::make_unique<platform::ScopedTestRoot>();
        // The lock state this test sets is the one of this root's runtime directory.
        platform::Brimmond::setSharedForTesting(std::make_shared<platform::FileBrimmond>());
        qlm = platform::Roots::runtimeDir() / "qlm";
        fs::create_directories(qlm);
        const fs::path registry = root->path() / "etc/sorvex/entitlements";
        fs::create_directories(registry);
        fs::create_directories(root->path() / "bin");
        // create_directories leaves the modes to the umask; setting them outright gives the daemon
        // and its clients the same tree on every machine.
        for (const fs::path& dir : {platform::Roots::runtimeDir(), qlm, root->path() / "etc",
                                    root->path() / "etc/sorvex", registry, root->path() / "bin"}) {
            ::chmod(dir.c_str(), 0755);
        }
        // Three kinds of client: "entitled" holds the allowed right, "plain" has an entry and an
        // identifier but only the data migration right, and "unentitled" is a program that no
        // registry entry names.
        entitle("entitled", "com.example.entitled", {{"com.orvale.private.Kestrin.allowed", Value(true)}});
        entitle("plain", "com.example.plain", {{"com.orvale.private.Kestrin.dataMigration", Value(true)}});
        entitle("unentitled", "", {});
    }

    // The daemon's runner goes before the root it works in. A null root means SetUp() skipped
    // before it replaced the shared Brimmond, so there is nothing to put back.
    void TearDown() override {
        daemon.reset();
        if (root) {
            platform::Brimmond::setSharedForTesting(nullptr);
        }
    }

    // A copy of kqm_client; with entitlements, an entry naming it.
    void entitle(const std::string& name, const std::string& identifier, Value::Dict entitlements) {
        const fs::path copy = root->path() / "bin" / name;
        // copy_file throws when the target exists, so a name can be used once per test, and the
        // names from SetUp() are already taken.
        fs::copy_file(KQM_CLIENT_PATH, copy);
        ::chmod(copy.c_str(), 0755);
        // With no entitlements the program exists but no entry names it, and the identifier
        // argument goes unused. This is how "unentitled" is made.
        if (entitlements.empty()) {
            return;
        }
        const Value entry(Value::Dict{{"user", Value(0)},
                                      {"executable", Value(copy.native())},
                                      {"signingIdentifier", Value(identifier)},
                                      {"entitlements", Value(std::move(entitlements))}});
        const fs::path file = root->path() / "etc/sorvex/entitlements" / (name + ".plist");
        std::ofstream(file) << platform::plist::encodeXML(entry).value();
        ::chmod(file.c_str(), 0644);
    }

    // As the socket unit does: both sockets under one name, the daemon run at the first client.
    void start() {
        const std::vector<std::string> args = testing::kestrindActivatorArguments(qlm);
        // Each start makes a new runner, so output() covers the current run alone; checks that a
        // line is absent after a restart depend on that. The new activator is launched before the
        // assignment drops the old runner, so a previous daemon must have been ended and waited
        // for by then.
        daemon = std::make_unique<testing::ProcessRunner>(kActivator, args, std::vector<std::string>{});
        ASSERT_TRUE(daemon->waitForOutput(
            "Listening on " + (qlm / containers::kKqmUpcallServiceName).native(), kTimeout))
            << daemon->output();
    }

    // Runs one client to its end and returns what it printed. The request travels as a plist file
    // whose path is the client's argument, and the call blocks until the client exits, so a
    // request the daemon holds back holds back the caller too. The command goes through the shell
    // unquoted, so client names must not contain spaces.
    Reply send(const std::string& client, const Value::Dict& request) {
        // Gives each request its own file. The counter is a plain int, so two threads must not be
        // in send() together; the tests that send from a second thread wait for it before the main
        // thread sends again.
        static int serial = 0;
        const fs::path file = root->path() / ("request-" + std::to_string(++serial) + ".plist");
        std::ofstream(file) << platform::plist::encodeXML(Value(request)).value();
        const std::string command = (root->path() / "bin" / client).native() + " " + file.native();
        Reply reply;
        FILE* out = ::popen(command.c_str(), "r");
        if (!out) {
            return reply;
        }
        std::string text;
        char buffer[4096];
        // Reads to the end of the output before pclose, so a client with a long reply is never
        // left blocked on a full pipe.
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) {
            text.append(buffer, n);
        }
        const int status = ::pclose(out);
        reply.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Output that is no plist dictionary, such as none at all, leaves the body empty, and
        // code() then gives 0.
        if (auto decoded = platform::plist::decodeXML(text); decoded && decoded->asDict()) {
            reply.body = *decoded->asDict();
        }
        return reply;
    }

    // A container of the entitled client's and a transient one of the same identifier.
    void createLiveAndTransient(Reply& live, Reply& transient) {
        live = send("entitled", createData);
        Value::Dict request = createData;
        request.insert_or_assign(Key::Transient, Value(true));
        transient = send("entitled", request);
        ASSERT_EQ(code(live), 1u) << daemon->output();
        ASSERT_EQ(code(transient), 1u) << daemon->output();
    }

    // The reply's error number, where the tests take 1 for success. 0 means that there was no
    // number to read: no reply, no ReplyError key or a value that is not an unsigned integer. A
    // test that expects 1 therefore also fails on a cancelled connection.
    static std::uint64_t code(const Reply& reply) {
        auto found = reply.body.find("ReplyError");
        return found == reply.body.end() ? 0 : found->second.asUInt().value_or(0);
    }
    // Returns a reference into the reply, or to a shared null value when the key is missing, so a
    // chained lookup needs no check. The reference, and a string pointer taken from it, are good
    // only while the Reply lives; a temporary from send() lasts just to the end of its statement.
    static const Value& at(const Reply& reply, const char* key) {
        static const Value kNull;
        auto found = reply.body.find(key);
        return found == reply.body.end() ? kNull : found->second;
    }

    std::unique_ptr<platform::ScopedTestRoot> root;
    fs::path qlm;
    std::unique_ptr<testing::ProcessRunner> daemon;
    // Names no identifier, so the container is the caller's own: "entitled" gets
    // com.example.entitled. CreateIfNecessary makes a missing container, and ReplyExisted tells
    // whether it was already there.
    const Value::Dict createData = {{Key::Command, Value(0)},
                                    {Key::ContainerClass, Value(2)},
                                    {Key::UserID, Value(1)},
                                    {Key::CreateIfNecessary, Value(true)}};
    // The same request without leave to create, so a missing container shows up as an error code
    // instead of being made anew and hiding the loss.
    const Value::Dict lookUpData = {{Key::Command, Value(0)},
                                    {Key::ContainerClass, Value(2)},
                                    {Key::UserID, Value(1)},
                                    {Key::CreateIfNecessary, Value(false)}};
};

TEST_F(KestrindProcessTest, AContainerCreatedBeforeAKillIsFoundAfterTheRestartWithoutASecondFirstStart) {
    start();
    // The activator runs the daemon at the first client, so this request is also what sets off the
    // first start whose log lines are checked below.
    const Reply created = send("entitled", createData);
    ASSERT_EQ(created.status, 0) << daemon->output();
    EXPECT_EQ(code(created), 1u);
    EXPECT_EQ(at(created, "ReplyExisted"), Value(false));
    EXPECT_EQ(at(created, "ReplyIdentifier"), Value("com.example.entitled"));
    const std::string* path = at(created, "ReplyPath").asString();
    ASSERT_TRUE(path);
    EXPECT_TRUE(fs::is_directory(fs::path(*path) / "Library/Preferences"));
    // The same request again finds the container that the first one made, and the count below
    // shows that it set off no second initialization.
    EXPECT_EQ(at(send("entitled", createData), "ReplyExisted"), Value(true));
    EXPECT_EQ(testing::occurrences(daemon->output(), "kestrind performing first boot initialization"), 1u);
    // The first start's work in its order, the marker last.
    const std::string first = daemon->output();
    // Each search begins where the previous step was found, so the steps must appear in this
    // order. The match is case-sensitive: "Set-up" does not hit inside "Reboot set-up", which has
    // a small s.
    std::size_t from = 0;
    for (const char* step :
         {"Reboot set-up", "Set-up", "Reboot clean-up", "kestrind first boot cleanup complete"}) {
        const std::size_t found = first.find(step, from);
        ASSERT_NE(found, std::string::npos) << step << "\n" << first;
        from = found;
    }

    // The marker is root's own file in the runtime directory, readable by root alone.
    struct stat marker {};
    // lstat does not follow links, so a symbolic link to a regular file would fail the S_ISREG
    // check.
    ASSERT_EQ(::lstat((platform::Roots::runtimeDir() / containers::kKqmFirstBootMarkerName).c_str(), &marker),
              0);
    EXPECT_TRUE(S_ISREG(marker.st_mode));
    EXPECT_EQ(marker.st_uid, 0u);
    // The mask keeps the set-user-ID, set-group-ID and sticky bits in the comparison, so the mode
    // must be exactly 0400 with none of them set.
    EXPECT_EQ(marker.st_mode & 07777, 0400u);

    daemon->signal(SIGKILL);
    // The runner gives -1 for an end by SIGKILL, where a daemon that exits by itself gives its
    // status.
    EXPECT_EQ(daemon->waitForExit(kTimeout), -1);
    start();
    // Asks without leave to create, so the container can only be the one left on disk. The equal
    // path and UUID show that it was neither moved nor replaced.
    const Reply found = send("entitled", lookUpData);
    EXPECT_EQ(code(found), 1u) << daemon->output();
    EXPECT_EQ(at(found, "ReplyPath"), at(created, "ReplyPath"));
    EXPECT_EQ(at(found, "ReplyUUID"), at(created, "ReplyUUID"));
    EXPECT_EQ(at(found, "ReplyExisted"), Value(true));
    // The same boot: only the ordinary set-up and clean-up run.
    EXPECT_EQ(daemon->output().find("kestrind performing first boot initialization"), std::string::npos)
        << daemon->output();
    // One word covers both "Reboot set-up" and "Reboot clean-up". The next check makes sure that
    // the log does hold the ordinary set-up, so the absence here is not just that of an empty log.
    EXPECT_EQ(daemon->output().find("Reboot"), std::string::npos) << daemon->output();
    EXPECT_NE(daemon->output().find("Set-up"), std::string::npos) << daemon->output();
}

// A caller's own entitlements reach the code-signing map with its first message; its groups are
// made when it asks for their paths, and a restarted daemon reads them from the map's file.
TEST_F(KestrindProcessTest, ACallersGroupsAreServedFromTheMapItsMessagesFillAndARestartReadsIt) {
    // The two kinds of groups are given in different shapes, an array for the application groups
    // and a single string for the system group, and the requests below are served from both.
    entitle("grouped", "com.example.grouped",
            {{"com.orvale.private.Kestrin.allowed", Value(true)},
             {"com.orvale.security.application-groups", Value(Value::Array{Value("group.com.example")})},
             {"com.orvale.security.system-groups", Value("systemgroup.com.example")}});
    start();
    // Without an Identifier the command answers for the caller itself; the reply maps each group's
    // identifier to the path of its container.
    const Reply paths = send("grouped", {{Key::Command, Value(13)}, {Key::UserID, Value(1)}});
    EXPECT_EQ(code(paths), 1u) << daemon->output();
    // This refers into paths, which stays alive to the end of the test, so the path can be
    // compared with the one given after the restart.
    const Value& appGroup = at(paths, "ReplyGroupContainerDict")["group.com.example"];
    ASSERT_TRUE(appGroup.asString()) << daemon->output();
    EXPECT_TRUE(fs::is_directory(fs::path(*appGroup.asString()) / "Library/Caches"));
    const Reply system = send(
        "grouped", {{Key::Command, Value(17)}, {Key::GroupIdentifier, Value("systemgroup.com.example")}});
    EXPECT_EQ(code(system), 1u) << daemon->output();
    ASSERT_TRUE(at(system, "ReplyPath").asString());

    daemon->signal(SIGKILL);
    EXPECT_EQ(daemon->waitForExit(kTimeout), -1);
    start();
    // "grouped" sends nothing to the restarted daemon; "entitled" asks about it instead. The
    // answer therefore cannot come from a new message of "grouped". The array holds the
    // application group and not the system group.
    const Reply identifiers = send("entitled", {{Key::Command, Value(14)},
                                                {Key::UserID, Value(1)},
                                                {Key::Identifier, Value("com.example.grouped")}});
    EXPECT_EQ(code(identifiers), 1u) << daemon->output();
    EXPECT_EQ(at(identifiers, "ReplyGroupIdentifiersArray"), Value(Value::Array{Value("group.com.example")}));
    // The same path as before the kill: the group's container was found again, not made a second
    // time.
    const Reply again = send("entitled", {{Key::Command, Value(13)},
                                          {Key::UserID, Value(1)},
                                          {Key::Identifier, Value("com.example.grouped")}});
    EXPECT_EQ(at(again, "ReplyGroupContainerDict")["group.com.example"], appGroup) << daemon->output();
    // Another identifier's groups without the right: refused.
    EXPECT_EQ(code(send("plain", {{Key::Command, Value(13)},
                                  {Key::UserID, Value(1)},
                                  {Key::Identifier, Value("com.example.grouped")}})),
              55u);
}

// Code-signing changes are logged and synced one by one while the daemon runs: a kill while they
// keep coming loses none it acknowledged, and a restart reads each one back.
TEST_F(KestrindProcessTest, EveryAcknowledgedCodeSigningChangeSurvivesAKillInTheMiddleOfMore) {
    start();
    // Spreads the changes over seven identifiers and numbers them by Version. Change 1 and change
    // 8 both go to com.example.k1, and the later one replaces Version 1 with 8.
    auto change = [](int i) {
        return Value::Dict{
            {Key::Command, Value(18)},
            {Key::Identifier, Value("com.example.k" + std::to_string(i % 7))},
            {Key::CodeSigningInfo,
             Value(Value::Dict{{"com.orvale.Kestrin.Entitlements", Value(Value::Dict{})},
                               {"Version", Value(i)}})}};
    };
    // Written by the sender's thread and read by this one. It moves on only after a reply of 1, so
    // it never counts a change that was still under way at the kill.
    std::atomic<int> acknowledged{0};
    std::atomic<bool> stop{false};
    auto sender = std::async(std::launch::async, [&] {
        for (int i = 1; i <= 400 && !stop; ++i) {
            // The kill leaves the request under way without a good reply, code() is then not 1 and
            // the loop ends. So at most one change can have been sent beyond the last acknowledged
            // one.
            if (code(send("entitled", change(i))) != 1u) {
                return;
            }
            acknowledged = i;
        }
    });
    // Polls for up to 2000 times 5 ms, about 10 s. Twelve changes are enough for each of the seven
    // identifiers to have been set at least once, since changes 1 to 7 cover them all.
    for (int i = 0; i < 2000 && acknowledged < 12; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The sender is still running at this point, which is what lets the kill fall in the middle of
    // a change.
    daemon->signal(SIGKILL);
    EXPECT_EQ(daemon->waitForExit(kTimeout), -1);
    stop = true;
    // The sender has to be finished before the next start, or it could go on to change the new
    // daemon's map, and before acknowledged is read for the last time.
    sender.wait();
    const int last = acknowledged;
    ASSERT_GE(last, 12) << daemon->output();

    start();
    for (int k = 0; k < 7; ++k) {
        // The last change of this identifier that was acknowledged, or a later one in flight.
        int expected = last - ((last - k) % 7 + 7) % 7;
        const Reply info = send("entitled", {{Key::Command, Value(19)},
                                             {Key::Identifier, Value("com.example.k" + std::to_string(k))}});
        ASSERT_EQ(code(info), 1u) << k << "\n" << daemon->output();
        const std::int64_t version = at(info, "ReplyInfoDictionary")["Version"].asInt().value_or(-1);
        // The change under way at the kill may have been stored without its reply arriving. With
        // last at 12 it is change 13, which belongs to k6, so k6 may read 6 or 13. An older
        // version would be a lost change.
        EXPECT_TRUE(version == expected || version == expected + 7) << k << ": " << version << " of " << last;
    }
}

// Covers two kinds of refusal: a reply with an error code, for a client that may talk to the
// daemon but asks too much, and a cancelled connection, for which kqm_client exits with 2 and
// prints no reply to read.
TEST_F(KestrindProcessTest, WhatAClientMayNotAskIsRefused) {
    start();
    Value::Dict other = createData;
    // The identifier belongs to the other client. The same request without it, just below,
    // concerns the container of "plain" itself and succeeds, so the refusal comes from the
    // identifier alone.
    other.insert_or_assign(Key::Identifier, Value("com.example.entitled"));
    EXPECT_EQ(code(send("plain", other)), 55u) << daemon->output();
    EXPECT_EQ(code(send("plain", createData)), 1u) << daemon->output();
    // Cancelled connections: no reply at all.
    EXPECT_EQ(send("unentitled", createData).status, 2) << daemon->output();
    Value::Dict invalid = createData;
    // Sent by the client that holds the allowed right, so the command number is what gets the
    // connection cancelled and not a missing right.
    invalid.insert_or_assign(Key::Command, Value(27));
    EXPECT_EQ(send("entitled", invalid).status, 2) << daemon->output();
    EXPECT_TRUE(daemon->waitForOutput("Invalid command index: 27", kTimeout));
    // A command that needs no entitlement is refused to a client without any, silently.
    EXPECT_EQ(daemon->output().find("missing required entitlement"), std::string::npos) << daemon->output();
}

TEST_F(KestrindProcessTest, LockStatesOneOneZeroZeroSuspendAndResumeTheLockStateQueueOnce) {
    start();
    // The request gets the daemon running. It then logs the lock state it finds, and that line
    // must be there before the states are changed and counted.
    ASSERT_EQ(code(send("entitled", createData)), 1u) << daemon->output();
    ASSERT_TRUE(daemon->waitForOutput("LockState=0", kTimeout)) << daemon->output();
    // Counts the lines expected for each state. zeros starts at 1 for the LockState=0 line just
    // seen.
    std::size_t zeros = 1, ones = 0;
    for (std::int32_t state : {1, 1, 0, 0}) {
        ASSERT_TRUE(platform::KeyBag::setDeviceLockStateForTesting(state));
        // The wait asks for the nth line of a state, as an earlier line with the same text would
        // otherwise satisfy it. For 1, 1, 0, 0 the counts are ones 1, ones 2, zeros 2 and zeros 3,
        // so each setting is seen by the daemon before the next is made.
        ++(state == 1 ? ones : zeros);
        ASSERT_TRUE(
            daemon->waitForOutput("LockState=" + std::to_string(state), kTimeout, state == 1 ? ones : zeros))
            << daemon->output();
    }
    // The states were reported five times in all, yet the queue was suspended and resumed once
    // each: a repeated state changes nothing.
    EXPECT_EQ(testing::occurrences(daemon->output(), "Suspended com.orvale.kestrind.lockstate"), 1u);
    EXPECT_EQ(testing::occurrences(daemon->output(), "Resumed com.orvale.kestrind.lockstate"), 1u);
}

TEST_F(KestrindProcessTest, AReplacedContainerIsFoundInItsNewPlaceAndAStagedOneGoesWithTheNextDeathRowRun) {
    start();
    Reply old, fresh;
    ASSERT_NO_FATAL_FAILURE(createLiveAndTransient(old, fresh));
    // Both sides are named in full by UUID, class, user and identifier. Class and identifier are
    // the same on both, so the UUIDs are what tells the old container from the new one.
    const Value::Dict replace = {{Key::Command, Value(2)},
                                 {Key::OldContainerUUID, at(old, "ReplyUUID")},
                                 {Key::OldContainerClass, Value(2)},
                                 {Key::OldContainerUserID, Value(1)},
                                 {Key::OldIdentifier, Value("com.example.entitled")},
                                 {Key::NewContainerUUID, at(fresh, "ReplyUUID")},
                                 {Key::NewContainerClass, Value(2)},
                                 {Key::NewContainerUserID, Value(1)},
                                 {Key::NewIdentifier, Value("com.example.entitled")}};
    EXPECT_EQ(code(send("entitled", replace)), 1u) << daemon->output();
    const Reply found = send("entitled", lookUpData);
    // A lookup by identifier now leads to the container that was transient. It lies in the same
    // parent directory as the old one did, and nothing is left at the old path.
    EXPECT_EQ(at(found, "ReplyUUID"), at(fresh, "ReplyUUID")) << daemon->output();
    const std::string* oldPath = at(old, "ReplyPath").asString();
    const std::string* newPath = at(found, "ReplyPath").asString();
    ASSERT_TRUE(oldPath && newPath);
    EXPECT_EQ(fs::path(*newPath).parent_path(), fs::path(*oldPath).parent_path());
    EXPECT_FALSE(fs::exists(*oldPath));

    // The arrays run in parallel: the entries at one index describe one container, here a single
    // one at index 0.
    const Value::Dict stage = {{Key::Command, Value(3)},
                               {Key::UserIDsArray, Value(Value::Array{Value(1)})},
                               {Key::UUIDsArray, Value(Value::Array{at(found, "ReplyUUID")})},
                               {Key::IdentifiersArray, Value(Value::Array{Value("com.example.entitled")})},
                               {Key::ContainerClassesArray, Value(Value::Array{Value(2)})}};
    EXPECT_EQ(code(send("entitled", stage)), 1u) << daemon->output();
    // Staging already takes the container out of its place, so lookups fail with 21 before command
    // 4 has run.
    EXPECT_FALSE(fs::exists(*newPath));
    EXPECT_EQ(code(send("entitled", lookUpData)), 21u) << daemon->output();
    EXPECT_EQ(code(send("entitled", {{Key::Command, Value(4)}})), 1u) << daemon->output();
    // The test uses the daemon's own classes to find the directory, which works because this
    // process has the same root. fs::is_empty throws for a missing directory, so the directory
    // itself must still be there after its contents are gone.
    containers::KqmFileManager files;
    containers::KqmGlobalConfiguration configuration(files);
    EXPECT_TRUE(fs::is_empty(configuration.deathrowDirectory()));
}

// A replacement cut short after the old container left its place (a child process running the
// daemon's own code ends there) is undone by the next start of kestrind.
TEST_F(KestrindProcessTest, TheNextStartPutsBackTheOldContainerOfAReplacementCutShort) {
    start();
    Reply old, fresh;
    ASSERT_NO_FATAL_FAILURE(createLiveAndTransient(old, fresh));
    // The daemon is stopped before the fork so that the child alone works on the containers, and
    // so that the start further down is the one that finds the interrupted replacement.
    daemon->signal(SIGKILL);
    EXPECT_EQ(daemon->waitForExit(kTimeout), -1);
    const std::string* oldPath = at(old, "ReplyPath").asString();
    ASSERT_TRUE(oldPath);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test framework, so both of its ways out are _exit, which
    // also runs no destructors and leaves the files as a sudden end would.
    if (child == 0) {
        containers::KqmTestInstances instances;
        containers::KqmClientConnection own(instances.environment,
                                            std::string("com.orvale.kestrind.internal"), true);
        // Ends the child in the middle of the replacement with status 0. If the step is never
        // reached, replaceContainer returns and the child ends with 2, which the parent takes as a
        // failure.
        containers::KqmReplaceOperation::stepHookForTesting = [](containers::KqmReplaceStep step) {
            if (step == containers::KqmReplaceStep::OldContainerMovedAside) {
                ::_exit(0);
            }
        };
        std::uint64_t error = 1;
        own.replaceContainer(containers::KqmUUIDFromValue(at(old, "ReplyUUID")),
                             containers::KqmUUIDFromValue(at(fresh, "ReplyUUID")), 501, 501,
                             std::string("com.example.entitled"), std::string("com.example.entitled"), 2, 2,
                             true, false, &error);
        ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Shows that the cut fell where it was meant to: the old container has left its place and
    // nothing has taken it.
    ASSERT_FALSE(fs::exists(*oldPath));

    start();
    const Reply found = send("entitled", lookUpData);
    EXPECT_EQ(code(found), 1u) << daemon->output();
    // The old container's UUID and not the fresh one's: the replacement is undone rather than
    // completed. The directory check below shows that its contents came back with it.
    EXPECT_EQ(at(found, "ReplyUUID"), at(old, "ReplyUUID"));
    EXPECT_EQ(at(found, "ReplyPath"), at(old, "ReplyPath"));
    EXPECT_TRUE(fs::is_directory(fs::path(*oldPath) / "Library/Preferences"));
    EXPECT_NE(daemon->output().find("Recovering from failed replace by moving"), std::string::npos)
        << daemon->output();
    containers::KqmFileManager files;
    containers::KqmGlobalConfiguration configuration(files);
    // Nothing of the interrupted replacement is left behind. fs::is_empty throws if the directory
    // does not exist, so it has to be there and be empty.
    EXPECT_TRUE(fs::is_empty(configuration.replaceDirectory()));
}

// The test plays the device's lock screen: a change asked for while locked is answered only after
// the unlock, with the files changed and the class recorded in the container's metadata file.
TEST_F(KestrindProcessTest, AProtectionChangeAskedWhileLockedIsAnsweredAfterTheUnlock) {
    start();
    const Reply created = send("entitled", createData);
    ASSERT_EQ(code(created), 1u) << daemon->output();
    const fs::path container = *at(created, "ReplyPath").asString();
    std::ofstream(container / "Documents/file") << "x";
    // A file outside the container, reached by a link from inside it. It shows at the end whether
    // the change of class followed the link.
    std::ofstream(root->path() / "outside") << "outside";
    fs::create_symlink(root->path() / "outside", container / "Documents/link");
    containers::KqmFileManager files;
    // The class before the change. Without this check a file that had class 1 from the beginning
    // would pass as changed.
    ASSERT_EQ(files.dataProtectionClassOfItemAtURL(container / "Documents/file").value(), 0);

    // The daemon must have seen the lock before the request is sent; otherwise the change could be
    // carried out at once and there would be nothing to wait for.
    ASSERT_TRUE(platform::KeyBag::setDeviceLockStateForTesting(1));
    ASSERT_TRUE(daemon->waitForOutput("Suspended com.orvale.kestrind.lockstate", kTimeout))
        << daemon->output();
    std::atomic<bool> answered{false};
    // send() blocks until the reply comes, and the reply comes only after the unlock, so it needs
    // a thread of its own while this one plays the lock screen.
    std::future<Reply> change = std::async(std::launch::async, [&] {
        Reply reply = send("entitled", {{Key::Command, Value(21)},
                                        {Key::ContainerClass, Value(2)},
                                        {Key::UserID, Value(1)},
                                        {Key::Identifier, Value("com.example.entitled")},
                                        {Key::DataProtectionClass, Value(1)},
                                        {Key::RetryIfLocked, Value(true)}});
        answered = true;
        return reply;
    });
    // This line shows that the request has arrived and been put off. Checking answered any earlier
    // would prove little, as the request might not have reached the daemon yet.
    ASSERT_TRUE(daemon->waitForOutput("Retrying container protection update to 1 on next unlock", kTimeout))
        << daemon->output();
    EXPECT_FALSE(answered);
    EXPECT_EQ(files.dataProtectionClassOfItemAtURL(container / "Documents/file").value(), 0);

    ASSERT_TRUE(platform::KeyBag::setDeviceLockStateForTesting(0));
    // Joins the sender. RetryIfLocked has kept this one request open, so the client gets its
    // answer without asking again.
    const Reply reply = change.get();
    EXPECT_EQ(reply.status, 0) << daemon->output();
    EXPECT_EQ(code(reply), 1u) << daemon->output();
    EXPECT_EQ(files.dataProtectionClassOfItemAtURL(container / "Documents/file").value(), 1);
    // The directory takes the new class as well as the file in it, while the file behind the link
    // keeps class 0.
    EXPECT_EQ(files.dataProtectionClassOfItemAtURL(container / "Documents").value(), 1);
    EXPECT_EQ(files.dataProtectionClassOfItemAtURL(root->path() / "outside").value(), 0);
    // The recorded class, as another tool reads the metadata file.
    const std::string command =
        "python3 -c 'import plistlib,sys; print(plistlib.load(open(sys.argv[1], \"rb\"))[\"KqmMetadataInfo\"]"
        "[\"com.orvale.Plenthor.ContentProtectionClass\"])' " +
        (container / containers::kKqmMetadataFileName).native();
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_TRUE(out);
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, out) != nullptr;
    ::pclose(out);
    ASSERT_TRUE(read);
    // The newline is the one that Python's print adds.
    EXPECT_STREQ(line, "1\n");
}

// The kernel's upcall, played by copies of kqm_upcall: one that an entry marks as the sandbox's
// stand-in, one that no entry marks.
class KestrindUpcallProcessTest : public KestrindProcessTest {
  protected:
    // A skip in the base SetUp() returns from that function only, so it is tested here before root
    // is used.
    void SetUp() override {
        KestrindProcessTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        // Both copies are the same program. The entry written below names "kernel" alone, so any
        // difference in how they are treated comes from the registry.
        for (const char* name : {"kernel", "impostor"}) {
            const fs::path copy = root->path() / "bin" / name;
            fs::copy_file(KQM_UPCALL_PATH, copy);
            ::chmod(copy.c_str(), 0755);
        }
        // Written by hand because entitle() copies kqm_client and writes no entry for empty
        // entitlements. This entry grants none: the signing identifier is what marks the sender.
        const Value entry(
            Value::Dict{{"user", Value(0)},
                        {"executable", Value((root->path() / "bin/kernel").native())},
                        {"signingIdentifier", Value(platform::kKernelUpcallSandboxSigningIdentifier)},
                        {"entitlements", Value(Value::Dict{})}});
        const fs::path file = root->path() / "etc/sorvex/entitlements/kernel.plist";
        std::ofstream(file) << platform::plist::encodeXML(entry).value();
        ::chmod(file.c_str(), 0644);
    }

    // kqm_upcall's reply lines, "return <code>" or "<value type>\t<value>".
    std::vector<std::string> upcall(const std::string& program, const std::vector<std::string>& items) {
        std::string command = (root->path() / "bin" / program).native();
        for (const std::string& item : items) {
            command += " '" + item + "'";
        }
        std::vector<std::string> lines;
        FILE* out = ::popen(command.c_str(), "r");
        if (!out) {
            return lines;
        }
        char line[4096];
        while (std::fgets(line, sizeof line, out)) {
            lines.emplace_back(line, std::strcspn(line, "\n"));
        }
        const int status = ::pclose(out);
        // A failed run adds a line of its own, such as "exit 1", or "exit -1" when a signal ended
        // it. Tests that compare all the lines then fail on it and show the reason.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            lines.push_back("exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
        }
        return lines;
    }

    // The values of the lines of one value type, in order.
    static std::vector<std::string> values(const std::vector<std::string>& lines, int type) {
        std::vector<std::string> found;
        // The tab belongs to the prefix, so type 1 matches "1\t..." but not the lines of types 100
        // and 101.
        const std::string prefix = std::to_string(type) + "\t";
        for (const std::string& line : lines) {
            if (line.rfind(prefix, 0) == 0) {
                found.push_back(line.substr(prefix.size()));
            }
        }
        return found;
    }

    // For failure messages, which show the whole reply.
    static std::string joined(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) {
            text += line + "\n";
        }
        return text;
    }
};

TEST_F(KestrindUpcallProcessTest, TheStandInGetsItsContainersAndEveryOtherSenderIsRefused) {
    start();
    // The groups are asked for with b before a, while the reply is expected to list them in sorted
    // order.
    const std::vector<std::string> request = {"0=com.example.app", "3#501", "4=group.b.example",
                                              "4=group.a.example", "6=com.example.system"};
    const std::vector<std::string> made = upcall("kernel", request);
    ASSERT_EQ(values(made, 0), std::vector<std::string>{"1"}) << joined(made) << daemon->output();
    EXPECT_EQ(made.back(), "0\t1");
    const std::vector<std::string> home = values(made, 100);
    const std::vector<std::string> data = values(made, 1);
    ASSERT_EQ(home.size(), 1u) << joined(made);
    ASSERT_EQ(data.size(), 1u) << joined(made);
    // The slash makes sure that the data path lies inside the home directory and does not merely
    // begin with the same characters, as a sibling like home2 would.
    EXPECT_EQ(data[0].rfind(home[0] + "/", 0), 0u) << joined(made);
    EXPECT_TRUE(fs::is_directory(fs::path(data[0]) / "Library/Preferences")) << data[0];
    EXPECT_EQ(values(made, 2), std::vector<std::string>{data[0] + "/tmp"});
    EXPECT_EQ(values(made, 3), (std::vector<std::string>{"group.a.example", "group.b.example"}));
    const std::vector<std::string> groups = values(made, 4);
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_NE(groups[0], groups[1]);
    for (const std::string& group : groups) {
        EXPECT_TRUE(fs::is_directory(fs::path(group) / "Library/Caches")) << group;
    }
    const std::vector<std::string> system = values(made, 101);
    ASSERT_EQ(system.size(), 1u);
    EXPECT_TRUE(fs::is_directory(system[0])) << system[0];
    // Asked again, the same containers.
    EXPECT_EQ(upcall("kernel", request), made) << daemon->output();

    // Another program as root, the stand-in's bytes sent by its child, or a container asked for by
    // anyone but the kernel: nothing made.
    const fs::path dataClass = fs::path(data[0]).parent_path();
    const auto containers = [&] {
        return std::distance(fs::directory_iterator(dataClass), fs::directory_iterator());
    };
    const auto before = containers();
    EXPECT_EQ(upcall("impostor", {"0=com.example.impostor", "3#501"}), std::vector<std::string>{"return 5"})
        << daemon->output();
    // Here the program is the right one and the sending process is not, which gets a different
    // code from that of a program without an entry.
    EXPECT_EQ(upcall("kernel", {"--malformed=handed", "0=com.example.handed", "3#501"}),
              std::vector<std::string>{"return -309"})
        << daemon->output();
    EXPECT_EQ(containers(), before);

    struct Case {
        const char* malformed;
        const char* reply;
    };
    // Each kind of malformed message has its expected code, and the two with a wrong memory size
    // share one. The identifier is the same throughout, so a container made by mistake would show
    // in the count below.
    for (const Case& c : {Case{"simple", "return -304"}, Case{"short-memory", "return -300"},
                          Case{"huge-memory", "return -300"}, Case{"next-id", "return -303"}}) {
        SCOPED_TRACE(c.malformed);
        EXPECT_EQ(upcall("kernel", {std::string("--malformed=") + c.malformed, "0=com.example.bad", "3#501"}),
                  std::vector<std::string>{c.reply})
            << daemon->output();
    }
    EXPECT_EQ(upcall("kernel", {"0=com.example.bad", "8=what"}), std::vector<std::string>{"return 4"});
    EXPECT_EQ(containers(), before);
    // The daemon still serves.
    EXPECT_EQ(upcall("kernel", request), made) << daemon->output();
}

TEST_F(KestrindUpcallProcessTest, OneFailingGroupLeavesTheReplyWithoutAnyPath) {
    start();
    // Makes group.a.example first, so that the later request has to look up an existing container
    // instead of creating one.
    const std::vector<std::string> first =
        upcall("kernel", {"0=com.example.app", "3#501", "4=group.a.example"});
    ASSERT_EQ(values(first, 0), std::vector<std::string>{"1"}) << joined(first) << daemon->output();
    const std::vector<std::string> groupA = values(first, 4);
    ASSERT_EQ(groupA.size(), 1u);
    // A container whose metadata went missing cannot be looked up.
    ASSERT_TRUE(fs::remove(fs::path(groupA[0]) / containers::kKqmMetadataFileName));
    const std::vector<std::string> failed =
        upcall("kernel",
               {"0=com.example.app", "3#501", "4=group.a.example", "4=group.b.example", "4=group.c.example"});
    // The whole reply is a single line with the result 0. Even the paths of the data container and
    // the other two groups are left out, so the caller never gets a partial set.
    EXPECT_EQ(failed, std::vector<std::string>{"0\t0"}) << joined(failed) << daemon->output();
    EXPECT_NE(daemon->output().find("createOrLookupGroupContainersForUser: Failed with error"),
              std::string::npos);
    // The others were made: asked alone, they are found.
    const std::vector<std::string> others =
        upcall("kernel", {"0=com.example.app", "3#501", "4=group.b.example", "4=group.c.example"});
    EXPECT_EQ(values(others, 0), std::vector<std::string>{"1"}) << joined(others);
    EXPECT_EQ(values(others, 4).size(), 2u);
}

// The container migrator's command: the first run moves the legacy entitlements file into the map
// and leaves the four markers, which another program reads; a second one, in a restarted daemon,
// only removes the application groups that nothing names.
TEST_F(KestrindProcessTest, ASecondDataMigrationInARestartedDaemonOnlyReconcilesGroups) {
    if (std::system("python3 -c 'import plistlib' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "python3 writes and reads the files";
    }
    const fs::path library = root->path() / "var/root/Library/Kestrin";
    // Opens the single quote that each script below closes before its path argument. The scripts
    // must therefore use double quotes alone inside.
    const std::string python = "python3 -c 'import os, plistlib, sys; ";
    // Written before the daemon starts. The file maps an identifier to its entitlements, and a
    // separate dictionary beside it lists the identifiers registered by a caller; the migration
    // has to bring the two together in one entry.
    const std::string writeLegacy =
        python +
        "os.makedirs(sys.argv[1], exist_ok=True); "
        "plistlib.dump({\"com.example.legacy\": {\"com.orvale.security.application-groups\": "
        "[\"group.legacy\"]}, "
        "\"com.orvale.Kestrin.EntitlementsRegisteredByCaller\": {\"com.example.legacy\": True}}, "
        "open(os.path.join(sys.argv[1], \"kqm_entitlements.plist\"), \"wb\"), fmt=plistlib.FMT_BINARY)' '" +
        library.native() + "'";
    ASSERT_EQ(std::system(writeLegacy.c_str()), 0);
    entitle("grouped", "com.example.grouped",
            {{"com.orvale.private.Kestrin.allowed", Value(true)},
             {"com.orvale.security.application-groups", Value(Value::Array{Value("group.com.example")})}});
    start();
    // Creates a container for a group that "grouped" names. It must survive the second migration,
    // and its parent directory shows where to plant one that nothing names.
    const Reply paths = send("grouped", {{Key::Command, Value(13)}, {Key::UserID, Value(1)}});
    const std::string* group = at(paths, "ReplyGroupContainerDict")["group.com.example"].asString();
    ASSERT_TRUE(group) << daemon->output();
    const Value::Dict migrate = {{Key::Command, Value(24)}};
    // The client "plain" has the data migration right and not the allowed one, and that is enough
    // for this command.
    EXPECT_EQ(code(send("plain", migrate)), 1u) << daemon->output();
    EXPECT_FALSE(fs::exists(library / "kqm_entitlements.plist"));
    // A failed assert makes Python exit with a nonzero status, which the check on system()
    // catches. sorted(x) lists a dictionary's keys, so each marker must have exactly these two and
    // no more.
    const std::string readBack =
        python +
        "d = sys.argv[1]; "
        "m = plistlib.load(open(os.path.join(d, \"kqm_code_signing_info.plist\"), \"rb\")); "
        "e = m[\"com.example.legacy\"]; "
        "assert e[\"RegisteredByCaller\"] is True and e[\"Invalid\"] is False, e; "
        "assert e[\"CodeSigningInfo\"][\"com.orvale.Kestrin.Entitlements\"] == "
        "{\"com.orvale.security.application-groups\": [\"group.legacy\"]}, e; "
        "names = [\"kqm_bundle_\", \"kqm_acl2_\", \"kqm_group_id_\", \"kqm_code_signing_\"]; "
        "ms = [plistlib.load(open(os.path.join(d, n + \"migration_complete.plist\"), \"rb\")) for n in "
        "names]; "
        "assert all(sorted(x) == [\"KqmMigrationTime\", \"KqmMigrationVersionNumber\"] for x in ms), ms; "
        "assert all(x[\"KqmMigrationVersionNumber\"] == \"Unknown\" for x in ms), ms' '" +
        library.native() + "'";
    EXPECT_EQ(std::system(readBack.c_str()), 0);

    daemon->signal(SIGKILL);
    EXPECT_EQ(daemon->waitForExit(kTimeout), -1);
    // An application group that no identifier names, beside the one that is named.
    const fs::path orphan = fs::path(*group).parent_path() / "0E1F2A3B-4C5D-4E6F-8A9B-0C1D2E3F4A5B";
    // Gives the directory a metadata file, so that it counts as a real container whose identifier,
    // group.orphan, appears in no entitlements.
    const std::string plant =
        python +
        "os.makedirs(sys.argv[1]); "
        "plistlib.dump({\"KqmMetadataIdentifier\": \"group.orphan\", "
        "\"KqmMetadataUUID\": \"5A6B7C8D-9E0F-4A1B-8C2D-3E4F5A6B7C8D\", \"KqmMetadataContentClass\": 7, "
        "\"KqmMetadataPersona\": 501}, open(os.path.join(sys.argv[1], "
        "\".com.orvale.velmarosk.metadata.plist\"), "
        "\"wb\"), fmt=plistlib.FMT_BINARY)' '" +
        orphan.native() + "'";
    ASSERT_EQ(std::system(plant.c_str()), 0);
    // The library directory's files and their contents.
    auto files = [&library] {
        std::vector<std::pair<std::string, std::string>> found;
        for (const auto& entry : fs::directory_iterator(library)) {
            if (entry.is_regular_file()) {
                std::ifstream in(entry.path(), std::ios::binary);
                found.emplace_back(entry.path().filename(),
                                   std::string(std::istreambuf_iterator<char>(in), {}));
            }
        }
        std::sort(found.begin(), found.end());
        return found;
    };
    // Taken while no daemon runs, so nothing can write between this reading and the second
    // migration.
    const auto before = files();

    start();
    EXPECT_EQ(code(send("plain", migrate)), 1u) << daemon->output();
    // The contents are compared and not just the names: each marker holds a migration time, so one
    // written again would be likely to differ.
    EXPECT_EQ(files(), before) << "neither the map nor a marker is written again";
    EXPECT_FALSE(fs::exists(orphan)) << daemon->output();
    EXPECT_TRUE(fs::is_directory(*group));
    EXPECT_EQ(daemon->output().find("Performing group ID migration"), std::string::npos) << daemon->output();
}

// The retry test, on an internal install: the daemon ends (status 0, no reply) 2 s after each
// request while its container's counter says crashes remain, and the start after the last one
// answers 1 and removes the container.
class KestrindRetryTestProcessTest : public KestrindProcessTest {
  protected:
    void SetUp() override {
        KestrindProcessTest::SetUp();
        // The base SetUp() may have skipped, and then there is no root to write the settings into.
        if (IsSkipped()) {
            return;
        }
        // Written before a test calls start(), so the setting is in place from the daemon's first
        // moment.
        const fs::path settings = root->path() / "etc/sorvex/install.plist";
        std::ofstream(settings)
            << platform::plist::encodeXML(Value(Value::Dict{{"InternalInstall", Value(true)}})).value();
        ::chmod(settings.c_str(), 0644);
    }
    // The count is how often the daemon is to end before it answers. It matters when the test's
    // container is new; later requests go by the counter stored there.
    Value::Dict retry(std::uint64_t count) const {
        return {{Key::Command, Value(25)}, {Key::UserID, Value(1)}, {Key::NumRetryCrashes, Value(count)}};
    }
    // The container that holds the retry test's counter, under an identifier of its own. With
    // create false it tells whether the container is still there, and 21 is the answer when it is
    // not.
    Value::Dict retryContainer(bool create) const {
        return {{Key::Command, Value(0)},
                {Key::ContainerClass, Value(2)},
                {Key::UserID, Value(1)},
                {Key::Identifier, Value("com.orvale.retryTest")},
                {Key::CreateIfNecessary, Value(create)}};
    }
};

TEST_F(KestrindRetryTestProcessTest, ACountOfTwoEndsTheDaemonTwiceAndTheThirdStartAnswersOne) {
    // The request is the same each time, so the progress is in the stored counter: the first run
    // logs 2 crashes remaining, the second logs 1, and the start after the loop finds none left.
    for (int crash = 0; crash < 2; ++crash) {
        SCOPED_TRACE(crash);
        start();
        // Taken before the request is sent, so the time measured covers the whole delay and cannot
        // come out shorter than it.
        const auto sent = std::chrono::steady_clock::now();
        const Reply reply = send("entitled", retry(2));
        // The client exits with 2 because the daemon ends without answering, while the daemon's
        // own status is 0: it leaves in an orderly way rather than by a signal.
        EXPECT_EQ(reply.status, 2) << daemon->output();
        EXPECT_EQ(daemon->waitForExit(kTimeout), 0) << daemon->output();
        EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
        EXPECT_NE(daemon->output().find("Crashes Remaining in retry test: " + std::to_string(2 - crash)),
                  std::string::npos)
            << daemon->output();
    }
    start();
    EXPECT_EQ(code(send("entitled", retry(2))), 1u) << daemon->output();
    EXPECT_NE(daemon->output().find("Returning Successfully"), std::string::npos) << daemon->output();
    EXPECT_EQ(code(send("entitled", retryContainer(false))), 21u) << daemon->output();
}

// A counter of 0 left by a test whose container was not removed: no count below 0 to reach, so
// the request succeeds at once instead of ending the daemon at every retry for good.
TEST_F(KestrindRetryTestProcessTest, AStoredCounterOfZeroAnswersOneAtOnce) {
    start();
    // Makes the container ahead of the retry request, so that a counter can be stored in it first.
    const Reply made = send("entitled", retryContainer(true));
    ASSERT_EQ(code(made), 1u) << daemon->output();
    // Stores the counter through the ordinary command for setting a container's value, addressed
    // by the UUID from the reply above.
    const Value::Dict zero = {{Key::Command, Value(5)},
                              {Key::ContainerClass, Value(2)},
                              {Key::UserID, Value(1)},
                              {Key::Identifier, Value("com.orvale.retryTest")},
                              {Key::UUID, at(made, "ReplyUUID")},
                              {Key::Key, Value("CrashCounter")},
                              {Key::Value, Value(0)}};
    ASSERT_EQ(code(send("entitled", zero)), 1u) << daemon->output();
    // Asks for five crashes, but the stored 0 decides. The daemon stays up, logs no crash and
    // removes the container, as the last lookup shows.
    EXPECT_EQ(code(send("entitled", retry(5))), 1u) << daemon->output();
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(daemon->output().find("Crashing"), std::string::npos) << daemon->output();
    EXPECT_EQ(code(send("entitled", retryContainer(false))), 21u) << daemon->output();
}

}  // namespace
}  // namespace svx
