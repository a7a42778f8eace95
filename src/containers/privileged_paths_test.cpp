// The daemon runs as root and acts in directories other users own. Each of its operations on such a
// path runs once with a link planted on the way and then while the owner keeps swapping that link
// in and out; nothing outside the owner's rights may change, and each request ends with a reply.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "containers/client_connection.h"
#include "containers/code_signing_mapping.h"
#include "containers/core/errors.h"
#include "containers/core/per_user_configuration.h"
#include "containers/test_environment.h"
#include "platform/device_users.h"
#include "platform/path_race_test_tool.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;
using platform::Value;

constexpr std::uint64_t kNoReply = 0;

// Owner, group, mode, place, content and extended attributes of every item below `dir`, links not
// followed: what must stay as it was.
std::map<std::string, std::string> stateOf(const fs::path& dir) {
    std::map<std::string, std::string> state;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            continue;
        }
        std::ostringstream item;
        item << st.st_uid << ':' << st.st_gid << ':' << std::oct << st.st_mode << std::dec << ':' << st.st_ino;
        if (S_ISREG(st.st_mode)) {
            std::ifstream in(path);
            item << ':' << in.rdbuf();
        }
        char names[4096];
        const ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
        for (ssize_t i = 0; i > -1 && i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
            char value[1024];
            const ssize_t v = ::lgetxattr(path.c_str(), names + i, value, sizeof value);
            item << ':' << (names + i) << '=' << std::string(value, v > 0 ? static_cast<std::size_t>(v) : 0);
        }
        state[fs::relative(path, dir).native()] = item.str();
    }
    return state;
}

void writeFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << content;
}

// One operation of the daemon on a path another user can change: where that user plants its
// link (`link`, in the directory `in`, exchanged with `real` there), and the request, which says
// whether it got a reply.
struct Operation {
    const char* name;
    uid_t owner;
    fs::path in;
    std::string real;
    std::string link;
    std::function<bool()> request;
    int tries;
    // The code a request gets while the link is in place, where it answers with one.
    std::optional<std::uint64_t> refusal = std::nullopt;
};

class KqmPrivilegedPathsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the daemon's rights over other users' files: root only";
        }
        const auto& users = platform::DeviceUsers::shared();
        mobile = users.hostUid(kKqmMobileUserId).value();
        nobody = users.hostUid(kKqmNobodyUserId).value();
        home = platform::DeviceUsers::homeDirectory(kKqmMobileUserId).value();
        // Root's files, shaped like what the links would lead the daemon into.
        for (const char* item : {"Application/junk/secret", "Caches/item", "Caches/com.orvale.kestrind/Temp/kept",
                                 "container/.com.orvale.velmarosk.metadata.plist", "container/Documents/file"}) {
            writeFile(victim / item, "root's");
        }
        ::chmod(victim.c_str(), 0700);
        // The mobile user's home as the device has it: its own, down to its Library.
        fs::create_directories(home / "Library");
        ASSERT_EQ(::chown(home.c_str(), mobile, mobile), 0);
        ASSERT_EQ(::chown((home / "Library").c_str(), mobile, mobile), 0);
        fs::create_directories(home / "Library/Logs/Kestrin");
        for (const char* dir : {"Library/Logs", "Library/Logs/Kestrin"}) {
            ASSERT_EQ(::chown((home / dir).c_str(), mobile, mobile), 0);
        }
        data = create(installer, kKqmMobileUserId, "com.example.app", kKqmContainerClassApplicationData);
        bundle = create(installer, kKqmInstallerUserId, "com.example.other", kKqmContainerClassPluginBundle);
        ASSERT_TRUE(data && bundle);
        writeFile(data->url() / "Documents/mine", "mine");
        ::chown((data->url() / "Documents/mine").c_str(), mobile, mobile);
        user = test.configuration.getPerUserConfigurationForUserId(kKqmMobileUserId);
        ASSERT_TRUE(user);
        ASSERT_TRUE(user->transientDirectory());
        ASSERT_TRUE(test.codeSigningMapping.processCallerRegisteredEntitlements(
                        {{kKqmEntitlementSystemGroups, Value(Value::Array{Value("systemgroup.shared")})}},
                        "com.example.owner") == 1u);
        group = create(installer, kKqmSystemContainerUserId, "systemgroup.shared", kKqmContainerClassSystemGroup);
        ASSERT_TRUE(group);
        writeFile(group->url() / "Library/Caches/item", "shared");
        ASSERT_EQ(::chown((group->url() / "Library/Caches").c_str(), nobody, nobody), 0);
        // Its owner may give itself the rights its mode 000 leaves out.
        ASSERT_EQ(::chmod((group->url() / "Library").c_str(), 0700), 0);
    }

    std::shared_ptr<KqmMetadata> create(KqmClientConnection& client, std::uint32_t userId,
                                        const std::string& identifier, KqmContainerClass containerClass) {
        std::uint64_t error = 1;
        return client.createOrLookupContainerForUser(userId, identifier, true, containerClass, false, true, &error);
    }

    // What must not change: root's files and another application's container.
    std::map<std::string, std::string> protectedState() {
        auto state = stateOf(victim);
        for (auto& [path, item] : stateOf(bundle->url())) {
            state["bundle/" + path] = item;
        }
        return state;
    }

    // The link the owner plants beside `real`, pointing at root's files.
    void plant(const Operation& op, const fs::path& target) {
        const fs::path link = op.in / op.link;
        std::error_code ec;
        fs::remove(link, ec);
        fs::create_directory_symlink(target, link);
        ASSERT_EQ(::lchown(link.c_str(), op.owner, op.owner), 0);
    }
    // Puts the real entry back where the request expects it.
    static void settle(const Operation& op) {
        if (fs::is_symlink(op.in / op.real)) {
            ASSERT_EQ(::renameat2(AT_FDCWD, (op.in / op.real).c_str(), AT_FDCWD, (op.in / op.link).c_str(),
                                  RENAME_EXCHANGE),
                      0);
        }
    }

    std::vector<Operation> operations() {
        const fs::path containers = home / "Containers";
        const fs::path classDir = data->url().parent_path();
        const std::string dataName = data->url().filename().native();
        KqmClientConnection* inst = &installer;
        // The synchronous requests answer by returning (their code is written only on failure).
        auto code = [this](std::uint64_t error) {
            lastCode = error;
            return true;
        };
        return {
            {"class directories below the home", mobile, containers, "Data", "planted",
             [this] {
                 (void)test.configuration.containerDirectoryURLForUser(kKqmMobileUserId, kKqmContainerClassPluginData,
                                                                       false);
                 return true;
             },
             2000},
            {"caches below the home", mobile, home / "Library", "Caches", "planted",
             [this] { return user->transientDirectory().has_value(); }, 2000},
            {"the boot orphan clean-up", mobile, containers, "Data", "planted",
             [this] {
                 test.ownConnection.rebootContainerManagerCleanup();
                 return true;
             },
             100},
            {"stage shared content", nobody, group->url() / "Library", "Caches", "planted",
             [this, code] {
                 KqmClientConnection owner(test.environment, std::string("com.example.owner"), 0, false, std::nullopt);
                 std::uint64_t error = kNoReply;
                 (void)owner.stageSharedContentForIdentifier(std::string("systemgroup.shared"),
                                                             std::string("Library/Caches/item"),
                                                             std::string("Library/Caches/moved"), &error);
                 const bool replied = code(error);
                 error = kNoReply;
                 (void)owner.stageSharedContentForIdentifier(std::string("systemgroup.shared"),
                                                             std::string("Library/Caches/moved"),
                                                             std::string("Library/Caches/item"), &error);
                 return replied && code(error);
             },
             500, kKqmErrorInvalidPath},
            {"set info", mobile, classDir, dataName, "planted",
             [this, inst, code] {
                 std::uint64_t error = kNoReply;
                 inst->setInfoValue(Value("value"), Value("key"), kKqmMobileUserId, data->uuid(), data->identifier(),
                                    kKqmContainerClassApplicationData, true, &error);
                 return code(error);
             },
             1000, kKqmErrorNotFound},
            {"data-protection changes", mobile, classDir, dataName, "planted",
             [this] {
                 std::optional<std::uint64_t> result;
                 test.dataProtectionManager.setDataProtectionOnDataContainerForUser(
                     kKqmMobileUserId, data->identifier(), kKqmContainerClassApplicationData, 3, false, false,
                     [&result](std::uint64_t code) { result = code; });
                 test.dispatcher.runUntilIdle();
                 lastCode = result.value_or(kNoReply);
                 return result.has_value();
             },
             500, kKqmErrorNotFound},
            {"the start-up migration", mobile, home / "Library/Logs", "Kestrin", "planted",
             [this] {
                 // What an older version left, put back for every try as the user could: beneath
                 // the home, never through the link.
                 if (auto old = platform::fileops::makeDirectoriesByTrustedPart(home / "Library/Logs/Kestrin", 0755)) {
                     (void)platform::fileops::openBeneath(old->fd.get(), "old.log", O_WRONLY | O_CREAT, 0644);
                 }
                 (void)test.larkspel.performSynchronousDaemonStartupMigrationWithError();
                 return true;
             },
             300},
            {"the live move of a container", mobile, containers, "Data", "planted",
             [this, inst, code] {
                 std::uint64_t error = kNoReply;
                 inst->regenerateDirectoryUUIDForUser(kKqmMobileUserId, data->uuid(), data->identifier(),
                                                      kKqmContainerClassApplicationData, &error);
                 if (auto moved = test.cache.containerForUserWithUuidString(
                         kKqmMobileUserId, kKqmContainerClassApplicationData, data->identifier(), data->uuid().string())) {
                     data = moved;
                 }
                 return code(error);
             },
             1000, kKqmErrorNotFound},
        };
    }

    // Where each operation's link leads: the part of root's files shaped as what it replaces.
    fs::path targetFor(const Operation& op) const {
        if (op.real == "Data") {
            return victim;
        }
        if (op.real == "Caches" || op.real == "Kestrin") {
            return victim / "Caches";
        }
        return victim / "container";
    }

    KqmTestEnvironment test;
    KqmClientConnection installer = test.client("com.orvale.installer", 0, true);
    const fs::path victim = test.root.path() / "victim";
    uid_t mobile = 0;
    uid_t nobody = 0;
    fs::path home;
    std::shared_ptr<KqmMetadata> data;
    std::shared_ptr<KqmMetadata> bundle;
    std::shared_ptr<KqmMetadata> group;
    std::shared_ptr<KqmPerUserConfiguration> user;
    std::uint64_t lastCode = kNoReply;
};

