// The local half of an account's send on the stand-in local link: what it hands the link, and how
// the devices' reports (and the fallbacks they ask for) settle into its one report.
#include "daemon/delivery/account_local_send.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service_properties.h"
#include "daemon/delivery/account_destinations.h"
#include "daemon/delivery/account_send_test_support.h"
#include "daemon/delivery/delivery_controller_test_support.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/peer_uri.h"
#include "platform/queue.h"

namespace svx {
namespace {

using platform::Value;
namespace send = SVXDAccountSend;
using Outcome = SVXUTunDeliveryOutcome;

const std::string kPlaceholder = SVXDeviceDefaultPairedDeviceUniqueID;
const std::string kWatchURI = platform::SVXTokenURIForToken({0xB1}, "mailto:me@example.com");
const std::string kTabletURI = platform::SVXTokenURIForToken({0xC2}, "tel:+15550003");

// One call of the local completion.
struct Report {
    std::int64_t code;
    std::optional<std::int64_t> errorCode;  // in SVXSendErrorDomain
    bool lastCall;
    friend bool operator==(const Report&, const Report&) = default;
};
std::ostream& operator<<(std::ostream& os, const Report& r) {
    return os << "(" << r.code << ", " << (r.errorCode ? std::to_string(*r.errorCode) : "none") << ", "
              << (r.lastCall ? "YES" : "NO") << ")";
}
using Reports = std::vector<Report>;

Value entry(const std::string& deviceID) {
    return Value(Value::Dict{{kSVXLocalDestinationDeviceIDKey, Value(deviceID)},
                             {kSVXLocalDestinationBtIDKey, Value("bt-" + deviceID)}});
}

// Both twins of one send, with the account, its service and the stand-in link.
// A fallback goes through the real delivery controller and fan-out of the shared fixture.
class LocalSendTest : public testing_support::FanOutTest {
  protected:
    enum class Twin { Instance, Class };

    std::shared_ptr<platform::InMemoryPreferences> sharedPreferences =
        std::make_shared<platform::InMemoryPreferences>();
    SVXDaemonPriorityQueueController queues;
    SVXUTunDeliveryController link{&queues};
    std::shared_ptr<accounttest::FakeAccountEnvironment> env =
        std::make_shared<accounttest::FakeAccountEnvironment>();
    std::shared_ptr<SVXDService> service =
        accounttest::makeServiceWithTopic(testing_support::kService, "com.orvale.chat",
                                          Value::Dict{{SVXServicePropertyDataProtectionClass, Value("A")},
                                                      {SVXServicePropertyMinCompatibilityVersion, Value(2)}});
    std::shared_ptr<SVXDAccount> account = makeAccount();
    std::shared_ptr<SVXDAccountSendMessageContext> context = [this] {
        auto c = std::make_shared<SVXDAccountSendMessageContext>();
        c->serviceIdentifier = testing_support::kService;
        c->servicePushTopic = "com.orvale.chat";
        c->dataProtectionClass = 2;  // unlike the service: each twin reads its own
        c->accountDescription = "account-1";
        return c;
    }();

    bool accountFound = true;
    bool budgetAllows = true;
    std::vector<std::pair<std::string, std::uint32_t>> budgetAsked;
    struct Metric {
        std::string topic;
        bool toDefault;
        std::uint64_t size, linkType, priority;
    };
    std::vector<Metric> metrics;
    std::vector<SVXUTunSendDataRequest> requests;
    Reports localReports;

    void SetUp() override {
        FanOutTest::SetUp();
        platform::Preferences::setSharedForTesting(sharedPreferences);
        link.setRequestObserverForTesting([this](const SVXUTunSendDataRequest& r) { requests.push_back(r); });
        platform::Queue::main().async([this] {
            link.setDeviceUniqueIDToHzqUUID({{"W1", "U1"}, {"W2", "U2"}});
        });
        dispatcher.runUntilIdle();
    }

    void TearDown() override {
        platform::Preferences::setSharedForTesting(nullptr);
        FanOutTest::TearDown();
    }

