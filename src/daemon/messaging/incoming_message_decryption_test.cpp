// Decryption with its retry and error reports, and attachment messages downloaded from a loopback
// content storage, with the real decryption of payloads a second device sealed.
#include "daemon/messaging/incoming_message_decryption.h"

#include <filesystem>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/messaging/incoming_remote_test_support.h"
#include "platform/file_util.h"
#include "platform/message_conversions.h"
#include "platform/message_delivery_test_server.h"

namespace svx {
namespace {

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DecryptionTest : public IncomingRoadFixture {
  public:
    // The answers of one decryption, in order.
    // The answers so far (a retry included).
    std::vector<std::optional<Value::Dict>> decrypt(const Value::Dict& message,
                                                    const std::string& fromID = kPeerURI) {
        answers.clear();
        platform::Queue::main().async([this, message, fromID] {
            road().decryption().optionallyDecryptMessage(
                message, std::nullopt, kRoadTopic, fromID, true,
                [this](const auto& result) { answers.push_back(result); });
        });
        dispatcher.runUntilIdle();
        dispatcher.advance(2.0);
        return answers;
    }
    std::vector<std::optional<Value::Dict>> answers;
    Value::Dict sealedMessage(const Value::Dict& payload) {
        return pushMessage(100, {{platform::SVXEncryptionTypeKey, Value("pair")},
                                 {platform::SVXPayloadKey, Value(sealFromPeer(encoded(payload)))}});
    }
    static std::optional<Value> decrypted(const std::optional<Value::Dict>& result) {
        if (!result || !result->count(kSVXIncomingMessageDecryptedDataKey))
            return std::nullopt;
        return result->at(kSVXIncomingMessageDecryptedDataKey);
    }
};

TEST_F(DecryptionTest, APlainPayloadPassesThroughWithoutAnAccount) {
    const Data bytes{7, 8, 9};
    accounts.clear();
    const auto answers = decrypt(
        pushMessage(100, {{platform::SVXEncryptionTypeKey, Value("none")},
                          {platform::SVXPayloadKey, Value(platform::VroBase64StringFromData(bytes))}}));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(decrypted(answers[0]), Value(bytes));
    EXPECT_EQ(answers[0]->at(kSVXIncomingMessageOriginalEncryptionTypeKey), Value("none"));
    EXPECT_EQ(decryptions, 0);
    // Neither encrypted data nor "P": answered at once, with no decrypted data.
    EXPECT_FALSE(
        decrypted(decrypt(pushMessage(100, {{platform::SVXEncryptionTypeKey, Value("pair")}})).at(0)));
}

TEST_F(DecryptionTest, AFailureFollowedByASuccessfulRetryForgetsTheTokensOnceAndReportsNothing) {
    onForget = [this] { learnPeerKey(); };
    const Value::Dict payload{{"k", Value("v")}};
    const auto answers = decrypt(sealedMessage(payload));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(decrypted(answers[0]), Value(encoded(payload)));
    EXPECT_THAT(forgotten, ElementsAre(kPeerURI));
    EXPECT_EQ(decryptions, 2);
    EXPECT_THAT(reports, IsEmpty());
}

TEST_F(DecryptionTest, TwoFailuresSendOneReportAndAnswerOnceItsSendCompletes) {
    holdReportSends = true;
    const auto before = decrypt(sealedMessage({{"k", Value("v")}}));
    EXPECT_THAT(before, IsEmpty());
    ASSERT_EQ(reports.size(), 1u);
    const Report& report = reports[0];
    EXPECT_EQ(report.command, 120);
    EXPECT_EQ(report.priority, 300);
    EXPECT_EQ(report.fromID, kMeURI);
    EXPECT_THAT(report.destinations, ElementsAre(platform::SVXTokenURIForToken(kPeerToken, kPeerURI)));
    EXPECT_EQ(report.message.at(platform::SVXFailedUUIDKey), Value(kUUIDBytes));
    EXPECT_EQ(report.message.at(SVXFailedMessageIDKey), Value(guid()));
    EXPECT_EQ(report.message.at(platform::SVXFailureReasonKey),
              Value(static_cast<long long>(SVXEncryptionErrorTypePublicPrivateDecryptionFailed)));
    EXPECT_THAT(dependantChecks, IsEmpty());
    EXPECT_EQ(forgotten.size(), 2u);

    heldReportSends.at(0)(0, std::nullopt);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0]);
    EXPECT_FALSE(decrypted(answers[0]));
    EXPECT_THAT(messageLog, ::testing::Contains("** Had decryption error: 200"));
    EXPECT_THAT(metrics, ElementsAre(27));
}

TEST_F(DecryptionTest, AFailureFromTheReceivingURIItselfRunsTheDependentCheck) {
    decrypt(sealedMessage({{"k", Value("v")}}), "MAILTO:Me@Example.com");
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_THAT(dependantChecks, ElementsAre("ACCOUNT-1"));
}

