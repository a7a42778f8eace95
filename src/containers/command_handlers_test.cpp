/*
 * Calls the command handlers directly, with no connection behind them: a test fills a request
 * dictionary, passes it with a client connection to one handler, and checks the result code and
 * the reply. The result code is 1 on success and another number on refusal, so many checks expect
 * one exact number to show which rule refused. The fixture's environment is shared by the clients
 * of one test, so what one request stores the next can see, and several case tables depend on
 * their order. The user-id check is tested first and on its own, since the user fields in later
 * requests rely on its rules.
 */
#include "containers/command_handlers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "containers/client/command_protocol.h"
#include "containers/code_signing_mapping.h"
#include "containers/test_environment.h"

namespace svx::containers {
namespace {

using platform::Value;
namespace Key = KqmContainerManagerQLMMessage;

// A requested user of 1 is resolved rather than taken literally: for class 2 it becomes 501 when
// the client runs as 501, and the mobile user, also 501, when the client runs as 0. The class
// matters as much as the user: from client 0, user 501 is refused for class 1 while 33 passes, and
// 499 passes for class 12. Class 3 lets client 501 name user 33, though for class 2 the same
// client may not name 502.
TEST(KqmValidateUserIdTest, TheRequestedUserIsCheckedAndResolvedForTheCaller) {
    struct Case {
        std::uint32_t requested;
        KqmContainerClass containerClass;
        std::uint32_t client;
        bool valid;
        // Defaulted so that the refused rows can leave it out; it is not compared for them.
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
        // Starts at 1, so success passes whether the check writes 1 or leaves the value alone,
        // while a refusal must really store 38.
        std::uint64_t result = 1;
        EXPECT_EQ(validateUserId(c.requested, c.containerClass, c.client, mobile, &resolved, &result),
                  c.valid);
        EXPECT_EQ(result, c.valid ? 1u : 38u);
        // On refusal only the return value and the code are checked; nothing is promised here
        // about the resolved user.
        if (c.valid) {
            EXPECT_EQ(resolved, c.resolved);
        }
    }
}

// GoogleTest builds a new fixture object for each test, so the environment member is constructed
// anew each time, while all steps within one test share it.
class KqmCommandHandlersTest : public ::testing::Test {
  protected:
    // Takes the body by value because the message consumes it; a caller can therefore pass the
    // same dictionary again, changed or not, for a second request.
    std::uint64_t run(KqmCommandHandler handler, KqmClientConnection& client, Value::Dict body,
                      platform::qlm::Message* replyOut = nullptr) {
        platform::qlm::Message message(std::move(body));
        platform::qlm::Message reply;
        // The request only refers to the message and the reply, so both locals have to outlive the
        // handler call. The connection is null: what a handler answers is read from the reply
        // message, not received from a peer.
        KqmRequest request{message, reply, nullptr};
        std::uint64_t result = 1;
        handler(request, client, &result);
        // Tests that look only at the result code leave the pointer null and the reply is dropped.
        if (replyOut) {
            *replyOut = reply;
        }
        return result;
    }
    // Requests and the one reply key each is checked by, sent by a caller running as user 501.
    struct ReplyCase {
        const char* name;
        KqmCommandHandler handler;
        Value::Dict body;
        std::uint64_t result;
        const char* replyKey;
        Value reply;  // null: the key is absent
    };
    // Runs the cases in order against one environment, so a case may depend on an earlier one, as
    // reading an info value depends on the case that set it. Only the named reply key is compared;
    // a null expectation means the key must be absent.
    void expectReplies(const std::vector<ReplyCase>& cases, const std::string& caller, bool otherIdLookup) {
        for (const ReplyCase& c : cases) {
            SCOPED_TRACE(c.name);
            // A new client for each case: whatever carries over from one case to the next does so
            // through the environment, not through the connection.
            KqmClientConnection client = test.client(caller, 501, otherIdLookup);
            platform::qlm::Message reply;
            EXPECT_EQ(run(c.handler, client, c.body, &reply), c.result);
            EXPECT_EQ(reply[c.replyKey], c.reply);
        }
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
    // User 1 resolves to the caller's 501. The row with 502 has the lookup right and still gets 38
    // rather than 55: the right covers other identifiers, not other users.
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
        // Creation is asked for in each row, so a success does not need a container made
        // beforehand.
        Value::Dict body = {{Key::ContainerClass, Value(2u)},
                            {Key::UserID, Value(c.user)},
                            {Key::CreateIfNecessary, Value(true)}};
        // For the caller's own identifier the key is left out altogether, not sent with a null
        // value.
        if (c.identifier) {
            body.emplace(Key::Identifier, Value(*c.identifier));
        }
        platform::qlm::Message reply;
        EXPECT_EQ(run(KqmHandleCreateOrLookup, client, body, &reply), c.result);
        // The path is present exactly when the result is 1, so a refusal must not give away a
        // path.
        EXPECT_EQ(reply["ReplyPath"].isNull(), c.result != 1);
    }
}

TEST_F(KqmCommandHandlersTest, StageForDeleteWithAUserListOfAnotherLengthAnswersElevenAndStagesNothing) {
    KqmClientConnection client = test.client("com.example.installer", 0, true);
    // Two classes and two identifiers are sent with one user, then with three, so both a shorter
    // and a longer user list are covered.
    for (const Value::Array& users :
         {Value::Array{Value(501u)}, Value::Array{Value(501u), Value(501u), Value(501u)}}) {
        const Value::Dict body = {{Key::ContainerClassesArray, Value(Value::Array{Value(2u), Value(2u)})},
                                  {Key::UserIDsArray, Value(users)},
                                  {Key::UUIDsArray, Value(Value::Array{})},
                                  {Key::IdentifiersArray, Value(Value::Array{Value("a"), Value("b")})}};
        EXPECT_EQ(run(KqmHandleStageForDelete, client, body), 11u);
    }
    // Checked once, after both requests. The directory has to exist already, since this overload
    // of is_empty throws when it cannot read the path.
    EXPECT_TRUE(std::filesystem::is_empty(test.configuration.deathrowDirectory()));
}

// Identifiers that are not a list stage nothing: the lists then differ in length.
TEST_F(KqmCommandHandlersTest, StageForDeleteWithIdentifiersThatAreNoListStagesNothing) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "containers get owners of their own: root only";
    }
    KqmClientConnection client = test.client("com.example.installer", 0, true);
    std::uint64_t error = 1;
    // A real container is needed here: with nothing to stage, the existence check after the
    // refused request would prove nothing.
    auto record = client.createOrLookupContainerForUser(
        501, std::string("com.example.app"), true, kKqmContainerClassApplicationData, false, true, &error);
    ASSERT_TRUE(record) << error;
    Value::Dict body = {
        {Key::ContainerClassesArray, Value(Value::Array{Value(2u)})},
        {Key::UserIDsArray, Value(Value::Array{Value(1u)})},
        {Key::UUIDsArray, Value(Value::Array{Value::data(record->uuid().bytes().data(), 16)})},
        {Key::IdentifiersArray, Value("com.example.app")}};
    EXPECT_EQ(run(KqmHandleStageForDelete, client, body), 11u);
    // Has to come before the corrected request, which takes the container away from this path.
    EXPECT_TRUE(std::filesystem::exists(record->url()));
    // Only the identifiers change, from a plain string to a list of one. The success that follows
    // shows that the other fields were good and that the string caused the 11. The key is already
    // there, so emplace would leave the old value in place.
    body.insert_or_assign(Key::IdentifiersArray, Value(Value::Array{Value("com.example.app")}));
    EXPECT_EQ(run(KqmHandleStageForDelete, client, body), 1u);
    EXPECT_FALSE(std::filesystem::exists(record->url()));
}

