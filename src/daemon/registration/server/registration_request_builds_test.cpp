// How the registration-side requests build their bodies and headers, what they need before they
// may go, and what a copy keeps: one table per behaviour, over every class.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/registration_utilities.h"
#include "daemon/registration/server/authenticate_message.h"
#include "daemon/registration/server/get_dependent_registration_message.h"
#include "daemon/registration/server/profile_get_handles_message.h"
#include "daemon/registration/server/recover_signature_message.h"
#include "daemon/registration/server/registration_message.h"
#include "daemon/registration/server/report_spam_message.h"
#include "daemon/registration/server/validate_credentials_message.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"
#include "platform/preferred_language.h"

namespace svx {
namespace {

using platform::SVXBaseMessage;
using platform::Value;

const std::string kIDProtocolVersion = std::to_string(platform::SVXIDProtocolVersionNumber);
const Value::Data kPushCertificate{0x30, 0x82, 0x01, 0x0a};
const Value::Data kPushToken{0xde, 0xad, 0xbe, 0xef};
const Value::Data kCSR{0x30, 0x81, 0x9f};
const Value::Data kSignature{0x51, 0x52, 0x53};
const Value::Array kServices{Value(Value::Dict{{"service", Value("com.orvale.tesmor")}})};
const Value::Dict kPrivateDeviceData{{"dt", Value(1)}};
const Value::Dict kAuthenticationInfo{{"auth-token", Value("token-1")}, {"push-token", Value(kPushToken)}};
const Value::Array kSpamMessages{Value(Value::Dict{{"uri", Value("tel:+15550100")}, {"guid", Value("g-1")}})};

// Holds the platform's preferred language for one test.
class PreferredLanguage {
  public:
    explicit PreferredLanguage(std::optional<std::string> language) {
        platform::setPreferredLanguageForTesting(std::move(language));
    }
    ~PreferredLanguage() { platform::clearPreferredLanguageForTesting(); }
};

std::vector<std::string> warnings(const platform::CapturedLog& log) {
    std::vector<std::string> lines;
    for (const platform::LogRecord& record : log.records())
        if (record.message.starts_with("Warning, missing"))
            lines.push_back(record.message);
    return lines;
}

std::shared_ptr<SVXRegistrationMessage> fullRegistration() {
    auto message = std::make_shared<SVXRegistrationMessage>();
    message->setDeviceName(std::string("Wrist"));
    message->setProtocolVersion(std::string("1640"));
    message->setServices(kServices);
    message->setOsVersion(std::string("10.2"));
    message->setSoftwareVersion(std::string("21S100"));
    message->setHardwareVersion(std::string("SVXW6,1"));
    message->setPrivateDeviceData(kPrivateDeviceData);
    message->setPushCertificate(kPushCertificate);
    message->setPushToken(kPushToken);
    return message;
}

std::shared_ptr<SVXAuthenticateMessage> fullAuthentication() {
    auto message = std::make_shared<SVXAuthenticateMessage>();
    message->setRealm(std::string("phone-number"));
    message->setCsr(kCSR);
    message->setProtocolVersion(std::string("1640"));
    message->setUserID(std::string("+15550100"));
    message->setAuthenticationInfo(kAuthenticationInfo);
    message->setVqdAuthID(std::string("D:1234"));
    return message;
}

std::shared_ptr<SVXValidateCredentialsMessage> fullValidation() {
    auto message = std::make_shared<SVXValidateCredentialsMessage>();
    message->setAuthenticationDataUserID(std::string("D:1234"));
    message->setAuthenticationDataSig(kSignature);
    message->setAuthenticationDataAuthToken(std::string("token-1"));
    message->setPushCertificate(kPushCertificate);
    return message;
}

std::shared_ptr<SVXRecoverSignatureMessage> fullRecovery() {
    auto message = std::make_shared<SVXRecoverSignatureMessage>();
    message->setProtocolVersion(std::string("1640"));
    message->setPushToken(kPushToken);
    return message;
}

std::shared_ptr<SVXReportSpamMessage> fullSpamReport() {
    auto message = std::make_shared<SVXReportSpamMessage>();
    message->setSpamMessages(kSpamMessages);
    return message;
}

std::shared_ptr<SVXGetDependentRegistrationMessage> fullDependentRegistrations() {
    auto message = std::make_shared<SVXGetDependentRegistrationMessage>();
    message->setService(std::string("com.orvale.tesmor"));
    return message;
}

std::shared_ptr<SVXProfileGetHandlesMessage> fullHandles() {
    auto message = std::make_shared<SVXProfileGetHandlesMessage>();
    message->setVqdAuthID(std::string("D:1234"));
    return message;
}

TEST(RegistrationRequestBuildsTest, BodiesAndHeadersCarryWhatIsPresentAndWarnOnlyForWarnedKeys) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<SVXBaseMessage>()> make;
        std::optional<std::string> language;
        std::optional<Value::Dict> body;
        std::optional<Value::Dict> headers;
        std::vector<std::string> warnings;  // in the order body, then headers
        std::vector<std::string> requiredKeys;
    };
    const std::vector<std::string> registrationKeys{"services", "hardware-version", "os-version",
                                                    "software-version"};
    const std::vector<std::string> authenticationKeys{"csr", "realm-user-id", "authentication-data"};
    const Case cases[] = {
        {"registration with every field",
         fullRegistration,
         "en-GB",
         Value::Dict{{"hardware-version", Value("SVXW6,1")},
                     {"os-version", Value("10.2")},
                     {"private-device-data", Value(kPrivateDeviceData)},
                     {"software-version", Value("21S100")},
                     {"language", Value("en-GB")},
                     {"services", Value(kServices)},
                     {"device-name", Value("Wrist")}},
         Value::Dict{{"x-protocol-version", Value("1640")}},
         {},
         registrationKeys},
        {"registration without device name and private data",
         [] {
             auto message = fullRegistration();
             message->setDeviceName(std::nullopt);
             message->setPrivateDeviceData(std::nullopt);
             message->setOsVersion(std::nullopt);
             return message;
         },
         "fr",
         Value::Dict{{"hardware-version", Value("SVXW6,1")},
                     {"software-version", Value("21S100")},
                     {"language", Value("fr")},
                     {"services", Value(kServices)}},
         Value::Dict{{"x-protocol-version", Value("1640")}},
         {"Warning, missing os-version in SVXRegistrationMessage"},
         registrationKeys},
        {"registration with nothing set",
         [] { return std::make_shared<SVXRegistrationMessage>(); },
         std::nullopt,
         Value::Dict{},
         Value::Dict{},
         {"Warning, missing hardware-version in SVXRegistrationMessage",
          "Warning, missing os-version in SVXRegistrationMessage",
          "Warning, missing software-version in SVXRegistrationMessage",
          "Warning, missing language in SVXRegistrationMessage",
          "Warning, missing services in SVXRegistrationMessage",
          "Warning, missing x-protocol-version in SVXRegistrationMessage"},
         registrationKeys},
        {"authentication with every field",
         fullAuthentication,
         std::nullopt,
         Value::Dict{{"csr", Value(kCSR)},
                     {"realm-user-id", Value("+15550100")},
                     {"authentication-data", Value(kAuthenticationInfo)}},
         Value::Dict{{"x-protocol-version", Value("1640")}, {"x-vqd-client-id", Value("D:1234")}},
         {},
         authenticationKeys},
        {"authentication without a client identifier",
         [] {
             auto message = fullAuthentication();
             message->setVqdAuthID(std::nullopt);
             return message;
         },
         std::nullopt,
         Value::Dict{{"csr", Value(kCSR)},
                     {"realm-user-id", Value("+15550100")},
                     {"authentication-data", Value(kAuthenticationInfo)}},
         Value::Dict{{"x-protocol-version", Value("1640")}},
         {},
         authenticationKeys},
        {"authentication with nothing set",
         [] { return std::make_shared<SVXAuthenticateMessage>(); },
         std::nullopt,
         Value::Dict{},
         Value::Dict{},
         {"Warning, missing csr in SVXAuthenticateMessage",
          "Warning, missing realm-user-id in SVXAuthenticateMessage",
          "Warning, missing authentication-data in SVXAuthenticateMessage",
          "Warning, missing x-protocol-version in SVXAuthenticateMessage"},
         authenticationKeys},
        {"credential validation with every field",
         fullValidation,
         std::nullopt,
         Value::Dict{{"authentication-data", Value(Value::Dict{{"user-id", Value("D:1234")},
                                                               {"sig", Value(kSignature)},
                                                               {"auth-token", Value("token-1")}})}},
         Value::Dict{{"x-protocol-version", Value(kIDProtocolVersion)},
                     {"x-push-cert", Value(platform::VroStringFromBaseData(kPushCertificate))}},
         {},
         {}},
        {"credential validation without signature and token",
         [] {
             auto message = fullValidation();
             message->setAuthenticationDataSig(std::nullopt);
             message->setAuthenticationDataAuthToken(std::nullopt);
             message->setPushCertificate(std::nullopt);
             return message;
         },
         std::nullopt,
         Value::Dict{{"authentication-data", Value(Value::Dict{{"user-id", Value("D:1234")}})}},
         Value::Dict{{"x-protocol-version", Value(kIDProtocolVersion)}},
         {"Warning, missing x-push-cert in SVXValidateCredentialsMessage"},
         {}},
        {"credential validation with nothing set",
         [] { return std::make_shared<SVXValidateCredentialsMessage>(); },
         std::nullopt,
         Value::Dict{{"authentication-data", Value(Value::Dict{})}},
         Value::Dict{{"x-protocol-version", Value(kIDProtocolVersion)}},
         {"Warning, missing user-id in SVXValidateCredentialsMessage",
          "Warning, missing x-push-cert in SVXValidateCredentialsMessage"},
         {}},
        {"signature recovery",
         fullRecovery,
         std::nullopt,
         std::nullopt,
         Value::Dict{{"x-protocol-version", Value("1640")}},
         {},
         {"x-push-cert", "x-pr-cert"}},
        {"signature recovery without a protocol version",
         [] { return std::make_shared<SVXRecoverSignatureMessage>(); },
         std::nullopt,
         std::nullopt,
         Value::Dict{},
         {"Warning, missing x-protocol-version in SVXRecoverSignatureMessage"},
         {"x-push-cert", "x-pr-cert"}},
        {"spam report",
         fullSpamReport,
         std::nullopt,
         Value::Dict{{"spam-messages", Value(kSpamMessages)}},
         std::nullopt,
         {},
         {"spam-messages"}},
        {"spam report without entries",
         [] { return std::make_shared<SVXReportSpamMessage>(); },
         std::nullopt,
         Value::Dict{},
         std::nullopt,
         {"Warning, missing spam-messages in SVXReportSpamMessage"},
         {"spam-messages"}},
        {"dependent registrations of one service",
         fullDependentRegistrations,
         std::nullopt,
         Value::Dict{{"service", Value("com.orvale.tesmor")}},
         Value::Dict{{"x-protocol-version", Value(kIDProtocolVersion)}},
         {},
         {}},
        {"dependent registrations of every service",
         [] { return std::make_shared<SVXGetDependentRegistrationMessage>(); },
         std::nullopt,
         Value::Dict{},
         Value::Dict{{"x-protocol-version", Value(kIDProtocolVersion)}},
         {},
         {}},
        {"handles",
         fullHandles,
         std::nullopt,
         Value::Dict{},
         Value::Dict{{"x-vqd-client-id", Value("D:1234")}, {"x-protocol-version", Value(kIDProtocolVersion)}},
         {},
         {}},
        {"handles without a client identifier",
         [] { return std::make_shared<SVXProfileGetHandlesMessage>(); },
         std::nullopt,
         Value::Dict{},
         Value::Dict{{"x-protocol-version", Value(kIDProtocolVersion)}},
         {"Warning, missing x-vqd-client-id in SVXProfileGetHandlesMessage"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreferredLanguage language(c.language);
        platform::CapturedLog log;
        std::shared_ptr<SVXBaseMessage> message = c.make();
        EXPECT_EQ(message->messageBody(), c.body);
        EXPECT_EQ(message->additionalMessageHeaders(), c.headers);
        EXPECT_EQ(warnings(log), c.warnings);
        for (const platform::LogRecord& record : log.records()) {
            if (record.message.starts_with("Warning, missing")) {
                EXPECT_EQ(record.category, "Registration");
            }
        }
        EXPECT_EQ(message->requiredKeys(), c.requiredKeys);
    }
}

TEST(RegistrationRequestBuildsTest, TheRegistrationBodyTakesTheLanguageOfTheMomentItIsBuilt) {
    auto message = fullRegistration();
    {
        PreferredLanguage language(std::string("de-CH"));
        EXPECT_EQ(message->messageBody()->at("language"), Value("de-CH"));
    }
    PreferredLanguage language(std::string("ja"));
    EXPECT_EQ(message->messageBody()->at("language"), Value("ja"));
    EXPECT_EQ(message->copy()->messageBody()->at("language"), Value("ja"));
}

TEST(RegistrationRequestBuildsTest, PrerequisitesAreTestedInOrderAndOnlyTheFirstMissingIsGivenBack) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<SVXBaseMessage>()> make;
        bool mayGo;
        std::vector<std::string> missing;
        const char* warning;
    };
    const auto registration = [](std::optional<Value::Data> certificate, std::optional<Value::Data> token) {
        return [certificate, token]() -> std::shared_ptr<SVXBaseMessage> {
            auto message = fullRegistration();
            message->setPushCertificate(certificate);
            message->setPushToken(token);
            return message;
        };
    };
    const auto recovery = [](std::optional<Value::Data> token) {
        return [token]() -> std::shared_ptr<SVXBaseMessage> {
            auto message = std::make_shared<SVXRecoverSignatureMessage>();
            message->setPushToken(token);
            return message;
        };
    };
    const Case cases[] = {
        {"registration without certificate or token",
         registration(std::nullopt, std::nullopt),
         false,
         {"push cert"},
         "Missing push certificate"},
        {"registration with an empty certificate",
         registration(Value::Data{}, kPushToken),
         false,
         {"push cert"},
         "Missing push certificate"},
        {"registration without a token",
         registration(kPushCertificate, std::nullopt),
         false,
         {"push token"},
         "Missing push token"},
        {"registration with an empty token",
         registration(kPushCertificate, Value::Data{}),
         false,
         {"push token"},
         "Missing push token"},
        {"registration with both", registration(kPushCertificate, kPushToken), true, {}, nullptr},
        {"recovery without a token", recovery(std::nullopt), false, {"push token"}, "Missing push token"},
        {"recovery with an empty token",
         recovery(Value::Data{}),
         false,
         {"push token"},
         "Missing push token"},
        {"recovery needs nothing but the token", recovery(kPushToken), true, {}, nullptr},
        {"authentication asks the base",
         [] { return std::make_shared<SVXAuthenticateMessage>(); },
         true,
         {},
         nullptr},
        {"credential validation asks the base",
         [] { return std::make_shared<SVXValidateCredentialsMessage>(); },
         true,
         {},
         nullptr},
        {"spam report asks the base",
         [] { return std::make_shared<SVXReportSpamMessage>(); },
         true,
         {},
         nullptr},
        {"dependent registrations ask the base",
         [] { return std::make_shared<SVXGetDependentRegistrationMessage>(); },
         true,
         {},
         nullptr},
        {"handles ask the base",
         [] { return std::make_shared<SVXProfileGetHandlesMessage>(); },
         true,
         {},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<SVXBaseMessage> message = c.make();
        platform::CapturedLog log;
        // Without a place for the list the answer is the same and nothing is written.
        EXPECT_EQ(message->hasRequiredKeys(nullptr), c.mayGo);
        const std::vector<std::string> untouched{"untouched"};
        std::vector<std::string> missing = untouched;
        EXPECT_EQ(message->hasRequiredKeys(&missing), c.mayGo);
        EXPECT_EQ(missing, c.mayGo ? untouched : c.missing);
        if (c.warning) {
            EXPECT_EQ(log.count(c.warning), 2u);
        } else {
            EXPECT_TRUE(log.records().empty());
        }
    }
}

TEST(RegistrationRequestBuildsTest, TheAuthenticationBagKeyNamesTheRealmOfTheRegistrationType) {
    struct Case {
        std::int64_t registrationType;
        std::optional<std::string> bagKey;
    };
    const Case cases[] = {
        {kSVXOrvaleRegistrationTypePhoneNumber, "id-authenticate-phone-number"},
        {kSVXOrvaleRegistrationTypeVqdID, "id-authenticate-vqd-id"},
        {-7, std::nullopt},  // no realm: the delivery finds no URL rather than a wrong one
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.registrationType);
        SVXAuthenticateMessage message;
        message.setRealm(SVXAuthenticationRealmForRegistrationType(c.registrationType));
        EXPECT_EQ(message.bagKey(), c.bagKey);
        EXPECT_EQ(message.command(), 96);
        EXPECT_EQ(message.responseCommand(), 97);
        EXPECT_TRUE(message.wantsBagKey() && message.wantsHTTPHeaders() && message.wantsCompressedBody() &&
                    message.wantsBinaryPush() && message.wantsResponse());
        EXPECT_EQ(message.topic(), platform::YrxConferenceTopic());
    }
}

