#include "containers/command_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "containers/client/command_protocol.h"
#include "containers/core/errors.h"
#include "containers/test_environment.h"
#include "platform/plist.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;
namespace qlm = platform::qlm;
using platform::Value;
namespace Key = KqmContainerManagerQLMMessage;

// The caller is this test program, entitled by an entry of the registry below the test root.
class KqmCommandServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the registry trusts only files owned by root";
        }
        for (const fs::path& dir : {test.root.path() / "etc", test.root.path() / "etc/sorvex", registry}) {
            fs::create_directories(dir);
            ::chmod(dir.c_str(), 0755);
        }
    }

    void entitle(const Value::Dict& entitlements) {
        fs::remove(registry / "self.plist");
        if (entitlements.empty()) {
            return;
        }
        const Value entry(Value::Dict{{"user", Value(static_cast<std::int64_t>(::geteuid()))},
                                      {"executable", Value(fs::read_symlink("/proc/self/exe").native())},
                                      {"signingIdentifier", Value("com.example.caller")},
                                      {"entitlements", Value(entitlements)}});
        std::ofstream(registry / "self.plist") << platform::plist::encodeXML(entry).value();
        ::chmod((registry / "self.plist").c_str(), 0644);
    }

    // The reply's "ReplyError", or 0 when the connection was cancelled instead.
    std::uint64_t send(Value::Dict request) {
        auto pair = qlm::Connection::createPair(*serverQueue, *clientQueue);
        EXPECT_TRUE(pair);
        service.acceptConnection(pair->first);
        pair->second->setEventHandler([](const qlm::Event&) {});
        pair->second->resume();
        std::optional<platform::Result<qlm::Message>> reply;
        pair->second->sendWithReply(qlm::Message(std::move(request)), *clientQueue,
                                    [&](platform::Result<qlm::Message> r) { reply = std::move(r); });
        test.dispatcher.runUntilIdle();
        EXPECT_TRUE(reply);
        pair->second->cancel();
        pair->first->cancel();
        test.dispatcher.runUntilIdle();
        return reply && *reply ? (**reply)["ReplyError"].asUInt().value_or(0) : 0;
    }

    KqmTestEnvironment test;
    fs::path registry = test.root.path() / "etc/sorvex/entitlements";
    KqmRegistryCallerIdentity identity;
    KqmCommandService service{test.environment, identity};
    std::shared_ptr<platform::Queue> serverQueue = platform::Queue::createSerial("server");
    std::shared_ptr<platform::Queue> clientQueue = platform::Queue::createSerial("client");
};

TEST_F(KqmCommandServiceTest, EachCommandNeedsItsEntitlementReadAtEveryMessage) {
    const Value::Dict other = {{Key::Command, Value(0)},
                               {Key::ContainerClass, Value(2)},
                               {Key::UserID, Value(1)},
                               {Key::Identifier, Value("com.example.other")},
                               {Key::CreateIfNecessary, Value(true)}};
    const Value::Dict wipe = {
        {Key::Command, Value(11)}, {Key::UserID, Value(1)}, {Key::Identifier, Value("x")}};
    struct Case {
        const char* name;
        Value::Dict entitlements;
        Value::Dict request;
        std::uint64_t result;  // 0: cancelled
    };
    const Case cases[] = {
        {"no entitlements, a command that needs none", {}, other, 0},
        {"no right for another identifier", {{kKqmEntitlementDataMigration, Value(true)}}, other, 55},
        {"other-identifier lookup", {{kKqmEntitlementOtherIdLookup, Value(true)}}, other, 1},
        {"allowed", {{kKqmEntitlementAllowed, Value(true)}}, other, 1},
        {"other-identifier lookup is not allowed",
         {{kKqmEntitlementOtherIdLookup, Value(true)}},
         {{Key::Command, Value(1)}},
         0},
        {"a wipe list that is not a list", {{kKqmEntitlementWipeContainer, Value("x")}}, wipe, 0},
        {"a wipe list",
         {{kKqmEntitlementWipeContainer, Value(Value::Array{Value("x")})}},
         wipe,
         kKqmErrorNotFound},
        {"the data migration", {{kKqmEntitlementDataMigration, Value(true)}}, {{Key::Command, Value(24)}}, 1},
        {"command 27", {{kKqmEntitlementAllowed, Value(true)}}, {{Key::Command, Value(27)}}, 0},
        {"command 21 replies from its completion",
         {{kKqmEntitlementAllowed, Value(true)}},
         {{Key::Command, Value(21)},
          {Key::ContainerClass, Value(2)},
          {Key::UserID, Value(1)},
          {Key::Identifier, Value("com.example.none")},
          {Key::DataProtectionClass, Value(1)}},
         21},
        {"command 21 for a user the class does not have",
         {{kKqmEntitlementAllowed, Value(true)}},
         {{Key::Command, Value(21)}, {Key::ContainerClass, Value(2)}, {Key::UserID, Value(33)}},
         38},
        {"a command with upper bits set",
         {{kKqmEntitlementAllowed, Value(true)}},
         {{Key::Command, Value(1ull << 32)}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        entitle(c.entitlements);
        EXPECT_EQ(send(c.request), c.result);
    }
}

}  // namespace
}  // namespace svx::containers