    std::shared_ptr<SVXDAccount> makeAccount() {
        SVXOrvaleRegistration::Fields fields;
        fields.registrationCert = testing_support::kIdentity;
        fields.uris = {testing_support::kFrom};
        return testing_support::makeSendAccount(env, "account-1", 1, service, std::move(fields));
    }

    send::SendCollaborators collaborators() {
        send::SendCollaborators c;
        c.deliveryController = &controller;
        c.messagingBag = bag;
        c.localDeliveryController = &link;
        c.mainQueue = &platform::Queue::main();
        c.accountWithUniqueID = [this](std::string_view id) -> std::shared_ptr<SVXDAccount> {
            return accountFound && id == account->uniqueID() ? account : nullptr;
        };
        c.noteOutgoingFallbackMessage = [this](const std::string& service, std::uint32_t type) {
            budgetAsked.emplace_back(service, type);
            return budgetAllows;
        };
        c.messageSentForService = [this](const std::string& topic, bool toDefault, std::uint64_t size,
                                         std::uint64_t linkType, std::uint64_t priority) {
            metrics.push_back({topic, toDefault, size, linkType, priority});
        };
        return c;
    }

    SVXSendParameters parameters() {
        SVXSendParameters p;
        p.accountUniqueID = account->uniqueID();
        p.identifier = "MSG-1";
        p.fromID = testing_support::kFrom;
        p.priority = 200;
        return p;
    }

    // The push server's answer arrives on the main queue, as every report of a send does.
    void answerOnMain(std::size_t index, std::int64_t status) {
        platform::Queue::main().async([=, this] { answer(index, status); });
        dispatcher.runUntilIdle();
    }

