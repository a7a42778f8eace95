// The remote incoming road over the production stores, services, accounts and decryption, with a
// client on a real connection: what reaches the client, and what the store holds as a new
// instance reads it.
#include "daemon/messaging/incoming_remote_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/core/entitlements.h"
#include "daemon/delivery/account_remote_send.h"
#include "daemon/delivery/delivery_fan_out.h"
#include "daemon/messaging/incoming_remote_test_support.h"
#include "daemon/messaging/stored_incoming_replay.h"

namespace svx {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using RoadTest = IncomingRoadFixture;

// Sends pushes through the road and checks what the client was called with, what was broadcast and
// which rows a new store instance finds on disk. The fixture's receive runs the queue until it is
// idle, so a check can follow directly; work that waits for a time needs dispatcher.advance. The
// fixture's records grow through a test, which is why the table-driven tests clear those they
// check before each row. plainMessage builds an unencrypted push and writes the encryption type
// and payload over whatever its extra entries say, and selectors reduces the recorded calls to
// their names in order.
Value::Dict plainMessage(std::int64_t command, const Value::Dict& payload, Value::Dict extra = {}) {
    extra[platform::SVXEncryptionTypeKey] = Value("none");
    extra[platform::SVXPayloadKey] = Value(platform::ZqwEncodeDictionary(payload).value_or(Data{}));
    return IncomingRoadFixture::pushMessage(command, std::move(extra));
}

// Keeps the order of arrival, so one ElementsAre check covers the number, the kind and the
// sequence of the calls.
std::vector<std::string> selectors(const std::vector<IncomingRoadFixture::Call>& calls) {
    std::vector<std::string> out;
    for (const auto& call : calls)
        out.push_back(call.selector);
    return out;
}

// The selector gives the argument positions used below: 0 is the message itself, 1 the GUID, 2 the
// payload, 3 the topic, 4 the receiving identifier, 5 the sender and 6 the context.
constexpr const char* kMessageSelector =
    "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";

// Follows one sealed message from push to client. The peer's key has to be learned before the push
// arrives; otherwise the first decryption fails and the message waits for a retry.
TEST_F(RoadTest, AnEncryptedMessageReachesTheClientDecryptedAndStaysStoredForItsAcknowledgement) {
    learnPeerKey();
    const Value::Dict payload{{"text", Value("hello")}};
    receive(pushMessage(100, {{platform::SVXEncryptionTypeKey, Value("pair")},
                              {platform::SVXPayloadKey, Value(sealFromPeer(encoded(payload)))}}));

    // An ASSERT, because the lines after it index calls[0] and would read past the end if nothing
    // had arrived.
    ASSERT_THAT(selectors(calls), ElementsAre(kMessageSelector));
    const auto& arguments = calls[0].arguments;
    EXPECT_EQ(arguments[2], Value(payload));
    EXPECT_EQ(arguments[3], Value(kRoadTopic));
    EXPECT_EQ(arguments[4], Value(kMeURI));
    // The client is given the sender's URI combined with the push's sender token, not the bare URI
    // that receive passed in.
    EXPECT_EQ(arguments[5], Value(platform::SVXTokenURIForToken(kPeerToken, kPeerURI)));
    const std::vector<std::string> stored = storedGUIDs();
    ASSERT_EQ(stored.size(), 1u);
    // Two GUIDs are in play. The client gets the one the store gave the row, which it needs for
    // its acknowledgement, while the push's own GUID travels in the context as the outgoing
    // response identifier.
    EXPECT_EQ(arguments[1], Value(stored[0]));
    const Value::Dict& context = *arguments[6].asDict();
    EXPECT_EQ(context.at(SVXMessageContextStorageGuidKey), Value(stored[0]));
    EXPECT_EQ(context.at(SVXMessageContextOutgoingResponseIdentifierKey), Value(guid()));
    EXPECT_EQ(context.at(SVXMessageContextOriginalCommandKey), Value(100));
    EXPECT_EQ(enqueued.at(0).capabilities, kSVXListenerCapConsumesLaunchOnDemandIncomingMessages);
    EXPECT_THAT(counted, ElementsAre("com.orvale.qev"));
}

// Each row changes one property of an otherwise deliverable push. A stopped message must neither
// reach the client nor leave a row behind. All rows carry the same push UUID, so duplicate
// detection depends here on seenLocally alone.
TEST_F(RoadTest, FiltersDropAndDeleteWhatTheyStop) {
    struct Case {
        const char* name;
        std::int64_t command;
        std::optional<double> expiresAgo;  // seconds in the past; 0 writes 0
        bool seenLocally;
        bool blockedSender;
        const char* toURI;
        bool delivered;
    };
    // The two expiry rows bracket a tolerance: a message 4 s past its date still goes through and
    // one 6 s past does not. Of the commands tried with an unknown alias, 250 and 251 are
    // delivered and 100 is dropped.
    const Case cases[] = {
        {"expired 4 s ago", 100, 4, false, false, kMeURI, true},
        {"expired 6 s ago", 100, 6, false, false, kMeURI, false},
        {"no expiry", 100, 0, false, false, kMeURI, true},
        {"seen locally", 100, std::nullopt, true, false, kMeURI, false},
        {"blocked sender", 100, std::nullopt, false, true, kMeURI, false},
        {"250 for an unknown alias", 250, std::nullopt, false, false, "mailto:nobody@example.com", true},
        {"251 for an unknown alias", 251, std::nullopt, false, false, "mailto:nobody@example.com", true},
        {"100 for an unknown alias", 100, std::nullopt, false, false, "mailto:nobody@example.com", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        seenLocally.clear();
        blocked.clear();
        if (c.seenLocally)
            seenLocally.insert(guid());
        // The fixture looks the handle up by exact text, so this row also requires the road to ask
        // about the bare address in just this form.
        if (c.blockedSender)
            blocked.insert("peer@example.com");
        // The report entry is put in every push so that the 251 row has something to deliver.
        Value::Dict extra{{SVXReceivingURIKey, Value(c.toURI)}, {SVXAccessoryReportKey, Value("report")}};
        // Without a value the key is left out altogether. A written 0 has to be read as no expiry;
        // taken as a date it would be long past and the message would be dropped.
        if (c.expiresAgo) {
            const double now = platform::Clock::now().unixTime();
            // Rounding down can only add to the age, by less than a second. At a time of 1000.9,
            // the 4 s row writes 996, which is 4.9 s ago, and the 6 s row writes 994, which is 6.9
            // s ago.
            extra[platform::SVXExpirationDateKey] =
                Value(static_cast<long long>(*c.expiresAgo == 0 ? 0 : std::floor(now - *c.expiresAgo)));
        }
        // Rows delivered earlier stay stored because nobody acknowledges them, so the check is on
        // growth. The third case, for instance, starts at 1 and must end at 2.
        const std::size_t before = storedGUIDs().size();
        receive(plainMessage(c.command, {{"k", Value("v")}}, std::move(extra)));
        EXPECT_EQ(calls.size(), c.delivered ? 1u : 0u);
        EXPECT_EQ(storedGUIDs().size(), before + (c.delivered ? 1u : 0u));
    }
}

TEST_F(RoadTest, AnAdHocServiceNameMovesTheMessageToThatServicesStoreAndTopic) {
    // Class D is the store numbered 2, whereas the road's own service uses store 0, so the class
    // alone shows which service was chosen.
    auto adHoc = addService("com.orvale.qev.adhoc", "com.orvale.qev.adhoc.topic",
                            {{SVXServicePropertyDataProtectionClass, Value("D")}});
    // The ad hoc service needs an account with the receiving alias, since a 100 for an alias
    // without an account is dropped.
    addAccount("ACCOUNT-2", adHoc, {kMeURI});
    struct Case {
        const char* name;
        const char* adHocName;
        std::uint32_t storeClass;
        const char* topic;
    };
    // A name that matches no service leaves the message with the service of the topic it came in
    // on.
    const Case cases[] = {
        {"known", "com.orvale.qev.adhoc", 2, "com.orvale.qev.adhoc.topic"},
        {"unknown", "com.orvale.nothing", 0, kRoadTopic},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storedClasses.clear();
        enqueued.clear();
        receive(plainMessage(100, {{"k", Value("v")}}, {{SVXAdHocServiceKey, Value(c.adHocName)}}));
        EXPECT_THAT(storedClasses, ElementsAre(c.storeClass));
        ASSERT_EQ(enqueued.size(), 1u);
        EXPECT_EQ(enqueued[0].topic, c.topic);
    }
}

TEST_F(RoadTest, RegistrationUpdatesForgetTheSendersTokensExceptOnATunnelService) {
    platform::CapturedLog log;
    addService("com.orvale.qev.tunnel", "com.orvale.qev.tunnel.topic",
               {{SVXServicePropertyTunnelService, Value(true)}});
    // The tunnel service goes first while the count is still 0; the ordinary service then raises
    // it to 1. In the other order the zero check could not tell the two apart.
    receive(pushMessage(130), "com.orvale.qev.tunnel.topic");
    EXPECT_EQ(log.count("Purging Peer ID Cache"), 0u);
    receive(pushMessage(130));
    EXPECT_EQ(log.count("Purging Peer ID Cache"), 1u);
    // Both updates reach the handler, tunnel or not; the difference lies only in the purge.
    // Neither is stored or broadcast.
    EXPECT_THAT(registrationUpdates, ElementsAre("com.orvale.qev.tunnel", "com.orvale.qev"));
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_THAT(storedGUIDs(), IsEmpty());
}

TEST_F(RoadTest, ACancelledDeliveryIsCancelledOnTheLocalLinkAndTheMessageStillDelivered) {
    // Command 101 has two effects: the push's GUID is cancelled for the topic, and the payload
    // goes to the client as usual.
    receive(plainMessage(101, {{"k", Value("v")}}));
    EXPECT_THAT(cancelled, ElementsAre(guid() + " " + kRoadTopic));
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(RoadTest, PairingMessagesWaitThirtySecondsButAreCountedAndCheckedAtOnce) {
    addService("com.orvale.nubra", "com.orvale.private.zelkin.NubraPairing");
    // services.back() is the service added on the line above, so the account must be made before
    // another service is added.
    addAccount("ACCOUNT-3", services.back(), {kMeURI});
    receive(plainMessage(100, {{"k", Value("v")}}), "com.orvale.private.zelkin.NubraPairing");
    EXPECT_THAT(counted, ElementsAre("com.orvale.nubra"));
    // Storing waits together with the delivery, so during the delay there is no row on disk; only
    // the count has been made.
    EXPECT_THAT(storedGUIDs(), IsEmpty());
    // Stops one second short of the delay, so that the next step of 1 s proves the release happens
    // at 30 s and not earlier.
    dispatcher.advance(29.0);
    EXPECT_THAT(calls, IsEmpty());
    dispatcher.advance(1.0);
    EXPECT_EQ(calls.size(), 1u);
    EXPECT_EQ(storedGUIDs().size(), 1u);
}

TEST_F(RoadTest, MessagesOfATopicAreDeliveredInOrderWhileTheFirstIsRetried) {
    // The first decryption fails for want of the sender's key; forgetting its tokens makes the
    // identity query that brings it before the retry 2 s later.
    onForget = [this] { learnPeerKey(); };
    // The peer can seal already, because the fixture gave it my key at construction. What is still
    // absent is the peer's key on my side, without which decryption fails.
    Value::Dict first =
        pushMessage(100, {{platform::SVXEncryptionTypeKey, Value("pair")},
                          {platform::SVXPayloadKey, Value(sealFromPeer(encoded({{"n", Value(1)}})))}});
    // A copy with its own UUID and payload but the same topic and sender, so nothing but the order
    // of arrival separates the two.
    Value::Dict second = first;
    second[SVXUUIDKey] = Value(Data(16, 0x42));
    second[platform::SVXPayloadKey] = Value(sealFromPeer(encoded({{"n", Value(2)}})));
    receive(first);
    receive(second);
    // One attempt after two pushes shows that the second message was not even tried while the
    // first was waiting for its retry.
    EXPECT_EQ(decryptions, 1);
    EXPECT_THAT(calls, IsEmpty());
    dispatcher.advance(2.0);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].arguments[2], Value(Value::Dict{{"n", Value(1)}}));
    EXPECT_EQ(calls[1].arguments[2], Value(Value::Dict{{"n", Value(2)}}));
    // Tokens were forgotten for the first message only; by the time the second is decrypted the
    // key is known.
    EXPECT_EQ(forgotten.size(), 1u);
}

TEST_F(RoadTest, TheCallbackAndCapabilityFollowTheCommand) {
    struct Case {
        std::int64_t command;
        Value::Dict extra;
        const char* selector;
        std::uint32_t capability;
        Value payload;  // argument 0 (2 for messages)
    };
    const Data bytes{1, 2, 3};
    const Value::Dict map{{"k", Value("v")}};
    // Command 242 hands the bytes over as they came, while 243 decodes them to a dictionary first.
    // The 100 row has no payload at all and the client gets an empty value for it.
    const Case cases[] = {
        {242,
         {{platform::SVXPayloadKey, Value(bytes)}},
         "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:",
         kSVXListenerCapConsumesLaunchOnDemandIncomingData,
         Value(bytes)},
        {243,
         {{platform::SVXPayloadKey, Value(encoded(map))}},
         "protobufReceived:withGUID:forTopic:toIdentifier:fromID:context:",
         kSVXListenerCapConsumesLaunchOnDemandIncomingProtobuf,
         Value(map)},
        {250,
         {{platform::SVXPayloadKey, Value(bytes)}},
         "accessoryDataReceived:withGUID:forTopic:toIdentifier:fromID:context:",
         kSVXListenerCapConsumesLaunchOnDemandIncomingData,
         Value(bytes)},
        {251,
         {{SVXAccessoryReportKey, Value("report")}},
         "accessoryReportMessageReceived:accessoryID:controllerID:withGUID:forTopic:toIdentifier:fromID:"
         "context:",
         kSVXListenerCapConsumesLaunchOnDemandIncomingMessages,
         Value("report")},
        {100, {}, kMessageSelector, kSVXListenerCapConsumesLaunchOnDemandIncomingMessages, Value()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        calls.clear();
        enqueued.clear();
        Value::Dict extra = c.extra;
        extra[platform::SVXEncryptionTypeKey] = Value("none");
        receive(pushMessage(c.command, std::move(extra)));
        ASSERT_THAT(selectors(calls), ElementsAre(c.selector));
        // For 100 argument 0 is the whole message, so the payload is looked for at position 2; for
        // the other commands here it comes first.
        EXPECT_EQ(calls[0].arguments[c.command == 100 ? 2 : 0], c.payload);
        EXPECT_EQ(enqueued.at(0).capabilities, c.capability);
    }
}

TEST_F(RoadTest, UndeliverableMessagesLeaveNothingStored) {
    // An empty 227 is not delivered; a message no client can be reached for is deleted.
    receive(plainMessage(227, {}));
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_THAT(enqueued, IsEmpty());
    EXPECT_THAT(storedGUIDs(), IsEmpty());
    // The broadcast is still enqueued, but its block gets an empty proxy. The stored row is then
    // deleted, since no client will acknowledge it.
    clientsConnected = false;
    receive(plainMessage(100, {{"k", Value("v")}}));
    EXPECT_EQ(enqueued.size(), 1u);
    EXPECT_THAT(storedGUIDs(), IsEmpty());
}

// Kept as taken past a restart, so that a copy over the local link is a duplicate then.
TEST_F(RoadTest, AMessageTheClientsTookIsNotedAsTakenForItsServiceAndOneNobodyTookIsNot) {
    receive(plainMessage(100, {{"k", Value("v")}}));
    ASSERT_EQ(calls.size(), 1u);
    // The note uses the push's own GUID and not the storage GUID, with the service's identifier
    // after it, here com.orvale.qev.
    EXPECT_THAT(taken, ElementsAre(guid() + " " + find(kRoadTopic, &SVXDService::pushTopic)->identifier()));
    taken.clear();
    clientsConnected = false;
    // The same push again is not stopped as a duplicate, because the fixture's seenLocally set is
    // empty. The lack of a note thus comes from the lack of a client.
    receive(plainMessage(100, {{"k", Value("v")}}));
    EXPECT_THAT(taken, IsEmpty());
}

TEST_F(RoadTest, BulkedPayloadsAreBroadcastOneByOneWithOneStorageGUID) {
    const Value::Array bulk{Value(Value::Dict{{"n", Value(1)}}), Value(Value::Dict{{"n", Value(2)}}),
                            Value(Value::Dict{{"n", Value(3)}})};
    receive(
        pushMessage(100, {{platform::SVXEncryptionTypeKey, Value("none")},
                          {SVXBulkedPayloadKey, Value(platform::ZqwEncodeArray(bulk).value_or(Data{}))}}));
    ASSERT_EQ(calls.size(), 3u);
    // All parts share the GUID and the context of the first, since a single stored row stands for
    // the whole push.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calls[i].arguments[2], bulk[i]);
        EXPECT_EQ(calls[i].arguments[1], calls[0].arguments[1]);
        EXPECT_EQ(calls[i].arguments[6], calls[0].arguments[6]);
    }
}

// A message a client took but did not acknowledge stays stored; a daemon started again replays it
// and its client gets it with its payload, although a payload opens only once. A push that names
// itself opened is opened as any other.
TEST_F(RoadTest, AStoredMessageReachesTheClientWithItsPayloadAfterARestart) {
    learnPeerKey();
    const Value::Dict payload{{"text", Value("hello")}};
    struct Case {
        const char* name;
        std::int64_t command;
        const char* encryption;
    };
    const Case cases[] = {
        {"a sealed message", 227, "pair"},
        {"sealed data", 242, "pair"},
        {"a plain message", 227, "none"},
    };
    // Raised before each use, so the pushes carry UUIDs of repeated 1, 2 and 3, and the forged one
    // at the end 4.
    std::uint8_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The client gets the data of a 242 undecoded, so arbitrary bytes will do there; a 227
        // needs an encoded dictionary.
        const Data inner = c.command == 242 ? Data{4, 5, 6} : encoded(payload);
        const Value expected = c.command == 242 ? Value(inner) : Value(payload);
        Value::Dict extra{{platform::SVXEncryptionTypeKey, Value(c.encryption)},
                          {SVXUUIDKey, Value(Data(16, ++id))}};
        extra[platform::SVXPayloadKey] =
            Value(std::string(c.encryption) == "pair" ? sealFromPeer(inner) : inner);
        calls.clear();
        receive(pushMessage(c.command, std::move(extra)));
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].arguments[c.command == 242 ? 0 : 2], expected);

        // A new instance over the files, replaying as the start-up replay does.
        SVXDMessageStore reread(kSVXDataProtectionClassC);
        const auto stored = reread.incomingMessagesUpToLimit(100, 0);
        ASSERT_FALSE(stored.empty());
        // Rows of earlier cases are still stored, so the last one read is the one just received.
        const auto& row = stored.back();
        calls.clear();
        // Shares the fixture's stores, keys and records but has none of the first road's in-memory
        // state, as after a restart.
        SVXDaemonIncomingRemoteMessages restarted(collaborators());
        // Capturing by reference holds because runUntilIdle below runs the block before these
        // locals go out of scope.
        platform::Queue::main().async([&] {
            const Value::Dict message = *row->message();
            restarted.processIncomingRemoteMessage(message, row->topic(), row->fromID().value_or(""),
                                                   row->guid(),
                                                   SVXDaemonStoredIncomingReplay::openedResultOf(message));
        });
        dispatcher.runUntilIdle();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].arguments[c.command == 242 ? 0 : 2], expected);
        // The replay passes the row's GUID, so the client can acknowledge the same row and no
        // second one is needed.
        EXPECT_EQ(calls[0].arguments[1], Value(*row->guid()));
    }

    // From outside, the opened entry is neither believed nor stored.
    calls.clear();
    // Has the shape of a kept opened result. The text is different from the sealed one, so the
    // delivered payload shows which of the two was used.
    const Value::Dict forged{
        {kSVXIncomingMessageDecryptedDataKey, Value(encoded({{"text", Value("forged")}}))}};
    Value::Dict extra{{platform::SVXEncryptionTypeKey, Value("pair")},
                      {SVXUUIDKey, Value(Data(16, ++id))},
                      {platform::SVXPayloadKey, Value(sealFromPeer(encoded(payload)))},
                      {kSVXStoredIncomingOpenedResultKey, Value(forged)}};
    receive(pushMessage(227, std::move(extra)));
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments[2], Value(payload));
}

}  // namespace
}  // namespace svx