// An old UUID that is there but is none is refused, not read as a replacement without an old
// container; so is a missing new one.
TEST_F(KqmCommandHandlersTest, ReplaceWithAnOldUUIDThatIsNoneOrWithoutANewOneAnswersEleven) {
    KqmClientConnection client = test.client("com.example.installer", 0, true);
    const Value uuid = Value::data(platform::UUID::random().bytes().data(), 16);
    // Classes, users and identifiers are the same in all three requests, so a change in the result
    // can come only from the UUID fields.
    const Value::Dict common = {
        {Key::OldContainerClass, Value(2u)},    {Key::OldContainerUserID, Value(501u)},
        {Key::OldIdentifier, Value("a")},       {Key::NewContainerClass, Value(2u)},
        {Key::NewContainerUserID, Value(501u)}, {Key::NewIdentifier, Value("a")}};
    Value::Dict body = common;
    // Text in UUID form, where the valid requests carry 16 bytes of data.
    body.emplace(Key::OldContainerUUID, Value("6A0D3F4E-2B1C-4D5E-8F90-A1B2C3D4E5F6"));
    body.emplace(Key::NewContainerUUID, uuid);
    EXPECT_EQ(run(KqmHandleReplaceContainer, client, body), 11u);
    // Starts over from the common fields, because emplace would not replace the text UUID already
    // in the body.
    body = common;
    body.emplace(Key::OldContainerUUID, uuid);
    EXPECT_EQ(run(KqmHandleReplaceContainer, client, body), 11u);
    // Both there, naming no container.
    body.emplace(Key::NewContainerUUID, uuid);
    // With both UUIDs well formed the code moves from 11 to 21: the request passed the field
    // checks and failed because the random UUID belongs to no container.
    EXPECT_EQ(run(KqmHandleReplaceContainer, client, body), 21u);
}

