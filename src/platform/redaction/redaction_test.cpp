#include "platform/redaction.h"

#include "platform/log.h"

#include <gtest/gtest.h>

namespace svx::platform {
namespace {

TEST(RedactionTest, EverySecretKeyTheSystemUsesIsHiddenAndLookAlikesAreNot) {
    // The keys under which the code keeps, sends or receives secrets, as it writes them.
    const char* const secrets[] = {
        // passwords and secrets
        "Password", "password", "PASSWORD", "client-secret",
        // tokens
        "AuthToken", "authtoken", "auth-token", "x-vc-auth-token", "x-auth-token", "push-token", "PushToken",
        "x-push-token", "push-tokens", "session-token", "session-tokens", "sT", "va", "vetting-token",
        "x-vqd-vetting-token", "pairing-token", "access-token", "accessToken", "access-tokens",
        "consent-tokens", "token", "kDqtPhoneNumberRegistrationTokenKey",
        // signatures
        "sig", "x-push-sig", "x-id-sig", "x-id-request-sig", "x-auth-sig-0", "x-auth-sig-12", "signature",
        "identity-rsa-pair-signature", "sms-signatures", "kDqtPhoneNumberRegistrationSignatureKey",
        // certificates
        "cert", "certificate", "x-id-cert", "x-push-cert", "x-pr-cert", "x-auth-cert-0", "auth-certs",
        "svx-registration-cert", "svx-authentication-cert",
        // keys
        "private-key", "pushPrivateKey", "identityPrivateKey", "EncryptionKey", "EncryptionClassAKey",
        "EncryptionClassCKey", "public-message-identity-key",
        // private data
        "private-device-data", "PrivateData", "privatedevicedata"};
    for (const char* key : secrets)
        EXPECT_TRUE(isSecretKey(key)) << key;

    const char* const plain[] = {"LoginAs", "device-name", "design",    "signal",
                                 "uri",     "status",      "Key",       "session-token-expires-seconds",
                                 "list",    "java",        "private",   "SVXOpenSocketOptionHzqUUIDKey",
                                 "t",       "sig-count",   "certainty", "service",
                                 "",        "0",           "DataKey",   "u"};
    for (const char* key : plain)
        EXPECT_FALSE(isSecretKey(key)) << key;
}

TEST(RedactionTest, SecretsAreReplacedAtAnyDepthAndLongBytesShowTheirLength) {
    const Value::Data longToken(17, 0xab);
    const Value::Data uuid(16, 0x5c);
    const Value record(Value::Dict{
        {"LoginAs", Value("a@example.com")},
        {"AuthToken", Value("T0KEN")},
        {"nested", Value(Value::Array{Value(Value::Dict{{"authtoken", Value("T1")}, {"kept", Value(1)}}),
                                      Value("AuthToken"), Value(longToken)})},
        {"PASSWORD", Value(Value::Dict{{"inner", Value("P")}})},
        {"blob", Value(longToken)},
        {"uuid", Value(uuid)},
    });
    const Value expected(Value::Dict{
        {"LoginAs", Value("a@example.com")},
        {"AuthToken", Value(kRedactedText)},
        {"nested",
         Value(Value::Array{Value(Value::Dict{{"authtoken", Value(kRedactedText)}, {"kept", Value(1)}}),
                            Value("AuthToken"), Value("<17 bytes>")})},
        {"PASSWORD", Value(kRedactedText)},
        {"blob", Value("<17 bytes>")},
        {"uuid", Value(uuid)},
    });
    EXPECT_EQ(redactedForLog(record), expected);
    EXPECT_EQ(redactedForLog(Value("AuthToken")), Value("AuthToken"));
    EXPECT_EQ(redactedForLog(Value(longToken)), Value("<17 bytes>"));
    const std::string text = redactedForLog(record).description();
    EXPECT_EQ(text.find("T0KEN"), std::string::npos);
    EXPECT_EQ(text.find("T1"), std::string::npos);
    EXPECT_EQ(text.find("abab"), std::string::npos);
}

TEST(RedactionTest, ATokenURIShowsOnlyItsTokensSize) {
    const std::string token(64, 'a');
    EXPECT_EQ(redactedURIForLog("token:" + token + "/mailto:a@example.com"),
              "token:<32 bytes>/mailto:a@example.com");
    EXPECT_EQ(redactedURIForLog("TOKEN:" + token), "token:<32 bytes>");
    EXPECT_EQ(redactedURIForLog("self-token:" + token + "/tel:+15550100"),
              "self-token:<32 bytes>/tel:+15550100");
    EXPECT_EQ(redactedURIForLog("token:/tel:+15550100"), "token:<0 bytes>/tel:+15550100");
    EXPECT_EQ(redactedURIForLog("mailto:token:ab@example.com"), "mailto:token:ab@example.com");
    EXPECT_EQ(redactedURIForLog("tok"), "tok");
    EXPECT_EQ(redactedTokenForLog(Value::Data(32, 0xAB)), "<32 bytes>");
    EXPECT_EQ(redactedTokenForLog(std::nullopt), "(null)");
    // A mixed list keeps its order; only its token URIs change.
    const std::vector<std::string> mixed = {"tel:+15550100", "token:" + token + "/mailto:a@example.com"};
    EXPECT_EQ(redactedURIsForLog(mixed),
              Value(Value::Array{Value("tel:+15550100"), Value("token:<32 bytes>/mailto:a@example.com")}));
    // Two devices of one peer keep both their entries.
    const Value::Dict byDevice = {{"token:" + token + "/tel:+15550100", Value("D1")},
                                  {"token:" + std::string(64, 'b') + "/tel:+15550100", Value("D2")},
                                  {"tel:+15550100", Value("D3")}};
    EXPECT_EQ(redactedURIKeysForLog(byDevice),
              Value(Value::Dict{{"token:<32 bytes>/tel:+15550100", Value("D1")},
                                {"token:<32 bytes>/tel:+15550100 (2)", Value("D2")},
                                {"tel:+15550100", Value("D3")}}));
}

TEST(RedactionTest, AHostileDepthIsCutNotRecursedInto) {
    Value deep(Value::Dict{{"AuthToken", Value("S")}});
    for (int i = 0; i < 1000; ++i)
        deep = Value(Value::Array{deep});
    EXPECT_EQ(redactedForLog(deep).description().find('S'), std::string::npos);
}

// A value that stands for a million values (shared parts, as a decoded document may have) makes a
// log copy of two thousand, so its line stays short whatever came in.
TEST(RedactionTest, AHugeValueIsCutToAFewThousandValues) {
    Value wide(Value::Array{Value(1), Value(2)});
    for (int i = 0; i < 19; ++i)
        wide = Value(Value::Dict{{"a", wide}, {"b", wide}});
    const std::string line = redactedForLog(wide).description();
    EXPECT_LT(line.size(), 400'000u);
    EXPECT_NE(line.find("(more not shown)"), std::string::npos);
}

TEST(RedactionTest, ARecordOfEveryMessageShowsWholeOnlyAtTheDebugLevel) {
    const Value record(Value::Dict{{"push-token", Value(Value::Data(32, 1))}, {"device-name", Value("vm")}});
    const Value::Dict destinations = {
        {"token:" + std::string(64, 'a') + "/x", Value(Value::Dict{{"device-id", Value("D1")}})},
        {"tel:+15550100", Value(Value::Dict{{"device-id", Value("D2")}})}};
    EXPECT_EQ(format("found %@", recordForLog(record, "D1")), "found D1 (2 entries)");
    EXPECT_EQ(format("to %@", destinationsForLog(destinations, "device-id")), "to D2, D1 (2 entries)");
    const std::vector<std::string> uris{"token:" + std::string(64, 'a') + "/x", "tel:+15550100"};
    EXPECT_EQ(format("to %@", urisForLog(uris)), "to token:<32 bytes>/x, tel:+15550100 (2 entries)");
    const Value names(Value::Array{Value("com.orvale.one")});
    EXPECT_EQ(format("on %@", namesForLog(names)), "on com.orvale.one (1 entry)");

    Log::setMinimumLevel(LogLevel::Debug);
    EXPECT_EQ(recordForLog(record, "D1"), redactedForLog(record));
    EXPECT_EQ(destinationsForLog(destinations, "device-id"), redactedURIKeysForLog(destinations));
    EXPECT_EQ(urisForLog(uris), redactedURIsForLog(uris));
    EXPECT_EQ(namesForLog(names), redactedForLog(names));
    Log::setMinimumLevel(LogLevel::Info);
}

}  // namespace
}  // namespace svx::platform
