#include "certcollect/collector/session_manager.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

#include "certcollect/collector/collector_test_support.h"
#include "certcollect/collector/daemon.h"
#include "certcollect/collector/federate_request.h"
#include "certcollect/collector/preferences_util.h"
#include "certcollect/collector/status_writer.h"
#include "certcollect/collector/transaction_manager_certificate_collection.h"
#include "certcollect/crypto/digest.h"
#include "platform/log.h"
#include "platform/message_conversions.h"
#include "platform/queue.h"

namespace svx::certcollect {
namespace {

using platform::Error;
using platform::Value;
using Bytes = std::vector<std::uint8_t>;

constexpr double kGuardSeconds = 20;
constexpr const char* kReceipt = "receipt-token-0123456789abcdef";

// The daemon as it is, and each attempt's end as the test sees it.
class ObservedDaemon : public BrvDaemon {
  public:
    void taskFinished(const std::optional<Error>& error) override {
        BrvDaemon::taskFinished(error);
        std::lock_guard lock(m_mutex);
        m_results.push_back(error);
        platform::stopMainLoop();
    }
    std::vector<std::optional<Error>> results() {
        std::lock_guard lock(m_mutex);
        return m_results;
    }

  private:
    std::mutex m_mutex;
    std::vector<std::optional<Error>> m_results;
};

class BrvSessionManagerTest : public testing::KeyStoreTest {
  protected:
    void SetUp() override {
        testing::KeyStoreTest::SetUp();
        if (IsSkipped())
            return;
        Value::Dict settings = testing::installSettings();
        settings["BrevandFederateRootURL"] = Value(m_server.rootURL());
        testing::writeInstallSettings(settings);
        // After the test's notifications and transaction manager are in place: the daemon takes them.
        m_daemon = std::make_shared<ObservedDaemon>();
        BrvDaemon::setSharedForTesting(m_daemon);
    }
    void TearDown() override {
        // What the attempt left on the main queue (a clean exit) runs while its objects live.
        runMainLoopUntilIdle();
        BrvDaemon::setSharedForTesting(nullptr);
        testing::KeyStoreTest::TearDown();
    }

    static void runMainLoopUntilIdle() {
        platform::Queue::main().async([] { platform::stopMainLoop(); });
        platform::runMainLoop();
    }
    // Runs the main loop until the attempt ends; the guard stops a test that would hang.
    static void runMainLoopGuarded() {
        auto running = std::make_shared<std::atomic<bool>>(true);
        platform::Queue::main().asyncAfter(kGuardSeconds, [running] {
            if (*running)
                platform::stopMainLoop();
        });
        platform::runMainLoop();
        *running = false;
    }

    // Runs the main loop until the attempt ended (or the guard ran out) and answers how it ended.
    std::optional<Error> attempt() {
        const std::size_t before = m_daemon->results().size();
        BrvSessionManager::sendOrResumeFederateRequest();
        runMainLoopGuarded();
        const auto results = m_daemon->results();
        EXPECT_EQ(results.size(), before + 1) << "the attempt did not end once";
        return results.size() > before ? results.back() : Error("no end", -1);
    }

    Value receiptRecord() {
        return BrvPreferencesUtil::objectForKey(kBrvReceiptKey, kBrvNotBackedUpDomain, kBrvSharedContainer);
    }