    // Sends on the twin's queue and runs everything that follows to its end.
    void sendWith(Twin twin, SVXSendParameters p, Value::Dict local,
                  std::optional<Value::Data> data = std::nullopt,
                  std::optional<SVXProtobuf> protobuf = std::nullopt) {
        auto completion = [this](std::int64_t code, const std::optional<platform::Error>& error, bool last) {
            EXPECT_TRUE(platform::Queue::main().isCurrent());
            if (error) {
                EXPECT_EQ(error->domain(), send::SVXSendErrorDomain);
            }
            localReports.push_back({code, error ? std::optional(error->code()) : std::nullopt, last});
        };
        if (twin == Twin::Instance)
            platform::Queue::main().async([=, this] {
                send::sendLocallyWithSendParameters(account, p, local, data, protobuf, completion,
                                                    collaborators());
            });
        else
            queues.performBlockWithPriority(
                [=, this] {
                    send::sendLocallyWithSendParameters(p, service, local, data, protobuf, context,
                                                        completion, collaborators());
                },
                p.priority);
        dispatcher.runUntilIdle();
    }
};

TEST_F(LocalSendTest, TheRequestCarriesTheParametersAndTheTwinsValues) {
    SVXSendParameters p = parameters();
    p.dataToEncrypt = Value::Data{1, 2, 3};
    p.command = 100;
    p.priority = 300;
    p.resourceMetadata = Value::Dict{{"k", Value("v")}};
    p.nonWaking = p.requireBluetooth = p.enforceRemoteTimeouts = p.expectsPeerResponse = true;
    p.wantsAppAck = p.compressPayload = p.compressed = p.bypassVennic = true;
    p.queueOneIdentifier = "Q1";
    p.expirationDate = platform::Date{1000};
    p.peerResponseIdentifier = "R1";
    p.vennicIdentifiersOverride = std::vector<std::string>{"zed", "Bee", "aaa"};
    const Value::Dict local{{kWatchURI, entry("W1")}};
    const SVXProtobuf protobuf(Value::Data{9, 9, 9, 9}, 7);

    struct Case {
        const char* name;
        Twin twin;
        std::optional<std::string> subService;
        std::string topic;
        std::uint32_t dataProtectionClass;
    };
    for (const Case& c :
         {Case{"instance", Twin::Instance, std::nullopt, "com.orvale.chat", 1},
          Case{"class", Twin::Class, std::nullopt, "com.orvale.chat", 2},
          Case{"class, empty sub-service", Twin::Class, "", "com.orvale.chat", 2},
          Case{"class, sub-service", Twin::Class, "com.orvale.chat.sub", "com.orvale.chat.sub", 2}}) {
        SCOPED_TRACE(c.name);
        context->subService = c.subService;
        requests.clear();
        log.clear();
        sendWith(c.twin, p, local, Value::Data{5, 6}, protobuf);
        ASSERT_EQ(requests.size(), 1u);
        const auto& r = requests.front();
        EXPECT_EQ(r.data, (Value::Data{1, 2, 3}));  // the payload to encrypt wins over the data
        EXPECT_TRUE(log.contains("Attempt to send both DataToEncrypt and Data, dropping data"));
        EXPECT_EQ(r.service, testing_support::kService);
        EXPECT_EQ(r.protobuf, protobuf.dictionaryRepresentation());
        EXPECT_FALSE(r.resourcePath);
        EXPECT_EQ(r.resourceMetadata, p.resourceMetadata);
        EXPECT_EQ(r.priority, 300);
        EXPECT_EQ(r.dataProtectionClass, c.dataProtectionClass);
        EXPECT_TRUE(r.nonWaking && r.requireBluetooth && r.enforceRemoteTimeouts && r.expectsPeerResponse &&
                    r.wantsAppAck && r.compressPayload && r.compressed && r.bypassVennic);
        EXPECT_EQ(r.queueOneIdentifier, "Q1");
        EXPECT_EQ(r.expirationDate, platform::Date{1000});
        EXPECT_EQ(r.peerResponseIdentifier, "R1");
        EXPECT_EQ(r.messageID, "MSG-1");
        EXPECT_EQ(r.topic, c.topic);
        EXPECT_EQ(r.qldTopic, c.topic + "-aaa");  // the first override, letter case ignored
        EXPECT_EQ(r.command, 100);
        EXPECT_EQ(r.fromID, testing_support::kFrom);
        EXPECT_EQ(r.uriToDeviceID, local);
        EXPECT_EQ(r.vennicIdentifiersOverride, p.vennicIdentifiersOverride);
        EXPECT_EQ(r.minCompatibilityVersion, 2u);  // the other device must take the service's version
        EXPECT_TRUE(r.fallbackBlock);
        EXPECT_TRUE(r.completionBlock);
        // The payload to encrypt, the data and the protobuf's bytes count.
        EXPECT_TRUE(log.contains("Sending message ID (MSG-1) with data length 9 (resource: NO)  [Topic: " +
                                 c.topic + "  Local Device IDs: "));
    }
}

TEST_F(LocalSendTest, AResourceTransferSendsCommand245AndCountsNoLength) {
    SVXSendParameters p = parameters();
    p.resourcePath = "/tmp/file";
    p.command = 100;
    p.vennicIdentifiersOverride = std::vector<std::string>{};  // empty: the plain topic
    sendWith(Twin::Instance, p, {{kWatchURI, entry("W1")}}, Value::Data{1, 2, 3});
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests.front().command, 245);
    EXPECT_EQ(requests.front().resourcePath, "/tmp/file");
    EXPECT_EQ(requests.front().qldTopic, "com.orvale.chat");
    EXPECT_TRUE(log.contains("Sending message ID (MSG-1) with data length 0 (resource: YES)"));
}

// Forced local, so that no device asks for a fallback: the devices alone settle the half.
TEST_F(LocalSendTest, TheDevicesSettleTheHalfOnceWithTheFirstErrorSinceTheLastSuccess) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::optional<Outcome>>> devices;  // in report order
        Report report;
    };
    const std::vector<Case> cases = {
        {"one device delivered", {{"W1", Outcome::Delivered}}, {0, std::nullopt, true}},
        {"the second fails", {{"W1", Outcome::Delivered}, {"W2", Outcome::Failed}}, {1, 12, true}},
        {"the second succeeds after a failure",
         {{"W1", Outcome::Failed}, {"W2", Outcome::Delivered}},
         {0, std::nullopt, true}},
        {"both fail: the first error stays",
         {{"W1", Outcome::Failed}, {"W2", Outcome::Failed}},
         {1, 11, true}},
        // The link reaches no device at all and says so once, for none of them.
        {"no device has a peer", {{"W8", std::nullopt}, {"W9", std::nullopt}}, {1, 1, true}},
        {"the map names no device", {{"", std::nullopt}}, {1, 1, true}},
    };
    for (const auto& c : cases) {
        for (Twin twin : {Twin::Instance, Twin::Class}) {
            SCOPED_TRACE(std::string(c.name) + (twin == Twin::Instance ? " (instance)" : " (class)"));
            localReports.clear();
            SVXSendParameters p = parameters();
            p.localDelivery = true;
            Value::Dict local;
            const std::vector<std::string> uris = {kWatchURI, kTabletURI};  // the link's order
            for (std::size_t i = 0; i < c.devices.size(); ++i) {
                local[uris[i]] = entry(c.devices[i].first);
                // Each device fails with a code of its own, so the error shows whose it is.
                if (c.devices[i].second)
                    link.setOutcomeForDevice(c.devices[i].first, *c.devices[i].second,
                                             static_cast<std::int64_t>(11 + i));
            }
            sendWith(twin, p, local);
            EXPECT_EQ(localReports, Reports{c.report});
            EXPECT_FALSE(requests.back().fallbackBlock);
        }
    }
    EXPECT_TRUE(budgetAsked.empty());
}

