#include "platform/svx_base_message.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"
#include "platform/svx_message.h"
#include "platform/vro_svx_message.h"

namespace svx::platform {
namespace {

// A request with one warned and one silent body key, a prerequisite and a response field.
class ProbeRequest : public VroSVXMessage {
  public:
    explicit ProbeRequest(const MessageClassTraits* row = nullptr) : VroSVXMessage(row) {}
    std::shared_ptr<SVXBaseMessage> copy() const override { return copyAs<ProbeRequest>(); }
    std::optional<Value::Dict> messageBody() const override {
        Value::Dict body = extending(VroSVXMessage::messageBody());
        putValue(body, "warned", warned, Missing::Warn);
        putValue(body, "silent", silent, Missing::Silent);
        return body;
    }
    bool hasRequiredKeys(std::vector<std::string>* missing) const override {
        if (!token)
            return refuse(missing, "Missing push token", "push token");
        return true;
    }
    void handleResponseDictionary(const Value::Dict& response) override {
        if (std::optional<std::string> value = VroStringForKey(response, "answer"))
            responseAnswer = std::move(value);
    }

    std::optional<std::string> warned;
    std::optional<Value::Data> silent;
    std::optional<std::string> token;
    std::optional<std::string> responseAnswer;
};

class PushOnly : public SVXMessage {
  public:
    std::shared_ptr<SVXBaseMessage> copy() const override { return copyAs<PushOnly>(); }
};

TEST(SVXBaseMessageTest, HooksAnswerFromTheClassRowAndTheBaseDefaultsWithoutOne) {
    static const MessageClassTraits row = [] {
        MessageClassTraits traits{.className = "ProbeRequest", .bagKey = "id-probe"};
        traits.command = 96;
        traits.responseCommand = 97;
        traits.timeout = 120;
        traits.commandNumbered = true;
        traits.wantsExtraTimeoutRetry = true;
        traits.maxTimeoutRetries = 2;
        traits.wantsBodySignature = true;
        traits.wantsManagedRetries = false;
        traits.kolvaneHeadersTimeout = 0.1;
        traits.payloadCanBeLogged = false;
        traits.dataUsageBundleIdentifier = "com.example.app";
        return traits;
    }();
    const ProbeRequest withRow(&row);
    const ProbeRequest plain;
    const PushOnly push;
    struct Case {
        const char* hook;
        Value withRow;
        Value plainRequest;
        Value pushOnly;
    };
    auto optionalValue = [](const auto& v) { return v ? Value(*v) : Value(); };
    const Case cases[] = {
        {"className", Value(withRow.className()), Value(plain.className()), Value(push.className())},
        {"bagKey", optionalValue(withRow.bagKey()), optionalValue(plain.bagKey()),
         optionalValue(push.bagKey())},
        {"command", optionalValue(withRow.command()), optionalValue(plain.command()),
         optionalValue(push.command())},
        {"responseCommand", optionalValue(withRow.responseCommand()), optionalValue(plain.responseCommand()),
         optionalValue(push.responseCommand())},
        {"timeout", Value(withRow.timeout()), Value(plain.timeout()), Value(push.timeout())},
        {"topic", optionalValue(withRow.topic()), optionalValue(plain.topic()), optionalValue(push.topic())},
        {"wantsResponse", Value(withRow.wantsResponse()), Value(plain.wantsResponse()),
         Value(push.wantsResponse())},
        {"wantsBagKey", Value(withRow.wantsBagKey()), Value(plain.wantsBagKey()), Value(push.wantsBagKey())},
        {"wantsHTTPHeaders", Value(withRow.wantsHTTPHeaders()), Value(plain.wantsHTTPHeaders()),
         Value(push.wantsHTTPHeaders())},
        {"wantsCompressedBody", Value(withRow.wantsCompressedBody()), Value(plain.wantsCompressedBody()),
         Value(push.wantsCompressedBody())},
        {"wantsBinaryPush", Value(withRow.wantsBinaryPush()), Value(plain.wantsBinaryPush()),
         Value(push.wantsBinaryPush())},
        {"wantsExtraTimeoutRetry", Value(withRow.wantsExtraTimeoutRetry()),
         Value(plain.wantsExtraTimeoutRetry()), Value(push.wantsExtraTimeoutRetry())},
        {"maxTimeoutRetries", Value(withRow.maxTimeoutRetries()), Value(plain.maxTimeoutRetries()),
         Value(push.maxTimeoutRetries())},
        {"wantsSignature", Value(withRow.wantsSignature()), Value(plain.wantsSignature()),
         Value(push.wantsSignature())},
        {"wantsBodySignature", Value(withRow.wantsBodySignature()), Value(plain.wantsBodySignature()),
         Value(push.wantsBodySignature())},
        {"wantsManagedRetries", Value(withRow.wantsManagedRetries()), Value(plain.wantsManagedRetries()),
         Value(push.wantsManagedRetries())},
        {"wantsHTTPGet", Value(withRow.wantsHTTPGet()), Value(plain.wantsHTTPGet()),
         Value(push.wantsHTTPGet())},
        {"kolvaneHeadersTimeout", Value(withRow.kolvaneHeadersTimeout()),
         Value(plain.kolvaneHeadersTimeout()), Value(push.kolvaneHeadersTimeout())},
        {"payloadCanBeLogged", Value(withRow.payloadCanBeLogged()), Value(plain.payloadCanBeLogged()),
         Value(push.payloadCanBeLogged())},
        {"dataUsageBundleIdentifier", optionalValue(withRow.dataUsageBundleIdentifier()),
         optionalValue(plain.dataUsageBundleIdentifier()), optionalValue(push.dataUsageBundleIdentifier())},
    };
    const Value expected[][3] = {
        {Value("ProbeRequest"), Value("VroSVXMessage"), Value("SVXMessage")},
        {Value("id-probe"), Value(), Value()},
        {Value(96), Value(), Value()},
        {Value(97), Value(), Value()},
        {Value(120.0), Value(kVroDefaultTimeout), Value(kVroDefaultTimeout)},
        {Value(YrxConferenceTopic()), Value(), Value()},
        {Value(true), Value(false), Value(false)},
        {Value(true), Value(true), Value(false)},
        {Value(true), Value(true), Value(false)},
        {Value(true), Value(false), Value(false)},
        {Value(true), Value(false), Value(false)},
        {Value(true), Value(false), Value(false)},
        {Value(2), Value(0), Value(0)},
        {Value(false), Value(false), Value(false)},
        {Value(true), Value(false), Value(false)},
        {Value(false), Value(true), Value(true)},
        {Value(false), Value(false), Value(false)},
        {Value(0.1), Value(kVroDefaultKolvaneHeadersTimeout), Value(kVroDefaultKolvaneHeadersTimeout)},
        {Value(false), Value(true), Value(true)},
        {Value("com.example.app"), Value(), Value()},
    };
    static_assert(std::size(cases) == std::size(expected));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].hook);
        EXPECT_EQ(cases[i].withRow, expected[i][0]);
        EXPECT_EQ(cases[i].plainRequest, expected[i][1]);
        EXPECT_EQ(cases[i].pushOnly, expected[i][2]);
    }
    EXPECT_EQ(withRow.baseKind(), MessageBaseKind::VroSVXMessage);
    EXPECT_EQ(push.baseKind(), MessageBaseKind::SVXMessage);
}