    testing::LoopbackServer m_server;
    std::shared_ptr<ObservedDaemon> m_daemon;
};

// The server receives the five header fields and the compact body of eight keys, and the
// signature checks with the key the request names; a 200 reply with accepted segment-usage
// information completes the collection and keeps the receipt of this build.
TEST_F(BrvSessionManagerTest, AnAcceptedReplyCompletesAndKeepsTheReceipt) {
    m_server.setReply([](httplib::Response& response) {
        response.set_header(kBrvReceiptHeader, kReceipt);
        response.set_content(R"({"suinfo":"AQID\nBA=="})", "application/json");
    });
    platform::CapturedLog log;
    EXPECT_EQ(attempt(), std::nullopt);
    EXPECT_EQ(BrvStatusWriter::currentStatus(), std::optional<std::string>(kBrvStatusComplete));
    EXPECT_EQ(receiptRecord(), Value(Value::Dict{{testing::kBuild, Value(kReceipt)}}));
    EXPECT_FALSE(log.contains(kReceipt));
    EXPECT_TRUE(log.contains(platform::format("(present, %zu bytes)", std::string(kReceipt).size())));

    const auto received = m_server.received();
    ASSERT_EQ(received.size(), 1u);
    // Besides what the transfer itself adds, exactly the five fields.
    std::map<std::string, std::string> ours;
    for (const auto& [name, value] : received[0].headers)
        if (name != "Host" && name != "Accept" && name != "Content-Length" && name.rfind("REMOTE_", 0) != 0 &&
            name.rfind("LOCAL_", 0) != 0)
            ours[name] = value;
    EXPECT_EQ(ours.size(), 5u);
    for (const char* name : {"User-Agent", "Content-Type", "X-Orvale-Signature", "X-Orvale-Sig-Key",
                             "X-Orvale-Verify-Signature"})
        EXPECT_TRUE(ours.contains(name)) << name;
    EXPECT_EQ(ours["Content-Type"], "application/octet-stream");
    EXPECT_EQ(nlohmann::json::parse(received[0].body).size(), 8u);
    EXPECT_EQ(received[0].body.find_first_of(" \n"), std::string::npos);
    Bytes hash(32);
    digest(sha256_di(), received[0].body.size(), received[0].body.data(), hash.data());
    EXPECT_TRUE(svx::testing::opensslVerifiesP256(
        platform::VroDataFromBase64String(ours["X-Orvale-Sig-Key"]).value(), hash,
        platform::VroDataFromBase64String(ours["X-Orvale-Signature"]).value()));
}

// How each other reply ends the attempt, what status it leaves and whether a receipt is kept.
TEST_F(BrvSessionManagerTest, EachReplyEndsTheAttemptAsDesigned) {
    const struct {
        const char* name;
        int status;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        const char* domain;
        std::int64_t code;
        const char* stored;
        Value receipt;  // null: none written
        double delay;
    } cases[] = {
        {"invalid reason",
         200,
         {{kBrvInvalidReasonHeader, "bad-signature"}, {kBrvReceiptHeader, kReceipt}},
         R"({"suinfo":"AQID"})",
         kBrvSessionManagerErrorDomain,
         kBrvSessionInvalidReason,
         "Complete-Partial",
         Value(Value::Dict{{testing::kBuild, Value(kReceipt)}}),
         0},
        {"server error",
         500,
         {{kBrvRetryAfterHeader, "900"}},
         "{}",
         kBrvSessionManagerErrorDomain,
         kBrvSessionTaskFailed,
         "WaitingForRetry-0-ServerError",
         Value(),
         900},
        {"not JSON",
         200,
         {{kBrvReceiptHeader, kReceipt}},
         "<html>",
         kBrvReplyErrorDomain,
         kBrvReplyNotJSON,
         "Complete-Partial-Local",
         Value(),
         180},
        {"no suinfo",
         200,
         {},
         R"({"other":1})",
         kBrvSessionManagerErrorDomain,
         kBrvSessionSUInfoMissingOrRejected,
         "Complete-Partial-Local",
         Value(Value::Dict{}),
         180},
        {"rejected suinfo",
         200,
         {},
         R"({"suinfo":""})",
         kBrvSessionManagerErrorDomain,
         kBrvSessionSUInfoMissingOrRejected,
         "Complete-Partial-Local",
         Value(Value::Dict{}),
         180},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BrvStatusWriter::resetStatus();
        m_scheduler->reset();
        BrvPreferencesUtil::removeKey(kBrvReceiptKey, kBrvNotBackedUpDomain, kBrvSharedContainer);
        m_server.setReply([&c](httplib::Response& response) {
            response.status = c.status;
            for (const auto& [name, value] : c.headers)
                response.set_header(name, value);
            response.set_content(c.body, "application/json");
        });
        const std::optional<Error> result = attempt();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->domain(), c.domain);
        EXPECT_EQ(result->code(), c.code);
        EXPECT_EQ(BrvStatusWriter::currentStatus(), std::optional<std::string>(c.stored));
        EXPECT_EQ(receiptRecord(), c.receipt);
        const Value info(result->userInfo());
        if (c.code == kBrvSessionInvalidReason) {
            EXPECT_EQ(info[kBrvHiddenErrorReasonKey], Value("bad-signature"));
        }
        if (c.code == kBrvSessionSUInfoMissingOrRejected) {
            const auto inner = Error::fromValue(info[kBrvUnderlyingErrorKey]);
            ASSERT_TRUE(inner);
            const std::int64_t expected = c.body.find("suinfo") == std::string::npos
                                              ? std::int64_t{kBrvSessionNoSUInfo}
                                              : std::int64_t{kBrvSUInfoRejected};
            EXPECT_EQ(inner->code(), expected);
        }
        if (c.status == 500) {
            EXPECT_EQ(info[kBrvErrorRetryAfterKey], Value("900"));
            EXPECT_EQ(m_scheduler->currentRetryAttempt(), 0);
        }
        if (c.delay > 0) {
            ASSERT_TRUE(m_scheduler->lastScheduledFireDate());
            EXPECT_NEAR(m_scheduler->lastScheduledFireDate()->secondsSinceReferenceDate - now(), c.delay, 5);
            EXPECT_TRUE(m_raskend->isRegistered(kBrvRetryScheduleActivity));
        }
    }
}

// While a request is in flight a second start sends nothing.
TEST_F(BrvSessionManagerTest, OneRequestInFlightAtATime) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    m_server.setReply([released](httplib::Response& response) {
        released.wait();
        response.set_content(R"({"suinfo":"AQID"})", "application/json");
    });
    BrvSessionManager::sendOrResumeFederateRequest();
    BrvSessionManager::sendOrResumeFederateRequest();
    platform::Queue::main().async([&release] { release.set_value(); });
    runMainLoopGuarded();
    EXPECT_EQ(m_server.received().size(), 1u);
    ASSERT_EQ(m_daemon->results().size(), 1u);
    EXPECT_EQ(m_daemon->results()[0], std::nullopt);
}

