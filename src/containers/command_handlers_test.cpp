#include "containers/command_handlers.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "containers/client/command_protocol.h"
#include "containers/test_environment.h"

namespace svx::containers {
namespace {

using platform::Value;
namespace Key = KqmContainerManagerQLMMessage;

TEST(KqmValidateUserIdTest, TheRequestedUserIsCheckedAndResolvedForTheCaller) {
    struct Case {
        std::uint32_t requested;
        KqmContainerClass containerClass;
        std::uint32_t client;
        bool valid;
        std::uint32_t resolved = 0;
    };
    const std::uint32_t mobile = 501;
    const Case cases[] = {
        {1, 2, 501, true, 501},  {501, 2, 501, true, 501}, {502, 2, 501, false},
        {1, 2, 0, true, mobile}, {501, 1, 0, false},       {33, 1, 0, true, 33},
        {499, 12, 0, true, 499}, {501, 12, 501, false},    {33, 3, 501, true, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.requested << " class " << c.containerClass << " from " << c.client);
        std::uint32_t resolved = 0;
        std::uint64_t result = 1;
        EXPECT_EQ(validateUserId(c.requested, c.containerClass, c.client, mobile, &resolved, &result),
                  c.valid);
        EXPECT_EQ(result, c.valid ? 1u : 38u);
        if (c.valid) {
            EXPECT_EQ(resolved, c.resolved);
        }
    }
}

class KqmCommandHandlersTest : public ::testing::Test {
  protected:
    std::uint64_t run(KqmCommandHandler handler, KqmClientConnection& client, Value::Dict body,
                      platform::qlm::Message* replyOut = nullptr) {
        platform::qlm::Message message(std::move(body));
        platform::qlm::Message reply;
        KqmRequest request{message, reply, nullptr};
        std::uint64_t result = 1;
        handler(request, client, &result);
        if (replyOut) {
            *replyOut = reply;
        }
        return result;
    }
    KqmTestEnvironment test;
};

// Command 0 acts on the caller's own identifier; another one needs other-identifier lookup (which
// "allowed" also gives) or, for a group class, one of the caller's groups.
TEST_F(KqmCommandHandlersTest, CommandZeroActsOnAnotherIdentifierOnlyWithTheRight) {
    struct Case {
        const char* name;
        std::optional<std::string> identifier;  // none: the caller's own
        bool otherIdLookup;
        std::uint32_t user;
        std::uint64_t result;
    };
    const Case cases[] = {
        {"own, by leaving it out", std::nullopt, false, 1, 1},
        {"own, named", "com.example.own", false, 1, 1},
        {"another", "com.example.other", false, 1, 55},
        {"another, with other-identifier lookup", "com.example.other", true, 1, 1},
        {"another, with a user not the caller's", "com.example.other", true, 502, 38},
        {"a group that is not the caller's", "group.com.example", false, 1, 55},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KqmClientConnection client = test.client("com.example.own", 501, c.otherIdLookup);
        Value::Dict body = {{Key::ContainerClass, Value(2u)},
                            {Key::UserID, Value(c.user)},
                            {Key::CreateIfNecessary, Value(true)}};
        if (c.identifier) {
            body.emplace(Key::Identifier, Value(*c.identifier));
        }
        platform::qlm::Message reply;
        EXPECT_EQ(run(KqmHandleCreateOrLookup, client, body, &reply), c.result);
        EXPECT_EQ(reply["ReplyPath"].isNull(), c.result != 1);
    }
}

TEST_F(KqmCommandHandlersTest, StageForDeleteWithAUserListOfAnotherLengthAnswersElevenAndStagesNothing) {
    KqmClientConnection client = test.client("com.example.installer", 0, true);
    for (const Value::Array& users :
         {Value::Array{Value(501u)}, Value::Array{Value(501u), Value(501u), Value(501u)}}) {
        const Value::Dict body = {{Key::ContainerClassesArray, Value(Value::Array{Value(2u), Value(2u)})},
                                  {Key::UserIDsArray, Value(users)},
                                  {Key::UUIDsArray, Value(Value::Array{})},
                                  {Key::IdentifiersArray, Value(Value::Array{Value("a"), Value("b")})}};
        EXPECT_EQ(run(KqmHandleStageForDelete, client, body), 11u);
    }
    EXPECT_TRUE(std::filesystem::is_empty(test.configuration.deathrowDirectory()));
}

// Identifiers that are not a list stage nothing: the lists then differ in length.
TEST_F(KqmCommandHandlersTest, StageForDeleteWithIdentifiersThatAreNoListStagesNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "containers get owners of their own: root only";
    }
    KqmClientConnection client = test.client("com.example.installer", 0, true);
    std::uint64_t error = 1;
    auto record = client.createOrLookupContainerForUser(
        501, std::string("com.example.app"), true, kKqmContainerClassApplicationData, false, true, &error);
    ASSERT_TRUE(record) << error;
    Value::Dict body = {
        {Key::ContainerClassesArray, Value(Value::Array{Value(2u)})},
        {Key::UserIDsArray, Value(Value::Array{Value(1u)})},
        {Key::UUIDsArray, Value(Value::Array{Value::data(record->uuid().bytes().data(), 16)})},
        {Key::IdentifiersArray, Value("com.example.app")}};
    EXPECT_EQ(run(KqmHandleStageForDelete, client, body), 11u);
    EXPECT_TRUE(std::filesystem::exists(record->url()));
    body.insert_or_assign(Key::IdentifiersArray, Value(Value::Array{Value("com.example.app")}));
    EXPECT_EQ(run(KqmHandleStageForDelete, client, body), 1u);
    EXPECT_FALSE(std::filesystem::exists(record->url()));
}

// An old UUID that is there but is none is refused, not read as a replacement without an old
// container; so is a missing new one.
TEST_F(KqmCommandHandlersTest, ReplaceWithAnOldUUIDThatIsNoneOrWithoutANewOneAnswersEleven) {
    KqmClientConnection client = test.client("com.example.installer", 0, true);
    const Value uuid = Value::data(platform::UUID::random().bytes().data(), 16);
    const Value::Dict common = {
        {Key::OldContainerClass, Value(2u)},    {Key::OldContainerUserID, Value(501u)},
        {Key::OldIdentifier, Value("a")},       {Key::NewContainerClass, Value(2u)},
        {Key::NewContainerUserID, Value(501u)}, {Key::NewIdentifier, Value("a")}};
    Value::Dict body = common;
    body.emplace(Key::OldContainerUUID, Value("6A0D3F4E-2B1C-4D5E-8F90-A1B2C3D4E5F6"));
    body.emplace(Key::NewContainerUUID, uuid);
    EXPECT_EQ(run(KqmHandleReplaceContainer, client, body), 11u);
    body = common;
    body.emplace(Key::OldContainerUUID, uuid);
    EXPECT_EQ(run(KqmHandleReplaceContainer, client, body), 11u);
    // Both there, naming no container.
    body.emplace(Key::NewContainerUUID, uuid);
    EXPECT_EQ(run(KqmHandleReplaceContainer, client, body), 21u);
}

}  // namespace
}  // namespace svx::containers
