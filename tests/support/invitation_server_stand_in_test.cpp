#include "invitation_server_stand_in.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace svx::testing {
namespace {

using platform::Value;
using Bytes = Value::Data;

const Bytes kA{0xA0}, kB{0xB0}, kB2{0xB2}, kC{0xC0};

class InvitationServerStandInTest : public ::testing::Test {
  protected:
    InvitationServerStandInTest() {
        server.addDevice({"tel:+15550100", kA, "+15550100"});
        server.addDevice({"tel:+15550101", kB, "+15550101"});
        server.addDevice({"tel:+15550101", kB2, "+15550101"});
        server.addDevice({"tel:+15550102", kC, "+15550102"});
    }
    static std::vector<Bytes> targetsOf(const InvitationServerStandIn::Outcome& outcome) {
        std::vector<Bytes> targets;
        for (const auto& push : outcome.pushes)
            targets.push_back(push.target);
        return targets;
    }
    InvitationServerStandIn server;
};

TEST_F(InvitationServerStandInTest,
       EachMessageGoesToTheDevicesItNamesWithTheSendersNamesAndOnlyItsOneLetterKeys) {
    const Value pair = Value(Value::Dict{{"id", Value("tel:+15550101")}, {"push-token", Value(kB2)}});
    const Value other = Value(Value::Dict{{"id", Value("tel:+15550102")}, {"push-token", Value(kC)}});
    const struct {
        const char* name;
        Value::Dict payload;
        std::vector<Bytes> targets;
    } cases[] = {
        {"reject",
         {{"c", Value(3)},
          {"v", Value(1)},
          {"y", Value(2)},
          {"peer-id", Value("tel:+15550101")},
          {"peer-push-token", Value(kB)}},
         {kB}},
        // A token that is not the named peer's reaches no one.
        {"relay update to a mismatched pair",
         {{"c", Value(6)}, {"peer-id", Value("tel:+15550102")}, {"peer-push-token", Value(kB)}},
         {}},
        {"cancel",
         {{"c", Value(4)}, {"y", Value(8)}, {"peers", Value(Value::Array{pair, other})}},
         {kB2, kC}},
        {"generic message",
         {{"c", Value(8)}, {"y", Value(1000)}, {"peers", Value(Value::Array{other})}},
         {kC}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const InvitationServerStandIn::Outcome outcome =
            server.handleMessage("com.orvale.qev", c.payload, kA);
        EXPECT_EQ(outcome.reply, Value::Dict{});
        EXPECT_EQ(targetsOf(outcome), c.targets);
        for (const auto& push : outcome.pushes) {
            EXPECT_EQ(push.topic, "com.orvale.qev");
            Value::Dict expected;
            for (const auto& [key, value] : c.payload)
                if (key.size() == 1 && key != "v")
                    expected.emplace(key, value);
            expected["I"] = Value("tel:+15550100");
            expected["W"] = Value("+15550100");
            expected["i"] = Value(push.target == kC ? "tel:+15550102" : "tel:+15550101");
            EXPECT_EQ(push.payload, expected);
        }
    }
    EXPECT_EQ(server.messages().size(), std::size(cases));
}

TEST_F(InvitationServerStandInTest,
       AnInitiateRingsEveryDeviceOfEachInviteeAndAnswersWithTheDevicesItReached) {
    const Value::Array invitees{Value(Value::Dict{{"raw-id", Value("tel:+15550101")}}),
                                Value(Value::Dict{{"raw-id", Value("tel:+15559999")}})};
    const InvitationServerStandIn::Outcome outcome =
        server.handleMessage("com.orvale.qev", {{"c", Value(1)}, {"peers", Value(invitees)}}, kA);
    EXPECT_EQ(targetsOf(outcome), (std::vector<Bytes>{kB, kB2}));
    const Value& token = outcome.reply.at("sessionToken");
    ASSERT_TRUE(token.asData());
    for (const auto& push : outcome.pushes)
        EXPECT_EQ(push.payload.at("s"), token);
    const auto reached = [](const Bytes& pushToken) {
        return Value(Value::Dict{{"id", Value("tel:+15550101")},
                                 {"push-token", Value(pushToken)},
                                 {"canonical-id", Value("tel:+15550101")},
                                 {"status", Value(0)}});
    };
    EXPECT_EQ(outcome.reply.at("canonicalizedPeers"),
              Value(Value::Array{reached(kB), reached(kB2),
                                 Value(Value::Dict{{"id", Value("tel:+15559999")},
                                                   {"canonical-id", Value("tel:+15559999")},
                                                   {"status", Value(1)}})}));

    // An ongoing conference keeps its token; a second new call gets another one.
    const Bytes ongoing{0x42};
    EXPECT_EQ(server.handleMessage("com.orvale.qev", {{"c", Value(1)}, {"s", Value(ongoing)}}, kA)
                  .reply.at("sessionToken"),
              Value(ongoing));
    EXPECT_NE(server.handleMessage("com.orvale.qev", {{"c", Value(1)}}, kA).reply.at("sessionToken"), token);
}

TEST_F(InvitationServerStandInTest, AnAcceptCarriesAnAllocationForEachEndOnTheRelayServerWhenThereIsOne) {
    const Value::Dict accept{
        {"c", Value(2)}, {"peer-id", Value("tel:+15550100")}, {"peer-push-token", Value(kA)}};
    InvitationServerStandIn::Outcome outcome = server.handleMessage("com.orvale.qev", accept, kB);
    EXPECT_EQ(outcome.reply, (Value::Dict{{"peerID", Value("tel:+15550100")}}));
    ASSERT_EQ(targetsOf(outcome), std::vector<Bytes>{kA});
    EXPECT_FALSE(outcome.pushes[0].payload.contains("t"));

    server.setRelayServer(Bytes{127, 0, 0, 1}, 3478);
    outcome = server.handleMessage("com.orvale.qev", accept, kB);
    ASSERT_EQ(outcome.pushes.size(), 1u);
    const Value::Dict& reply = outcome.reply;
    const Value::Dict& push = outcome.pushes[0].payload;
    EXPECT_EQ(reply.at("relayType"), Value(1));
    EXPECT_EQ(push.at("t"), Value(1));
    EXPECT_EQ(push.at("k"), reply.at("relayConnectionId"));
    for (const auto& [pushKey, replyKey] : {std::pair{"h", "selfRelayIP"}, {"H", "peerRelayIP"}})
        EXPECT_EQ(push.at(pushKey), reply.at(replyKey)) << pushKey;
    EXPECT_EQ(push.at("o"), Value(3478));
    EXPECT_EQ(reply.at("peerRelayPort"), Value(3478));
    // The two ends allocate with transactions and tokens of their own, of the sizes a relay takes.
    EXPECT_NE(push.at("q"), reply.at("relayTransactionIdAlloc"));
    EXPECT_NE(push.at("r"), reply.at("relayTokenAllocReq"));
    EXPECT_EQ(push.at("q").asData()->size(), 12u);
    EXPECT_EQ(push.at("r").asData()->size(), 20u);
}

TEST_F(InvitationServerStandInTest, AMessageFromNoKnownDeviceOrWithoutACommandIsRefused) {
    const struct {
        const char* name;
        Value::Dict payload;
        std::optional<Bytes> sender;
    } cases[] = {
        {"unknown token", {{"c", Value(1)}}, Bytes{0x01}},
        {"unknown URI", {{"c", Value(4)}, {"self-uri", Value("tel:+15559999")}}, std::nullopt},
        {"no command", {{"y", Value(1)}}, kA},
        {"command as text", {{"c", Value("1")}}, kA},
        {"command outside the table", {{"c", Value(9)}}, kA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const InvitationServerStandIn::Outcome outcome =
            server.handleMessage("com.orvale.qev", c.payload, c.sender);
        EXPECT_EQ(outcome.reply, (Value::Dict{{"status", Value(5000)}}));
        EXPECT_TRUE(outcome.pushes.empty());
    }
    // Known by its URI alone, a sender is served.
    const Value::Dict cancel{{"c", Value(4)},
                             {"self-uri", Value("tel:+15550100")},
                             {"peers", Value(Value::Array{Value(Value::Dict{{"push-token", Value(kC)}})})}};
    EXPECT_EQ(targetsOf(server.handleMessage("com.orvale.qev", cancel, std::nullopt)),
              std::vector<Bytes>{kC});
}

}  // namespace
}  // namespace svx::testing