// A task the session still holds suspended is resumed: no second request is built.
TEST_F(BrvSessionManagerTest, ASuspendedTaskIsResumedInsteadOfASecondRequest) {
    m_server.setReply([](httplib::Response& response) {
        response.set_content(R"({"suinfo":"AQID"})", "application/json");
    });
    auto held = BrvSessionManager::sharedManager().daemonSession()->dataTaskWithRequest(
        platform::YrxURLRequest{.url = m_server.rootURL() + "ingest/register", .method = "POST"});
    ASSERT_TRUE(held);
    m_manager->beginTransaction("BrvDSessionManagerInFlightDataTaskTransaction");  // as when it was started
    const std::size_t keyStoreCalls = m_standIn.requests().size();
    platform::CapturedLog log;
    EXPECT_EQ(attempt(), std::nullopt);
    EXPECT_TRUE(log.contains("Resuming previously queued ZMV request"));
    EXPECT_EQ(m_standIn.requests().size(), keyStoreCalls);
    ASSERT_EQ(m_server.received().size(), 1u);
    EXPECT_EQ(m_server.received()[0].body, "");
}

// A task that ends without an error before any reply arrived is a failure to retry, never success.
TEST_F(BrvSessionManagerTest, ACompletionBeforeAnyReplyIsAFailure) {
    BrvSessionManager::sharedManager().didCompleteWithError(nullptr, nullptr, std::nullopt);
    ASSERT_EQ(m_daemon->results().size(), 1u);
    const std::optional<Error> result = m_daemon->results()[0];
    ASSERT_TRUE(result);
    EXPECT_EQ(result->domain(), kBrvSessionManagerErrorDomain);
    EXPECT_EQ(result->code(), kBrvSessionTaskFailed);
    EXPECT_FALSE(result->userInfo().contains(kBrvUnderlyingErrorKey));
    EXPECT_FALSE(BrvStatusWriter::tessivarComplete());
    EXPECT_TRUE(m_raskend->isRegistered(kBrvRetryScheduleActivity));
}

// Replies are outside input: names are matched in any case, over-long or non-text values are
// absent, and a body nested deeply is read without recursing into it.
TEST(BrvReplyTest, HeadersAndBodiesAreReadAsHostileInput) {
    const Value::Dict fields{{"x-orvale-invalid-reason", Value("r")},
                             {"X-ORVALE-RETRY-AFTER", Value(std::string(kBrvMaxReplyHeaderLength + 1, '9'))},
                             {"X-Svc-Token", Value(12)}};
    const BrvReplyHeaders headers = BrvReplyHeaders::read(fields);
    EXPECT_EQ(headers.invalidReason, std::optional<std::string>("r"));
    EXPECT_FALSE(headers.retryAfter);
    EXPECT_FALSE(headers.receipt);
    EXPECT_EQ(BrvHeadersForLog(fields)["X-Svc-Token"], Value("(present, 0 bytes)"));

    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const auto nested = BrvReplyBody::parse(Value::Data(deep.begin(), deep.end()));
    ASSERT_TRUE(nested);
    EXPECT_FALSE(nested->suinfo);
    const std::string wrongKind = R"({"suinfo":["AQID"]})";
    EXPECT_FALSE(BrvReplyBody::parse(Value::Data(wrongKind.begin(), wrongKind.end()))->suinfo);
    EXPECT_FALSE(BrvReplyBody::parse(Value::Data(kBrvMaxReplyBodySize + 1, ' ')));
}

}  // namespace
}  // namespace svx::certcollect