// The group commands serve the caller's own groups from the code-signing map; command 0 may name
// one of them instead of the caller's own identifier.
TEST_F(KqmCommandHandlersTest, GroupCommandsServeTheCallersGroupsAndRefuseOthers) {
    // The application groups are given as a single string and the system groups as an array; the
    // replies below show that both forms are taken up.
    const Value::Dict entitlements = {
        {kKqmEntitlementApplicationGroups, Value("group.own")},
        {kKqmEntitlementSystemGroups, Value(Value::Array{Value("systemgroup.s")})}};
    ASSERT_EQ(test.codeSigningMapping.processCallerRegisteredEntitlements(entitlements, "com.example.own"),
              1u);
    // The foreign group is registered for another identifier, so its refusal below rests on whose
    // group it is and not on the group being unknown.
    ASSERT_EQ(test.codeSigningMapping.processCallerRegisteredEntitlements(
                  {{kKqmEntitlementApplicationGroups, Value("group.foreign")}}, "com.example.other"),
              1u);
    std::uint64_t error = 1;
    // Made before the cases run, since the first lookup below does not ask for creation and the
    // expected replies need the actual paths.
    const std::string own = test.ownConnection
                                .createOrLookupContainerForUser(
                                    501, "group.own", true, kKqmContainerClassAppGroup, false, true, &error)
                                ->url()
                                .native();
    const std::string system =
        test.ownConnection
            .createOrLookupContainerForUser(499, "systemgroup.s", true, kKqmContainerClassSystemGroup, false,
                                            true, &error)
            ->url()
            .native();
    const Value::Dict mine = {{Key::UserID, Value(1)}};
    // The request for the foreign group sets the create flag, which gives the check after the
    // table its point: a refusal that came too late would leave a container behind. Command 16
    // gets an empty body, so it must work without a user or identifier.
    const std::vector<ReplyCase> cases = {
        {"0: one of the caller's groups",
         KqmHandleCreateOrLookup,
         {{Key::ContainerClass, Value(7)}, {Key::UserID, Value(1)}, {Key::Identifier, Value("group.own")}},
         1,
         "ReplyPath",
         Value(own)},
        {"0: a group of another identifier",
         KqmHandleCreateOrLookup,
         {{Key::ContainerClass, Value(7)},
          {Key::UserID, Value(1)},
          {Key::Identifier, Value("group.foreign")},
          {Key::CreateIfNecessary, Value(true)}},
         55,
         "ReplyPath",
         Value()},
        {"13", KqmHandleGroupContainerPaths, mine, 1, "ReplyGroupContainerDict",
         Value(Value::Dict{{"group.own", Value(own)}})},
        {"13 for another identifier",
         KqmHandleGroupContainerPaths,
         {{Key::UserID, Value(1)}, {Key::Identifier, Value("com.example.other")}},
         55,
         "ReplyGroupContainerDict",
         Value()},
        {"14", KqmHandleGroupContainerIdentifiers, mine, 1, "ReplyGroupIdentifiersArray",
         Value(Value::Array{Value("group.own")})},
        {"16",
         KqmHandleSystemGroupContainerPaths,
         {},
         1,
         "ReplyGroupContainerDict",
         Value(Value::Dict{{"systemgroup.s", Value(system)}})},
        {"17: a system group of the caller",
         KqmHandleSystemGroupContainer,
         {{Key::GroupIdentifier, Value("systemgroup.s")}},
         1,
         "ReplyPath",
         Value(system)},
        {"17: a system group not the caller's",
         KqmHandleSystemGroupContainer,
         {{Key::GroupIdentifier, Value("systemgroup.t")}},
         55,
         "ReplyPath",
         Value()},
    };
    // Without other-identifier lookup, so access to the groups can come only from the registered
    // entitlements.
    expectReplies(cases, "com.example.own", false);
    // Nothing was made for the refused requests.
    EXPECT_EQ(test.cache.allContainerIdentifiersForUser(501, kKqmContainerClassAppGroup, false).value(),
              std::vector<std::string>{"group.own"});
}