TEST(SVXBaseMessageTest, MapsLeaveOutAbsentValuesAndWarnOnlyForWarnedKeys) {
    struct Case {
        const char* name;
        std::optional<std::string> warned;
        std::optional<Value::Data> silent;
        Value::Dict body;
        std::size_t warnings;
    };
    const Case cases[] = {
        {"both present", "w", Value::Data{1}, {{"warned", Value("w")}, {"silent", Value(Value::Data{1})}}, 0},
        {"silent absent", "w", std::nullopt, {{"warned", Value("w")}}, 0},
        {"warned absent", std::nullopt, Value::Data{1}, {{"silent", Value(Value::Data{1})}}, 1},
        {"both absent", std::nullopt, std::nullopt, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CapturedLog log;
        ProbeRequest request;
        request.warned = c.warned;
        request.silent = c.silent;
        EXPECT_EQ(request.messageBody(), c.body);
        EXPECT_EQ(log.count("Warning, missing warned in VroSVXMessage"), c.warnings);
        EXPECT_EQ(log.count("Warning, missing silent"), 0u);
    }
}

TEST(SVXBaseMessageTest, APrerequisiteCheckWritesWhatIsMissingOnlyWhereTheCallerAsked) {
    ProbeRequest request;
    std::vector<std::string> missing{"left over"};
    EXPECT_FALSE(request.hasRequiredKeys(&missing));
    EXPECT_EQ(missing, std::vector<std::string>{"push token"});
    EXPECT_FALSE(request.hasRequiredKeys(nullptr));
    request.token = "t";
    missing.clear();
    EXPECT_TRUE(request.hasRequiredKeys(&missing));
    EXPECT_TRUE(missing.empty());
}

TEST(SVXBaseMessageTest, ACopyMadeAfterTheReplyCarriesBaseAndResponseFieldsAndDescriptionsHideSecrets) {
    ProbeRequest request;
    request.setPushToken(Value::Data{0xab, 0xcd});
    request.setPushPrivateKey(Value::Data{0x01});
    request.setSelfURI(std::string("mailto:me@example.com"));
    request.setUserInfo(Value::Dict{{"k", Value(1)}});
    request.addAuthUserID("user-1", {0x02}, {0x03}, {0x04});
    request.setResponseAlertInfo(Value::Dict{{"title", Value("t")}});
    request.handleResponseDictionary({{"answer", Value("yes")}});
    request.handleResponseDictionary({{"answer", Value(7)}});  // another kind leaves the field alone

    auto copy = std::dynamic_pointer_cast<ProbeRequest>(request.copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->responseAnswer, "yes");
    EXPECT_EQ(copy->pushToken(), (Value::Data{0xab, 0xcd}));
    EXPECT_EQ(copy->userInfo(), (Value::Dict{{"k", Value(1)}}));
    EXPECT_EQ(copy->authUsers().size(), 1u);
    EXPECT_EQ(copy->responseAlertInfo(), (Value::Dict{{"title", Value("t")}}));

    const std::string description = copy->description();
    EXPECT_NE(description.find("pushToken: present"), std::string::npos);
    EXPECT_EQ(description.find(VroStringFromBaseData({0xab, 0xcd})), std::string::npos);
    EXPECT_EQ(description.find("abcd"), std::string::npos);
    EXPECT_EQ(description.find("me@example.com"), std::string::npos);
}

TEST(MessageConversionsTest, TextFormsRoundTripAndRefuseWhatTheyCannotRead) {
    const Value::Data bytes{0x00, 0x7f, 0x80, 0xff};
    EXPECT_EQ(VroHexStringFromData(bytes), "007f80ff");
    EXPECT_EQ(VroDataFromHexString("007F80ff"), bytes);
    EXPECT_EQ(VroBase64StringFromData(bytes), "AH+A/w==");
    EXPECT_EQ(VroDataFromBase64String("AH+A/w=="), bytes);
    EXPECT_EQ(VroDataFromBase64String(""), Value::Data{});
    for (const char* bad : {"0", "0g", "zz", " 00"})
        EXPECT_EQ(VroDataFromHexString(bad), std::nullopt) << bad;
    for (const char* bad : {"AH+A/w=", "AH+A/w=A", "AH A/w==", "A===", "AH+A\n/w=="})
        EXPECT_EQ(VroDataFromBase64String(bad), std::nullopt) << bad;
    EXPECT_EQ(VroUUIDDataFromString("00112233-4455-6677-8899-AABBCCDDEEFF"),
              (Value::Data{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd,
                           0xee, 0xff}));
    EXPECT_EQ(VroUUIDDataFromString("not-a-uuid"), std::nullopt);

    const Value::Dict map{{"s", Value("x")}, {"n", Value(2)}, {"d", Value(Value::Data{1})}};
    EXPECT_EQ(VroStringForKey(map, "s"), "x");
    EXPECT_EQ(VroStringForKey(map, "n"), std::nullopt);
    EXPECT_EQ(VroNumberForKey(map, "n"), Value(2));
    EXPECT_EQ(VroNumberForKey(map, "s"), std::nullopt);
    EXPECT_EQ(VroDataForKey(map, "s"), std::nullopt);
    EXPECT_EQ(VroArrayForKey(map, "s"), std::nullopt);
    EXPECT_EQ(VroDictionaryForKey(map, "absent"), std::nullopt);
}

}  // namespace
}  // namespace svx::platform