TEST(RegistrationRequestBuildsTest, ACopyMadeAfterTheReplyCarriesRequestAndResponseFields) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<SVXBaseMessage>()> make;
        Value::Dict reply;
    };
    const Case cases[] = {
        {"registration",
         fullRegistration,
         {{"services", Value(kServices)}, {"next-hbi", Value(3600)}, {"alert", Value(Value::Dict{})}}},
        {"authentication", fullAuthentication, {{"cert", Value(kCSR)}, {"user-id", Value("D:1")}}},
        {"credential validation",
         fullValidation,
         {{"message", Value("ok")}, {"user-id", Value("D:1")}, {"status", Value(0)}, {"origin", Value(2)}}},
        {"signature recovery", fullRecovery, {{"sig", Value(kSignature)}}},
        {"spam report",
         fullSpamReport,
         {{"message", Value("thanks")}, {"spam-messages", Value(kSpamMessages)}}},
        {"dependent registrations", fullDependentRegistrations, {{"registrations", Value(kServices)}}},
        {"handles",
         fullHandles,
         {{"handles", Value(kServices)}, {"self-handle", Value(Value::Dict{{"uri", Value("tel:+1")}})}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PreferredLanguage language(std::string("en"));
        std::shared_ptr<SVXBaseMessage> message = c.make();
        message->handleResponseDictionary(c.reply);
        std::shared_ptr<SVXBaseMessage> copy = message->copy();
        ASSERT_NE(copy, message);
        EXPECT_EQ(copy->className(), message->className());
        EXPECT_EQ(copy->messageBody(), message->messageBody());
        EXPECT_EQ(copy->additionalMessageHeaders(), message->additionalMessageHeaders());
        EXPECT_EQ(copy->pushToken(), message->pushToken());
        // Descriptions show every response field (secrets as present).
        EXPECT_EQ(copy->description(), message->description());
        EXPECT_NE(copy->description(), c.make()->description());
    }
}

}  // namespace
}  // namespace svx
