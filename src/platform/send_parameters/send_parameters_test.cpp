#include "platform/send_parameters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dictionary_encoding.h"

namespace svx::platform {
namespace {

// Every field set to something other than its default.
SVXSendParameters everyFieldSet() {
    SVXSendParameters p;
    p.message = Value::Dict{{"m", Value(1)}};
    p.bulkedPayload = Value::Array{Value(Value::Dict{{"b", Value(2)}})};
    p.data = Value::Data{1, 2, 3};
    p.protobuf = Value::Dict{{"p", Value("proto")}};
    p.dataToEncrypt = Value::Data{9};
    p.encryptPayload = p.useDictAsTopLevel = p.compressPayload = p.compressed = p.bypassSizeCheck = true;
    p.resourcePath = "/tmp/resource";
    p.resourceMetadata = Value::Dict{{"size", Value(10)}};
    p.fromID = "mailto:me@example.com";
    p.originalfromID = "me@example.com";
    p.destinations = {"mailto:you@example.com", "token:abcd"};
    p.accountUniqueID = "ACCOUNT";
    p.mainAccountUUID = "MAIN";
    p.localDestinationDeviceUUID = "DEVICE";
    p.subService = "sub";
    p.topic = "com.orvale.tesmor";
    p.command = 227;
    p.priority = 300;
    p.localDelivery = p.wantsResponse = p.fireAndForget = p.enforceRemoteTimeouts = true;
    p.expirationDate = Date{1000};
    p.timeout = 42.5;
    p.messageUUID = Value::Data(16, 0xab);
    p.identifier = "ID";
    p.alternateCallbackID = "ALT";
    p.wantsDeliveryStatus = true;
    p.deliveryStatusContext = Value(Value::Dict{{"ctx", Value(true)}});
    p.expectsPeerResponse = true;
    p.peerResponseIdentifier = "PEER";
    p.wantsAppAck = p.nonWaking = p.requireBluetooth = true;
    p.queueOneIdentifier = "Q1";
    p.bypassVennic = p.bypassStorage = p.daemonDeathResend = true;
    p.vennicIdentifiersOverride = std::vector<std::string>{"budget"};
    p.tamselPayload = true;
    p.accessToken = Value(Value::Data{7, 7});
    p.fakeMessage = true;
    p.interestingRegistrationProperties = {"a"};
    p.requireAllRegistrationProperties = {"b"};
    p.requireLackOfRegistrationProperties = {"c"};
    p.isProxiedOutgoingMessage = true;
    return p;
}

TEST(SendParametersTest, TheMapFormCarriesEveryFieldAndSurvivesTheEncoder) {
    const SVXSendParameters original = everyFieldSet();
    const Value::Dict map = original.dictionaryRepresentation();
    EXPECT_EQ(map.at("accountUUID"), Value("ACCOUNT"));
    EXPECT_FALSE(map.contains("willSendBlock"));

    // The proxy message carries the map as its body, so it must survive the stored form too.
    const std::optional<Value::Data> encoded = ZqwEncodeDictionary(map);
    ASSERT_TRUE(encoded);
    const std::optional<Value::Dict> decoded = ZqwDecodeDictionary(*encoded);
    ASSERT_TRUE(decoded);
    const SVXSendParameters back = SVXSendParameters::initWithDictionary(*decoded);
    EXPECT_EQ(back.dictionaryRepresentation(), map);
    EXPECT_EQ(back.messageUUID, original.messageUUID);
    EXPECT_EQ(back.expirationDate, original.expirationDate);
    EXPECT_EQ(back.vennicIdentifiersOverride, original.vennicIdentifiersOverride);

    // Defaults stay defaults: nothing set gives a map of the priority alone.
    const SVXSendParameters empty =
        SVXSendParameters::initWithDictionary(SVXSendParameters{}.dictionaryRepresentation());
    EXPECT_EQ(empty.dictionaryRepresentation(), (Value::Dict{{"priority", Value(200)}}));
    EXPECT_FALSE(empty.message || empty.data || empty.timeout || empty.command);
}

TEST(SendParametersTest, AMapFromOutsideWithWrongKindsGivesAbsentFields) {
    const Value::Dict hostile{
        {"message", Value("not a map")},
        {"data", Value(Value::Dict{})},
        {"destinations", Value(Value::Array{Value("mailto:a@example.com"), Value(5), Value(Value::Array{})})},
        {"vennicIdentifiersOverride", Value("x")},
        {"accountUUID", Value(12)},
        {"command", Value("227")},
        {"priority", Value("urgent")},
        {"expirationDate", Value(5)},
        {"timeout", Value(Value::Data{})},
        {"messageUUID", Value("uuid")},
        {"wantsResponse", Value("yes")},
        {"fireAndForget", Value(1)},
        {"deliveryStatusContext", Value()},
    };
    const SVXSendParameters p = SVXSendParameters::initWithDictionary(hostile);
    EXPECT_FALSE(p.message);
    EXPECT_FALSE(p.data);
    EXPECT_EQ(p.destinations, std::vector<std::string>{"mailto:a@example.com"});
    EXPECT_FALSE(p.vennicIdentifiersOverride);
    EXPECT_EQ(p.accountUniqueID, "");
    EXPECT_FALSE(p.command);
    EXPECT_EQ(p.priority, 200);
    EXPECT_FALSE(p.expirationDate);
    EXPECT_FALSE(p.timeout);
    EXPECT_FALSE(p.messageUUID);
    EXPECT_FALSE(p.wantsResponse);
    EXPECT_FALSE(p.fireAndForget);
    EXPECT_FALSE(p.deliveryStatusContext);
}

TEST(SendParametersTest, ACopyIsIndependentAndKeepsTheCallbacks) {
    int completions = 0;
    SVXSendParameters original = everyFieldSet();
    original.completionBlock = [&](bool, const std::optional<Error>&) { ++completions; };
    SVXSendParameters copy = original.copy();
    copy.destinations = {"self-token:zz"};
    copy.message->emplace("added", Value(1));
    EXPECT_EQ(original.destinations.size(), 2u);
    EXPECT_FALSE(original.message->contains("added"));
    ASSERT_TRUE(copy.completionBlock);
    copy.completionBlock(true, std::nullopt);
    EXPECT_EQ(completions, 1);
}

}  // namespace
}  // namespace svx::platform
