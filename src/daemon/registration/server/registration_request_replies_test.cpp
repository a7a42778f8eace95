// How the registration-side requests read their replies: what the server sent, where it has the
// kind the field holds; nothing for a key that is absent or of another kind, and never a crash.
// Their log lines and descriptions show no password, token or signature.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/registration/server/authenticate_message.h"
#include "daemon/registration/server/get_dependent_registration_message.h"
#include "daemon/registration/server/profile_get_handles_message.h"
#include "daemon/registration/server/recover_signature_message.h"
#include "daemon/registration/server/registration_message.h"
#include "daemon/registration/server/report_spam_message.h"
#include "daemon/registration/server/validate_credentials_message.h"
#include "platform/log.h"
#include "platform/message_conversions.h"

namespace svx {
namespace {

using platform::SVXBaseMessage;
using platform::Value;
using ::testing::HasSubstr;
using ::testing::Not;

template <class T>
void put(Value::Dict& fields, const char* name, const std::optional<T>& value) {
    if (value)
        fields[name] = Value(*value);
}

// The response fields a request holds, by name, for comparing with a table.
Value::Dict responseFields(const SVXBaseMessage& message) {
    Value::Dict fields;
    put(fields, "responseAlertInfo", message.responseAlertInfo());
    if (auto* m = dynamic_cast<const SVXRegistrationMessage*>(&message)) {
        put(fields, "responseServices", m->responseServices());
        put(fields, "responseHBI", m->responseHBI());
    } else if (auto* m = dynamic_cast<const SVXAuthenticateMessage*>(&message)) {
        put(fields, "responseCertificate", m->responseCertificate());
        put(fields, "responseUserID", m->responseUserID());
    } else if (auto* m = dynamic_cast<const SVXValidateCredentialsMessage*>(&message)) {
        put(fields, "responseMessage", m->responseMessage());
        put(fields, "responseUserID", m->responseUserID());
        put(fields, "responseStatus", m->responseStatus());
        put(fields, "responseOrigin", m->responseOrigin());
    } else if (auto* m = dynamic_cast<const SVXRecoverSignatureMessage*>(&message)) {
        put(fields, "responseSignature", m->responseSignature());
    } else if (auto* m = dynamic_cast<const SVXReportSpamMessage*>(&message)) {
        put(fields, "responseMessage", m->responseMessage());
        put(fields, "responseSpamMessages", m->responseSpamMessages());
    } else if (auto* m = dynamic_cast<const SVXGetDependentRegistrationMessage*>(&message)) {
        put(fields, "responseRegistrations", m->responseRegistrations());
    } else if (auto* m = dynamic_cast<const SVXProfileGetHandlesMessage*>(&message)) {
        put(fields, "responseHandles", m->responseHandles());
        put(fields, "selfHandle", m->selfHandle());
    }
    return fields;
}

template <class T>
std::function<std::shared_ptr<SVXBaseMessage>()> maker() {
    return [] { return std::make_shared<T>(); };
}

const std::vector<std::function<std::shared_ptr<SVXBaseMessage>()>>& everyClass() {
    static const std::vector<std::function<std::shared_ptr<SVXBaseMessage>()>> makers{
        maker<SVXRegistrationMessage>(),        maker<SVXAuthenticateMessage>(),
        maker<SVXValidateCredentialsMessage>(), maker<SVXRecoverSignatureMessage>(),
        maker<SVXReportSpamMessage>(),          maker<SVXGetDependentRegistrationMessage>(),
        maker<SVXProfileGetHandlesMessage>()};
    return makers;
}

TEST(RegistrationRequestRepliesTest, ReplyKeysFillTheirFieldsOnlyWithTheKindTheFieldHolds) {
    const Value::Array list{Value(Value::Dict{{"service", Value("com.orvale.tesmor")}})};
    const Value::Dict alert{{"title", Value("Sign in again")}};
    const Value::Data bytes{0x30, 0x82};
    struct Case {
        const char* name;
        std::function<std::shared_ptr<SVXBaseMessage>()> make;
        Value::Dict reply;
        Value::Dict fields;
    };
    const Case cases[] = {
        {"registration",
         maker<SVXRegistrationMessage>(),
         {{"services", Value(list)},
          {"next-hbi", Value(3600)},
          {"alert", Value(alert)},
          {"status", Value(0)}},
         {{"responseServices", Value(list)},
          {"responseHBI", Value(3600)},
          {"responseAlertInfo", Value(alert)}}},
        {"registration with a real interval and without an alert",
         maker<SVXRegistrationMessage>(),
         {{"services", Value(list)}, {"next-hbi", Value(1.5)}},
         {{"responseServices", Value(list)}, {"responseHBI", Value(1.5)}}},
        {"registration without next-hbi",
         maker<SVXRegistrationMessage>(),
         {{"services", Value(list)}},
         {{"responseServices", Value(list)}}},
        {"registration of other kinds",
         maker<SVXRegistrationMessage>(),
         {{"services", Value(alert)}, {"next-hbi", Value("3600")}, {"alert", Value(list)}},
         {}},
        {"authentication",
         maker<SVXAuthenticateMessage>(),
         {{"cert", Value(bytes)}, {"user-id", Value("D:1")}, {"alert", Value(alert)}},
         {{"responseCertificate", Value(bytes)},
          {"responseUserID", Value("D:1")},
          {"responseAlertInfo", Value(alert)}}},
        {"authentication with a certificate and no user ID",
         maker<SVXAuthenticateMessage>(),
         {{"cert", Value(bytes)}},
         {{"responseCertificate", Value(bytes)}}},
        {"authentication of other kinds",
         maker<SVXAuthenticateMessage>(),
         {{"cert", Value("MIIB")}, {"user-id", Value(12)}, {"alert", Value("alert")}},
         {}},
        {"credential validation",
         maker<SVXValidateCredentialsMessage>(),
         {{"message", Value("ok")},
          {"user-id", Value("D:1")},
          {"status", Value(5032)},
          {"origin", Value(2)},
          {"alert", Value(alert)}},
         {{"responseMessage", Value("ok")},
          {"responseUserID", Value("D:1")},
          {"responseStatus", Value(5032)},
          {"responseOrigin", Value(2)}}},
        {"credential validation of other kinds",
         maker<SVXValidateCredentialsMessage>(),
         {{"message", Value(bytes)},
          {"user-id", Value(list)},
          {"status", Value("0")},
          {"origin", Value(true)}},
         {}},
        {"signature recovery",
         maker<SVXRecoverSignatureMessage>(),
         {{"sig", Value(bytes)}, {"alert", Value(alert)}},
         {{"responseSignature", Value(bytes)}}},
        {"signature recovery of another kind",
         maker<SVXRecoverSignatureMessage>(),
         {{"sig", Value("c2ln")}},
         {}},
        {"spam report",
         maker<SVXReportSpamMessage>(),
         {{"message", Value("thanks")}, {"spam-messages", Value(list)}},
         {{"responseMessage", Value("thanks")}, {"responseSpamMessages", Value(list)}}},
        {"spam report of other kinds",
         maker<SVXReportSpamMessage>(),
         {{"message", Value(3)}, {"spam-messages", Value(alert)}},
         {}},
        {"dependent registrations",
         maker<SVXGetDependentRegistrationMessage>(),
         {{"registrations", Value(list)}, {"alert", Value(alert)}},
         {{"responseRegistrations", Value(list)}, {"responseAlertInfo", Value(alert)}}},
        {"dependent registrations of other kinds",
         maker<SVXGetDependentRegistrationMessage>(),
         {{"registrations", Value("all")}, {"alert", Value(bytes)}},
         {}},
        {"handles",
         maker<SVXProfileGetHandlesMessage>(),
         {{"handles", Value(list)}, {"self-handle", Value(alert)}},
         {{"responseHandles", Value(list)}, {"selfHandle", Value(alert)}}},
        {"handles without self-handle",
         maker<SVXProfileGetHandlesMessage>(),
         {{"handles", Value(list)}},
         {{"responseHandles", Value(list)}}},
        {"handles of other kinds",
         maker<SVXProfileGetHandlesMessage>(),
         {{"handles", Value(alert)}, {"self-handle", Value(list)}},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<SVXBaseMessage> message = c.make();
        message->handleResponseDictionary(c.reply);
        EXPECT_EQ(responseFields(*message), c.fields);
    }
}

TEST(RegistrationRequestRepliesTest, HostileRepliesLeaveEveryFieldEmptyAndAReplyReplacesTheLast) {
    // Deeper than any real reply, and every key a class reads holding a null.
    Value deep = Value(Value::Dict{});
    for (int i = 0; i < 2000; ++i)
        deep = Value(Value::Dict{{"services", deep}});
    Value::Dict nulls;
    for (const char* key : {"services", "next-hbi", "alert", "cert", "user-id", "message", "status", "origin",
                            "sig", "spam-messages", "registrations", "handles", "self-handle"})
        nulls[key] = Value();
    const Value::Dict filled{{"services", Value(Value::Array{})},
                             {"next-hbi", Value(1)},
                             {"alert", Value(Value::Dict{})},
                             {"cert", Value(Value::Data{1})},
                             {"user-id", Value("u")},
                             {"message", Value("m")},
                             {"status", Value(0)},
                             {"origin", Value(1)},
                             {"sig", Value(Value::Data{2})},
                             {"spam-messages", Value(Value::Array{})},
                             {"registrations", Value(Value::Array{})},
                             {"handles", Value(Value::Array{})},
                             {"self-handle", Value(Value::Dict{})}};
    for (const auto& make : everyClass()) {
        std::shared_ptr<SVXBaseMessage> message = make();
        SCOPED_TRACE(message->className());
        platform::CapturedLog log;
        for (const Value::Dict& reply : {Value::Dict{}, nulls, *deep.asDict()}) {
            message->handleResponseDictionary(reply);
            EXPECT_EQ(responseFields(*message), Value::Dict{});
        }
        // A later reply without the keys empties what an earlier one filled.
        message->handleResponseDictionary(filled);
        EXPECT_FALSE(responseFields(*message).empty());
        message->handleResponseDictionary({});
        EXPECT_EQ(responseFields(*message), Value::Dict{});
        (void)message->description();
    }
}

TEST(RegistrationRequestRepliesTest, LogLinesAndDescriptionsShowNoPasswordTokenOrSignature) {
    const Value::Data signature{0x5e, 0xc2, 0xe7, 0x51, 0x96, 0x4a};
    const Value::Data pushToken{0x70, 0x75, 0x73, 0x68, 0x74, 0x6b};
    const Value::Data certificate{0xce, 0x27, 0xce, 0x27};
    const std::string authToken = "auth-token-secret-1";
    const std::string password = "password-secret-2";

    platform::CapturedLog log;
    platform::Log::setMinimumLevel(platform::LogLevel::Debug);

    SVXValidateCredentialsMessage validation;
    validation.setAuthenticationDataUserID(std::string("D:1234"));
    validation.setAuthenticationDataSig(signature);
    validation.setAuthenticationDataAuthToken(authToken);
    validation.setPushCertificate(certificate);
    validation.setPushToken(pushToken);
    validation.handleResponseDictionary({{"message", Value("ok")}, {"auth-token", Value(authToken)}});

    SVXRecoverSignatureMessage recovery;
    recovery.setProtocolVersion(std::string("1640"));
    recovery.setPushToken(pushToken);
    recovery.handleResponseDictionary(
        {{"sig", Value(signature)}, {"status", Value(0)}, {"password", Value(password)}});

    SVXAuthenticateMessage authentication;
    authentication.setAuthenticationInfo(Value::Dict{{"auth-token", Value(authToken)}});
    authentication.handleResponseDictionary({{"cert", Value(certificate)}, {"user-id", Value("D:1")}});

    SVXGetDependentRegistrationMessage dependents;
    dependents.handleResponseDictionary(
        {{"registrations", Value(Value::Array{Value(Value::Dict{{"push-token", Value(pushToken)},
                                                                {"session-token", Value(authToken)},
                                                                {"device-name", Value("Phone")}})})}});

    SVXRegistrationMessage registration;
    registration.setPushToken(pushToken);
    registration.handleResponseDictionary(
        {{"services",
          Value(Value::Array{Value(Value::Dict{
              {"users", Value(Value::Array{Value(Value::Dict{{"cert", Value(certificate)},
                                                             {"signature", Value(signature)}})})}})})}});
    platform::Log::setMinimumLevel(platform::LogLevel::Info);

    const std::vector<std::string> secrets{
        authToken,
        password,
        Value(signature).description(),
        Value(pushToken).description(),
        Value(certificate).description(),
        platform::VroHexStringFromData(signature),
        platform::VroBase64StringFromData(signature),
        platform::VroBase64StringFromData(pushToken),
    };
    EXPECT_TRUE(log.contains("Recover signature response:"));
    EXPECT_TRUE(log.contains("SVX Authentication response:"));
    EXPECT_TRUE(log.contains("Get Dependent Registrations response:"));
    EXPECT_TRUE(log.contains("Registration response:"));
    EXPECT_TRUE(log.contains("Phone"));  // what is not secret is still shown
    std::vector<std::string> lines;
    for (const platform::LogRecord& record : log.records())
        lines.push_back(record.message);
    for (const SVXBaseMessage* message : std::initializer_list<const SVXBaseMessage*>{
             &validation, &recovery, &authentication, &dependents, &registration})
        lines.push_back(message->description());
    for (const std::string& line : lines)
        for (const std::string& secret : secrets)
            EXPECT_THAT(line, Not(HasSubstr(secret)));
    EXPECT_THAT(validation.description(), HasSubstr("authenticationDataSig: present"));
    EXPECT_THAT(recovery.description(), HasSubstr("responseSignature: present"));
}

}  // namespace
}  // namespace svx