TEST_F(KqmCommandHandlersTest, CodeSigningCommandsRegisterAnswerAndInvalidate) {
    const Value::Dict info = {
        {kKqmCodeSigningEntitlementsKey, Value(Value::Dict{{"com.example.flag", Value(true)}})}};
    struct Case {
        const char* name;
        KqmCommandHandler handler;
        Value::Dict body;
        std::uint64_t result;
        Value reply;  // "ReplyInfoDictionary"; null: absent
    };
    // The order matters: 18 registers the info, 19 reads it back, 20 drops it, and the same 19
    // then answers 21. In the first row the name holds the command number, while the expected 18
    // is a result code that happens to be equal.
    const Case cases[] = {
        {"18 without an identifier",
         KqmHandleSetCodeSigningInfo,
         {{Key::CodeSigningInfo, Value(info)}},
         18,
         Value()},
        {"18",
         KqmHandleSetCodeSigningInfo,
         {{Key::CodeSigningInfo, Value(info)},
          {Key::Identifier, Value("com.example.app")},
          {Key::OptionsDictionary, Value(Value::Dict{{kKqmCodeSigningOptionDataContainerClass, Value(2)}})}},
         1,
         Value()},
        {"19", KqmHandleGetCodeSigningInfo, {{Key::Identifier, Value("com.example.app")}}, 1, Value(info)},
        {"19 for an unknown identifier",
         KqmHandleGetCodeSigningInfo,
         {{Key::Identifier, Value("com.example.none")}},
         21,
         Value()},
        {"20", KqmHandleInvalidateCodeSigningInfo, {}, 1, Value()},
        {"19 after 20: no bundle container",
         KqmHandleGetCodeSigningInfo,
         {{Key::Identifier, Value("com.example.app")}},
         21,
         Value()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new connection for each command, so the info read by 19 must have been kept outside
        // the connection that registered it.
        KqmClientConnection client = test.client("com.orvale.installer", 0, true);
        platform::qlm::Message reply;
        EXPECT_EQ(run(c.handler, client, c.body, &reply), c.result);
        EXPECT_EQ(reply["ReplyInfoDictionary"], c.reply);
    }
    // The container class given in the options of command 18 is still known after command 20,
    // although the info itself can no longer be read.
    EXPECT_EQ(test.codeSigningMapping.dataContainerTypeForIdentifier("com.example.app"), 2u);
}

// The handlers of the other operations put their results under their reply keys; command 11 wipes
// class 4 whatever class the request names.
TEST_F(KqmCommandHandlersTest, OtherOperationsAnswerUnderTheirReplyKeys) {
    // This client runs as user 0 and prepares containers owned by user 501; the cases below are
    // sent by another client, running as 501.
    KqmClientConnection installer = test.client("com.orvale.installer", 0, true);
    std::uint64_t error = 1;
    auto data = installer.createOrLookupContainerForUser(
        501, std::string("com.example.app"), true, kKqmContainerClassApplicationData, false, true, &error);
    auto plugin = installer.createOrLookupContainerForUser(501, std::string("com.example.plugin"), true,
                                                           kKqmContainerClassPluginData, false, true, &error);
    ASSERT_TRUE(data && plugin) << error;
    const Value uuid = Value::data(data->uuid().bytes().data(), 16);
    const Value::Dict addressed = {{Key::ContainerClass, Value(2)},
                                   {Key::UserID, Value(1)},
                                   {Key::Identifier, Value("com.example.app")},
                                   {Key::UUID, uuid}};
    // A fresh container holds its record and empty directories, which count nothing.
    struct stat record {};
    ASSERT_EQ(::lstat(KqmMetadata::metadataFileURL(data->url()).c_str(), &record), 0);
    // st_blocks counts units of 512 bytes whatever the block size of the file system: 8 blocks
    // give 4096. It is measured before the cases run, so the expectation for command 23 holds only
    // while the value stored by command 5 adds no block.
    const Value recordBytes(static_cast<unsigned long long>(record.st_blocks) * 512);
    // Inserting does not overwrite, so a key given by the case wins over the common one. The disk
    // usage case with a random UUID relies on this to keep its own.
    auto with = [&](Value::Dict more) {
        more.insert(addressed.begin(), addressed.end());
        return more;
    };
    // Command 5 must stay ahead of 6 and 7, which read back the "k" it stores. The failed disk
    // usage request differs from the other failures: its reply key is present and holds 0.
    const std::vector<ReplyCase> cases = {
        {"1",
         KqmHandleListContainers,
         {{Key::ContainerClass, Value(2)}, {Key::UserID, Value(1)}},
         1,
         "ReplyUUIDsArray",
         Value(Value::Array{uuid})},
        {"5", KqmHandleSetInfoValue, with({{Key::Key, Value("k")}, {Key::Value, Value("v")}}), 1,
         "ReplyInfoValue", Value()},
        {"6", KqmHandleGetInfoValue, with({{Key::Key, Value("k")}}), 1, "ReplyInfoValue", Value("v")},
        {"6 without a key", KqmHandleGetInfoValue, addressed, 38, "ReplyInfoValue", Value()},
        {"7", KqmHandleGetMetadata, with({{Key::InfoDictRequested, Value(true)}}), 1, "ReplyInfoDictionary",
         Value(Value::Dict{{"k", Value("v")}})},
        {"7 without the info", KqmHandleGetMetadata, addressed, 1, "ReplyPath", Value(data->url().native())},
        {"23", KqmHandleDiskUsage, addressed, 1, "ReplyDiskUsage", recordBytes},
        {"23 of no container", KqmHandleDiskUsage,
         with({{Key::UUID, Value::data(platform::UUID::random().bytes().data(), 16)}}), 21, "ReplyDiskUsage",
         Value(0ull)},
        {"12 of a container of another user",
         KqmHandleDeleteDataContent,
         {{Key::ContainerClass, Value(2)},
          {Key::UserID, Value(502)},
          {Key::Identifier, Value("com.example.app")}},
         38,
         "ReplyPath",
         Value()},
    };
    expectReplies(cases, "com.example.host", true);

    // Built directly rather than through the environment's helper, to pass a list of identifiers.
    // Both the plugin and the app are on it, so the different results below do not come from one
    // being left out.
    KqmClientConnection host(test.environment, std::string("com.example.host"), 0, true,
                             Value::Array{Value("com.example.plugin"), Value("com.example.app")});
    // One marker directory in each container: the first must vanish with the wipe, the second must
    // survive.
    std::filesystem::create_directories(plugin->url() / "Documents/old");
    std::filesystem::create_directories(data->url() / "Documents/kept");
    // Names class 2 although the plugin's container was made as plugin data, so the success below
    // shows that the requested class is not the one used.
    const Value::Dict wipe = {{Key::ContainerClass, Value(2)},
                              {Key::UserID, Value(1)},
                              {Key::Identifier, Value("com.example.plugin")}};
    EXPECT_EQ(run(KqmHandleWipePluginDataContainer, host, wipe), 1u);
    EXPECT_FALSE(std::filesystem::exists(plugin->url() / "Documents/old"));
    // The wipe empties the container but leaves it usable: its standard directory is there
    // afterwards.
    EXPECT_TRUE(std::filesystem::is_directory(plugin->url() / "Documents"));
    // Other-identifier lookup goes for command 11: class 2 is refused even when listed.
    Value::Dict wipeData = wipe;
    wipeData.insert_or_assign(Key::Identifier, Value("com.example.app"));
    // The app has only a class 2 container in this test, so looking for class 4 finds nothing and
    // gives 21.
    EXPECT_EQ(run(KqmHandleWipePluginDataContainer, host, wipeData), 21u);
    EXPECT_TRUE(std::filesystem::exists(data->url() / "Documents/kept"));
}

}  // namespace
}  // namespace svx::containers