TEST_F(LocalSendTest, NoFallbackIsStartedWhereTheSendMustStayLocal) {
    struct Case {
        const char* name;
        Twin twin;
        bool forcedLocal;
        std::uint64_t adHocType;
        std::string destination;
        std::string deviceID;
        const char* logged;
    };
    const std::string localURI = platform::SVXTokenURIForToken({0xA1}, "__LocalURI__");
    const std::vector<Case> cases = {
        {"instance forced local", Twin::Instance, true, 0, kWatchURI, "W1",
         "Ignoring request to fallback forcedLocal YES message MSG-1"},
        {"class forced local", Twin::Class, true, 0, kWatchURI, "W1",
         "Ignoring request to fallback forcedLocal YES  localType 0 message MSG-1"},
        {"class ad-hoc type 2", Twin::Class, false, 2, kWatchURI, "W1",
         "Ignoring request to fallback forcedLocal NO  localType 2 message MSG-1"},
        {"class ad-hoc type 5", Twin::Class, false, 5, kWatchURI, "W1",
         "Ignoring request to fallback forcedLocal NO  localType 5 message MSG-1"},
        {"the default paired device", Twin::Instance, false, 0, SVXDefaultPairedDevice, kPlaceholder,
         "Ignoring request to fallback for SVXDefaultPairedDevice"},
        {"the local URI", Twin::Class, false, 0, localURI, kPlaceholder,
         "Ignoring request to fallback for token:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        localReports.clear();
        log.clear();
        context->serviceAdHocType = c.adHocType;
        link.setOutcomeForDevice(c.deviceID, Outcome::Fallback);
        SVXSendParameters p = parameters();
        p.localDelivery = c.forcedLocal;
        sendWith(c.twin, p, {{c.destination, entry(c.deviceID)}});
        EXPECT_TRUE(log.contains(c.logged));
        EXPECT_FALSE(log.contains("Initiating fallback send"));
        EXPECT_EQ(localReports, (Reports{{1, 1, true}}));
    }
    EXPECT_TRUE(budgetAsked.empty());
}

// The class twin finds no account for a fallback: it reports (2, error, YES) at once, and the
// devices' later reports call nothing, although they empty the pending sets.
TEST_F(LocalSendTest, AClassFallbackWithoutAnAccountReportsOnceAndNothingAfter) {
    accountFound = false;
    // The second device succeeds, or asks for a fallback of its own after the half has reported.
    for (Outcome second : {Outcome::Delivered, Outcome::Fallback}) {
        SCOPED_TRACE(second == Outcome::Delivered ? "delivered" : "fallback");
        localReports.clear();
        log.clear();
        link.setOutcomeForDevice("W1", Outcome::Fallback);
        link.setOutcomeForDevice("W2", second);
        sendWith(Twin::Class, parameters(), {{kWatchURI, entry("W1")}, {kTabletURI, entry("W2")}});
        EXPECT_EQ(localReports, (Reports{{2, 2, true}}));
        EXPECT_EQ(log.count("No account found for ID: account-1"), 1u);
        EXPECT_TRUE(log.contains("SVXUTunDeliveryController sendMessage MSG-1 deviceID W2 succeeded? " +
                                 std::string(second == Outcome::Delivered ? "YES" : "NO")));
        EXPECT_EQ(log.contains("the local send has already completed"), second == Outcome::Fallback);
    }
    EXPECT_TRUE(budgetAsked.empty());
}

// The remote send would drop the copy of a disabled service without a report: the device keeps
// its local failure instead of holding the half open for ever.
TEST_F(LocalSendTest, NoFallbackForAServiceTheBagDisables) {
    bag->setObject(std::string("service-disable-") + testing_support::kService, Value(1));
    link.setOutcomeForDevice("W1", Outcome::Fallback);
    sendWith(Twin::Instance, parameters(), {{kWatchURI, entry("W1")}});
    EXPECT_TRUE(log.contains("the server bag disables the service"));
    EXPECT_EQ(push.messageCount(), 0u);
    EXPECT_EQ(localReports, (Reports{{1, 1, true}}));
}

TEST_F(LocalSendTest, TheBudgetCanRefuseAFallback) {
    budgetAllows = false;
    link.setOutcomeForDevice("W1", Outcome::Fallback);
    sendWith(Twin::Instance, parameters(), {{kWatchURI, entry("W1")}});
    EXPECT_EQ(budgetAsked,
              (std::vector<std::pair<std::string, std::uint32_t>>{{testing_support::kService, 0}}));
    // The line shows the watch's token by its size only.
    EXPECT_TRUE(
        log.contains("Ignoring request to fallback for token:<1 bytes>/mailto:me@example.com W1 forcedLocal "
                     "NO due to budget restrictions."));
    EXPECT_FALSE(log.contains("Initiating fallback send"));
    EXPECT_EQ(localReports, (Reports{{1, 1, true}}));
}

// The fallback copy goes through the push service to the one destination; the half settles at
// the fallback's last call, on what happened last.
TEST_F(LocalSendTest, AFallbackSettlesTheHalfAtItsLastCall) {
    cache(testing_support::kPeer, {1});
    const std::string peerToken =
        SVXDeliveryController::tokenURIForToken(Value::Data{1}, testing_support::kPeer);
    struct Case {
        const char* name;
        std::string deviceID;
        std::int64_t priority;
        bool urgent;          // the push message goes at high priority
        std::int64_t status;  // the push server's answer to the fallback
        Report report;
        bool metric;  // only a success to the default paired device counts
    };
    const std::vector<Case> cases = {
        {"200 goes urgent", "W1", 200, true, 0, {0, std::nullopt, true}, false},
        {"100 stays", "W1", 100, false, 0, {0, std::nullopt, true}, false},
        {"the default paired device", kPlaceholder, 200, true, 0, {0, std::nullopt, true}, true},
        // The local failure came first, so its error is the one reported.
        {"the fallback fails too", kPlaceholder, 200, true, 4000, {1, 1, true}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        localReports.clear();
        metrics.clear();
        const std::size_t before = push.messageCount();
        link.setOutcomeForDevice(c.deviceID, Outcome::Fallback);
        SVXSendParameters p = parameters();
        p.priority = c.priority;
        p.destinations = {"ignored"};
        sendWith(Twin::Instance, p, {{peerToken, entry(c.deviceID)}}, Value::Data{1, 2, 3});
        EXPECT_TRUE(log.contains(
            "Initiating fallback send for message MSG-1 to token:<1 bytes>/mailto:peer@example.com " +
            c.deviceID));
        ASSERT_EQ(push.messageCount(), before + 1);
        // Below high priority the push message carries priority 5.
        EXPECT_EQ(pushed(before)->priority(), c.urgent ? std::nullopt : std::optional<std::int64_t>(5));
        EXPECT_TRUE(pushed(before)->wantsDeliveryStatus());
        // The fallback is still under way; its acknowledgement (last call NO) settles nothing.
        platform::Queue::main().async([=, this] { acknowledge(before); });
        dispatcher.runUntilIdle();
        EXPECT_TRUE(localReports.empty());
        answerOnMain(before, c.status);
        EXPECT_EQ(localReports, Reports{c.report});
        ASSERT_EQ(metrics.size(), c.metric ? 1u : 0u);
        if (c.metric) {
            EXPECT_EQ(metrics[0].topic, "com.orvale.chat");
            EXPECT_TRUE(metrics[0].toDefault);
            EXPECT_EQ(metrics[0].size, 3u);
            EXPECT_EQ(metrics[0].linkType, 4u);
            EXPECT_EQ(metrics[0].priority, 200u);
        }
    }
    EXPECT_EQ(budgetAsked.size(), cases.size());
}

// The fallback copy carries the local message's UUID (the send's identifier), by which the other
// device's duplicate check knows a message it had over the link; an identifier that is no UUID
// leaves the copy a fresh one.
TEST_F(LocalSendTest, AFallbackCopyGoesOutUnderTheLocalMessagesUUID) {
    cache(testing_support::kPeer, {1});
    const std::string peerToken =
        SVXDeliveryController::tokenURIForToken(Value::Data{1}, testing_support::kPeer);
    const std::string uuid = "6B1D0E2A-3C4F-4A5B-8C6D-7E8F90A1B2C3";
    for (const std::string& identifier : {uuid, std::string("MSG-1")}) {
        SCOPED_TRACE(identifier);
        const std::size_t before = push.messageCount();
        link.setOutcomeForDevice("W1", Outcome::Fallback);
        SVXSendParameters p = parameters();
        p.identifier = identifier;
        sendWith(Twin::Instance, p, {{peerToken, entry("W1")}}, Value::Data{1, 2, 3});
        ASSERT_EQ(push.messageCount(), before + 1);
        const auto id = pushed(before)->messageID();
        ASSERT_TRUE(id);
        EXPECT_EQ(*id == uuid, identifier == uuid) << *id;
        answerOnMain(before, 0);
    }
}

// Once a failure is recorded no further fallback starts, and the fallback under way still decides
// the report.
TEST_F(LocalSendTest, ARecordedFailureStartsNoFurtherFallback) {
    cache(testing_support::kPeer, {1});
    const std::string peerToken =
        SVXDeliveryController::tokenURIForToken(Value::Data{1}, testing_support::kPeer);
    link.setOutcomeForDevice("W1", Outcome::Fallback);
    link.setOutcomeForDevice("W2", Outcome::Fallback);
    // The link's order: W1 falls back, fails locally; W2's fallback is refused after that failure.
    sendWith(Twin::Class, parameters(), {{peerToken, entry("W1")}, {"token:ff/tel:+15550009", entry("W2")}});
    EXPECT_EQ(push.messageCount(), 1u);
    EXPECT_TRUE(log.contains("Fallback won't sent for token:<1 bytes>/tel:+15550009 W2  alreadyFailed YES"));
    answerOnMain(0, 0);
    // W1's fallback succeeded last: it clears the failure.
    EXPECT_EQ(localReports, (Reports{{0, std::nullopt, true}}));
}

}  // namespace
}  // namespace svx