TEST_F(DecryptionTest, ReceivedReportsAreHandledByTheirReason) {
    struct Case {
        std::int64_t reason;
        const char* fromID;
        bool showPeerErrors;
        std::optional<std::int64_t> told;  // the type the encryption controller is told
        bool forgets;
    };
    const Case cases[] = {
        {0, kPeerURI, false, std::nullopt, false},
        {120, kPeerURI, false, 0, true},
        {200, kPeerURI, false, 1, true},
        {201, kPeerURI, false, 1, true},
        {250, kPeerURI, false, 1, true},
        {400, kPeerURI, false, std::nullopt, false},
        {500, kPeerURI, false, std::nullopt, false},
        {600, kPeerURI, false, 1, true},
        {601, kPeerURI, false, 1, true},
        {999, kPeerURI, false, std::nullopt, true},
        {200, kMeURI, false, std::nullopt, true},
        {200, kMeURI, true, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.reason) + " from " + c.fromID);
        encryptionControllerTold.clear();
        forgotten.clear();
        showPeerErrors = c.showPeerErrors;
        const Value::Dict result = road().decryption().handleIncomingErrorReport(
            pushMessage(120, {{platform::SVXFailureReasonKey, Value(static_cast<long long>(c.reason))},
                              {platform::SVXFailedUUIDKey, Value(kUUIDBytes)}}),
            {}, c.fromID, "com.orvale.qev");
        EXPECT_EQ(result.at(kSVXIncomingMessageShouldShowPeerErrorsKey), Value(c.showPeerErrors));
        EXPECT_EQ(encryptionControllerTold,
                  c.told ? std::vector<std::int64_t>{*c.told} : std::vector<std::int64_t>{});
        EXPECT_EQ(forgotten.size(), c.forgets ? 1u : 0u);
    }
}

// Attachments: the peer uploaded its sealed payload; the descriptor names it.
class AttachmentTest : public DecryptionTest {
  public:
    AttachmentTest() { learnPeerKey(); }
    Value::Dict attachment(Value::Dict descriptor) {
        return pushMessage(104, {{platform::SVXEncryptionTypeKey, Value("pair")},
                                 {platform::SVXPayloadKey, Value(sealFromPeer(encoded(descriptor)))}});
    }
    Value::Dict descriptor(const std::string& url) {
        return {{"trundevik-url", Value(url)},
                {"trundevik-signature-hex", Value("ab01")},
                {"trundevik-owner", Value("owner-1")}};
    }
    std::vector<std::optional<Value::Dict>> fetch(const Value::Dict& message) {
        auto answers = std::make_shared<std::vector<std::optional<Value::Dict>>>();
        platform::Queue::main().async([this, message, answers] {
            road().decryption().handleIncomingAttachmentMessage(
                message, kRoadTopic, kPeerURI, [answers](const auto& r) { answers->push_back(r); });
        });
        dispatcher.runUntilIdle();
        return *answers;
    }
    // What downloads left in their temporary directory.
    std::size_t temporaryFiles() {
        const std::filesystem::path tmp = root.root.path() / "tmp";
        if (!std::filesystem::exists(tmp))
            return 0;
        return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(tmp), {}));
    }
    platform::IdentityServer storage;
};

TEST_F(AttachmentTest, TheDescribedFileIsDownloadedAndDecryptedForTheClient) {
    ASSERT_TRUE(storage.bound());
    const Value::Dict payload{{"big", Value(std::string(2000, 'x'))}};
    const Data sealed = sealFromPeer(encoded(payload));
    storage.reply(200, std::string(sealed.begin(), sealed.end()));
    Value::Dict message = attachment(descriptor(storage.url("/file/1")));
    message[platform::SVXOriginalCommandKey] = Value(100);
    receive(message);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].arguments[2], Value(payload));
    EXPECT_EQ(calls[0].arguments[6].asDict()->at(SVXMessageContextOriginalCommandKey), Value(104));
    ASSERT_EQ(storage.seen().size(), 1u);
    EXPECT_EQ(storage.seen()[0].header("X-Transfer-Owner"), "owner-1");
    EXPECT_THAT(reports, IsEmpty());
    EXPECT_EQ(temporaryFiles(), 0u);
}

TEST_F(AttachmentTest, FailedAttachmentsAnswerWithoutDecryptedData) {
    ASSERT_TRUE(storage.bound());
    const std::filesystem::path secret = root.root.path() / "secret";
    ASSERT_TRUE(platform::files::writeAtomically(secret, Data{'s'}, 0600));
    struct Case {
        const char* name;
        Value::Dict descriptor;
        int status;
        std::optional<std::int64_t> reportReason;
        bool sealed = true;
    };
    Value::Dict noOwner = descriptor(storage.url("/file/2"));
    noOwner.erase("trundevik-owner");
    const Case cases[] = {
        {"no owner", noOwner, 200, 400},
        {"not found", descriptor(storage.url("/file/3")), 404, std::nullopt},
        {"a local file", descriptor("file://" + secret.string()), 200, std::nullopt},
        // Anyone can name an address in the clear: it is never fetched.
        {"a descriptor not encrypted", descriptor(storage.url("/file/4")), 200, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        storage.reply(c.status, "never decrypted");
        const std::size_t requests = storage.seen().size();
        const auto answers =
            fetch(c.sealed ? attachment(c.descriptor)
                           : pushMessage(104, {{platform::SVXEncryptionTypeKey, Value("none")},
                                               {platform::SVXPayloadKey, Value(encoded(c.descriptor))}}));
        ASSERT_EQ(answers.size(), 1u);
        ASSERT_TRUE(answers[0]);
        EXPECT_FALSE(decrypted(answers[0]));
        EXPECT_EQ(reports.size(), c.reportReason ? 1u : 0u);
        if (c.reportReason) {
            EXPECT_EQ(reports[0].message.at(platform::SVXFailureReasonKey), Value(*c.reportReason));
        }
        EXPECT_EQ(storage.seen().size(), requests + (c.status == 404 ? 1u : 0u));
        EXPECT_EQ(temporaryFiles(), 0u);
    }
}

}  // namespace
}  // namespace svx