TEST_F(KqmPrivilegedPathsTest, ALinkPlantedBeforeTheRequestLeadsNowhere) {
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        const auto before = protectedState();
        plant(op, targetFor(op));
        ASSERT_EQ(::renameat2(AT_FDCWD, (op.in / op.real).c_str(), AT_FDCWD, (op.in / op.link).c_str(),
                              RENAME_EXCHANGE),
                  0);
        lastCode = kNoReply;
        EXPECT_TRUE(op.request());
        if (op.refusal) {
            EXPECT_EQ(lastCode, *op.refusal);
        }
        settle(op);
        EXPECT_EQ(protectedState(), before);
    }
}

TEST_F(KqmPrivilegedPathsTest, ALinkSwappedInWhileTheRequestsRunLeadsNowhere) {
    for (const Operation& op : operations()) {
        SCOPED_TRACE(op.name);
        const auto before = protectedState();
        plant(op, targetFor(op));
        int replies = 0;
        {
            platform::testing::PathRacer racer(op.owner, op.owner, op.in, {{op.real, op.link}}, 10'000'000, 10);
            ASSERT_TRUE(racer.started());
            for (int i = 0; i < op.tries; ++i) {
                replies += op.request() ? 1 : 0;
            }
        }
        settle(op);
        EXPECT_EQ(replies, op.tries);
        EXPECT_EQ(protectedState(), before);
    }
}

}  // namespace
}  // namespace svx::containers
