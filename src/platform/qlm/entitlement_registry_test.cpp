#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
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

class QlmEntitlementRegistryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the registry trusts only files owned by root";
        }
        fs::create_directories(directory);
        fs::permissions(directory, fs::perms(0755));
    }

    static Value entry(const std::string& executable, Value::Dict entitlements) {
        return Value(
            Value::Dict{{"executable", Value(executable)}, {"entitlements", Value(std::move(entitlements))}});
    }

    void writeFile(const std::string& name, const std::string& contents, mode_t mode = 0644) {
        fs::path path = directory / name;
        std::ofstream(path) << contents;
        ::chmod(path.c_str(), mode);
    }
    void writeEntry(const std::string& name, const Value& value, mode_t mode = 0644) {
        writeFile(name, plist::encodeXML(value).value(), mode);
    }

    // A live connection whose peer is this process.
    std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> livePair() {
        auto pair = Connection::createPair(*queue, *queue);
        EXPECT_TRUE(pair);
        return *pair;
    }

    ScopedTestRoot root;
    ManualDispatcher dispatcher;
    std::shared_ptr<Queue> queue = Queue::createSerial("qlm.entitlements");
    fs::path directory = root.path() / "etc/sorvex/entitlements";
    std::string self = fs::read_symlink("/proc/self/exe").native();
};

TEST_F(QlmEntitlementRegistryTest, UntrustedOrMalformedFilesAreIgnored) {
    struct Case {
        const char* name;
        std::string contents;  // empty: a symbolic link to a good file
        mode_t mode;
        const char* logged;  // null: the file is trusted
        mode_t directoryMode = 0755;
    };
    std::string good = plist::encodeXML(entry(self, {{"com.orvale.svx.a", Value(true)}})).value();
    Case cases[] = {
        {"root-owned, closed to others", good, 0644, nullptr},
        {"group-writable", good, 0664, "must be owned by root and not writable by group or others"},
        {"writable by others", good, 0646, "must be owned by root and not writable by group or others"},
        {"group-writable directory", good, 0644, "Ignoring entitlement registry", 0775},
        {"symbolic link", "", 0644, "cannot open"},
        {"not a property list", "{executable = x}", 0644, "not a property list"},
        {"relative executable", plist::encodeXML(entry("bin/x", {{"com.orvale.svx.a", Value(true)}})).value(),
         0644, "\"executable\" is not an absolute path"},
        {"entitlements not a dictionary",
         plist::encodeXML(Value(Value::Dict{{"executable", Value(self)}, {"entitlements", Value(true)}}))
             .value(),
         0644, "\"entitlements\" is not a dictionary"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(directory);
        fs::create_directories(directory);
        ::chmod(directory.c_str(), c.directoryMode);
        if (c.contents.empty()) {
            writeFile("target.data", good);
            fs::create_symlink(directory / "target.data", directory / "self.plist");
        } else {
            writeFile("self.plist", c.contents, c.mode);
        }
        CapturedLog log;
        auto pair = livePair();
        EntitlementRegistry registry(directory);
        Value::Dict values =
            registry.copyValuesForEntitlements(pair.first->peer().token, {"com.orvale.svx.a"});
        if (c.logged == nullptr) {
            EXPECT_EQ(values, (Value::Dict{{"com.orvale.svx.a", Value(true)}}));
            EXPECT_FALSE(log.contains("Ignoring"));
        } else {
            EXPECT_TRUE(values.empty());
            EXPECT_EQ(log.count(c.logged), 1u) << c.logged;
        }
    }
}

TEST_F(QlmEntitlementRegistryTest, OnlyLivePeersHoldAndOnlyTheNamesAskedForAreGiven) {
    EntitlementRegistry& registry = EntitlementRegistry::sharedInstance();  // follows the test root
    PeerIdentity me = PeerIdentity::ofProcess(::getpid(), ::geteuid(), ::getegid());
    std::vector<std::string> names = {"com.orvale.svx.a", "com.orvale.svx.b", "com.orvale.svx.absent"};

    auto pair = livePair();
    ASSERT_EQ(pair.first->peer().token, me.token);
    EXPECT_TRUE(registry.copyValuesForEntitlements(me.token, names).empty());  // not in the registry yet

    writeEntry("self.plist", entry(self, {{"com.orvale.svx.a", Value(true)},
                                          {"com.orvale.svx.b", Value(Value::Array{Value("svc.x")})},
                                          {"com.orvale.svx.c", Value(3)}}));
    EXPECT_EQ(registry.copyValuesForEntitlements(me.token, names),
              (Value::Dict{{"com.orvale.svx.a", Value(true)},
                           {"com.orvale.svx.b", Value(Value::Array{Value("svc.x")})}}));
    EXPECT_EQ(registry.copyValueForEntitlement(pair.second->peer(), "com.orvale.svx.c"), Value(3));
    EXPECT_TRUE(registry.copyValueForEntitlement(pair.second->peer(), "com.orvale.svx.absent").isNull());
    PeerIdentity otherExecutable = pair.second->peer();
    otherExecutable.executablePath = "/usr/bin/other";
    EXPECT_TRUE(registry.copyValueForEntitlement(otherExecutable, "com.orvale.svx.c").isNull());

    // A token holds as long as one of its connections is open.
    AuditToken stranger = me.token;
    AuditToken::Words words = stranger.words();
    words[7] += 1;  // same pid, another process life
    EXPECT_TRUE(registry.copyValuesForEntitlements(AuditToken(words), names).empty());
    pair.first.reset();
    EXPECT_FALSE(registry.copyValuesForEntitlements(me.token, names).empty());
    pair.second.reset();
    EXPECT_TRUE(registry.copyValuesForEntitlements(me.token, names).empty());
}

}  // namespace
}  // namespace svx::platform::qlm
