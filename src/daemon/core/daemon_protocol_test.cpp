#include "protocol/daemon_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/daemon.h"
#include "daemon/core/daemon_capabilities.h"
#include "daemon/core/daemon_grant_interface.h"
#include "daemon/core/daemon_grant_query_interface.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/qld_logging.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/traffic_monitor.h"
#include "daemon/core/vennic_interface.h"
#include "platform/brimmond.h"
#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"
#include "platform/qlm.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_local_object.h"
#include "platform/queue.h"
#include "platform/scoped_test_root.h"
#include "platform/system_monitor.h"

namespace svx {
namespace {

using platform::Value;
using platform::qlm::ArgKind;
using platform::qlm::Invocation;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// ----- the tables -------------------------------------------------------------------------------

TEST(DaemonProtocolTest, TablesHaveTheirNamesCountsAndOrder) {
    const auto& requests = SVXDaemonProtocol();
    const auto& callbacks = SVXDaemonListenerProtocol();
    EXPECT_EQ(requests.name(), "SVXDaemonProtocol");
    EXPECT_EQ(callbacks.name(), "SVXDaemonListenerProtocol");
    ASSERT_EQ(requests.size(), 116u);
    ASSERT_EQ(callbacks.size(), 80u);
    // Both sides must hold one table, not two that happen to agree.
    EXPECT_TRUE(requests.isSameTable(SVXDaemonProtocol()));

    const std::vector<std::pair<std::size_t, const char*>> requestPositions = {
        {1,
         "setupAccountWithLoginID:serviceName:accountType:accountConfig:authToken:password:transactionID:"},
        {11, "authenticationChangedForAccount:"},
        {24, "hardDeregister"},
        {33, "reRegisterWithUserID:action:service:"},
        {34, "startLocalSetup"},
        {44, "getDeliveryStats"},
        {66, "rollKeys"},
        {69, "sendPersistedFile:userInfo:toDestinations:usingAccountWithUniqueID:identifier:"},
        {80, "qlmObject:objectContext:"},
        {83, "setLinkUUID:onDeviceWithUniqueID:forService:"},
        {99, "setInviteTimetout:forSessionWithUniqueID:"},
        {111, "reportQuilloSpam:toURI:"},
        {116, "tamselRefreshUserAccessTokensWithServiceUserID:userID:accessoryRequests:"},
    };
    for (const auto& [position, selector] : requestPositions) {
        EXPECT_EQ(requests.operations()[position - 1].selector, selector) << "request " << position;
    }
    const std::vector<std::pair<std::size_t, const char*>> callbackPositions = {
        {1, "connectionComplete:"},
        {2, "setupCompleteWithInfo:"},
        {34, "IDQueryCompletedWithFromURI:idStatusUpdates:service:success:error:"},
        {45, "openedSocket:forHandlerID:error:"},
        {46, "qlmObject:objectContext:"},
        {49, "deliveryStats:"},
        {53, "lurvaneDidUpdateState:"},
        {80, "localPairingResponseForRequestID:withError:pairedDevices:"},
    };
    for (const auto& [position, selector] : callbackPositions) {
        EXPECT_EQ(callbacks.operations()[position - 1].selector, selector) << "callback " << position;
    }

    // The object operation takes a descriptor and its context map on both sides.
    for (const auto* protocol : {&requests, &callbacks}) {
        const auto* op = protocol->find("qlmObject:objectContext:");
        ASSERT_NE(op, nullptr) << protocol->name();
        ASSERT_EQ(op->args.size(), 2u);
        EXPECT_EQ(op->args[0].kind, ArgKind::Object);
        EXPECT_EQ(op->args[1].kind, ArgKind::Dict);
    }
}

TEST(DaemonProtocolTest, FamiliesCoverEveryPositionAsDesigned) {
    using F = SVXDaemonRequestFamily;
    struct Range {
        std::size_t first, last;
        F family;
    };
    const std::vector<Range> design = {
        {1, 33, F::Accounts},          {34, 43, F::LocalSetup},          {44, 44, F::DeliveryStats},
        {45, 46, F::InitialLocalSync}, {47, 60, F::PairedDevicesByID},   {61, 66, F::DeviceSync},
        {67, 77, F::Sending},          {78, 82, F::ListenConfiguration}, {83, 83, F::DeviceIdentifiers},
        {84, 100, F::Sessions},        {101, 110, F::Proximity},         {111, 111, F::SpamReport},
        {112, 116, F::RelayTokens},
    };
    std::size_t covered = 0;
    for (const auto& range : design) {
        for (std::size_t position = range.first; position <= range.last; ++position, ++covered) {
            EXPECT_EQ(SVXDaemonRequestFamilyAtPosition(position), range.family) << "position " << position;
            const auto& selector = SVXDaemonProtocol().operations()[position - 1].selector;
            EXPECT_EQ(SVXDaemonRequestFamilyForSelector(selector), range.family) << selector;
        }
    }
    EXPECT_EQ(covered, SVXDaemonProtocol().size());
    EXPECT_EQ(SVXDaemonRequestFamilyAtPosition(0), std::nullopt);
    EXPECT_EQ(SVXDaemonRequestFamilyAtPosition(117), std::nullopt);
    // A callback's selector is not a request.
    EXPECT_EQ(SVXDaemonRequestFamilyForSelector("deliveryStats:"), std::nullopt);
}

TEST(DaemonProtocolTest, OnlyPositionsElevenAndSixtyNineHaveNoHandler) {
    std::vector<std::size_t> unhandled;
    for (std::size_t i = 0; i < SVXDaemonProtocol().size(); ++i) {
        if (!SVXDaemonRequestHasHandler(SVXDaemonProtocol().operations()[i].selector)) {
            unhandled.push_back(i + 1);
        }
    }
    EXPECT_THAT(unhandled, ElementsAre(11u, 69u));
    EXPECT_FALSE(SVXDaemonRequestHasHandler("noSuchRequest:"));
}

TEST(DaemonProtocolTest, RequestsArriveUnderTheirContextSelector) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"getDeliveryStats", "getDeliveryStatsWithMessageContext:"},
        {"hardDeregister", "hardDeregisterWithMessageContext:"},
        {"lurvaneClientInstanceCreated", "lurvaneClientInstanceCreatedWithMessageContext:"},
        {"cleanupSession:", "cleanupSession:messageContext:"},
        {"setListenerServices:commands:capabilities:",
         "setListenerServices:commands:capabilities:messageContext:"},
    };
    for (const auto& [selector, expected] : cases) {
        const auto* op = SVXDaemonProtocol().find(selector);
        ASSERT_NE(op, nullptr) << selector;
        auto invocation =
            Invocation::make(SVXDaemonProtocol(), selector, std::vector<Value>(op->args.size()));
        ASSERT_TRUE(invocation) << selector;
        EXPECT_EQ(invocation.value().contextSelector(), expected);
    }
}

TEST(DaemonProtocolTest, ClientEncodingAndDaemonDecodingAgreeAndKindsAreEnforced) {
    auto message = platform::qlm::encodeInvocation(
        SVXDaemonProtocol(), "setMuted:forSessionWithUniqueID:", {Value(true), Value(std::string("S1"))});
    ASSERT_TRUE(message);
    auto decoded = platform::qlm::decodeInvocation(message.value(), SVXDaemonProtocol());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded.value().selector(), "setMuted:forSessionWithUniqueID:");
    EXPECT_EQ(decoded.value().arguments(), (std::vector<Value>{Value(true), Value(std::string("S1"))}));

    // A session ID where the flag belongs is refused by the encoder before it reaches the wire.
    EXPECT_FALSE(platform::qlm::encodeInvocation(SVXDaemonProtocol(), "setMuted:forSessionWithUniqueID:",
                                                 {Value(std::string("S1")), Value(std::string("S1"))}));
}

// ----- routing in the daemon ---------------------------------------------------------------------

struct ReceivedRequest {
    std::string selector;
    std::string contextSelector;
    bool contextNamesCaller;
    std::vector<Value> arguments;
};

class RecordingHandler final : public SVXDaemonRequestHandler {
  public:
    explicit RecordingHandler(std::shared_ptr<platform::qlm::LocalObject>& caller) : m_caller(caller) {}
    void handleRequest(const Invocation& invocation) override {
        received.push_back({invocation.selector(), invocation.contextSelector(),
                            invocation.context().namesLocalObject(m_caller), invocation.arguments()});
    }
    std::vector<ReceivedRequest> received;

  private:
    std::shared_ptr<platform::qlm::LocalObject>& m_caller;
};

// The harness is declared first so it is destroyed last, after the client end and local object.
class DaemonRequestsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        daemon = SVXDaemon::create(harness.neighbours, harness.environment());
        ASSERT_TRUE(daemon);
        auto pair = platform::qlm::Connection::createPair(platform::Queue::main(), platform::Queue::main());
        ASSERT_TRUE(pair);
        clientEnd = pair.value().second;
        localObject =
            platform::qlm::LocalObject::create(pair.value().first, SVXDaemonProtocol(),
                                               SVXDaemonListenerProtocol(), daemon, platform::Queue::main());
        dispatcher.runUntilIdle();
    }

    void TearDown() override {
        if (localObject) {
            localObject->portDidBecomeInvalid();
        }
        localObject.reset();
        clientEnd.reset();
        dispatcher.runUntilIdle();
        daemon.reset();
    }

    // The request as a client sends it, received on the daemon's end and run.
    void send(const char* selector, std::vector<Value> arguments = {}) {
        auto message = platform::qlm::encodeInvocation(SVXDaemonProtocol(), selector, std::move(arguments));
        ASSERT_TRUE(message) << selector;
        ASSERT_TRUE(localObject->receiveMessage(message.value())) << selector;
        dispatcher.runUntilIdle();
    }

    // One recording handler per family.
    void registerEveryFamily() {
        for (std::size_t i = 0; i < kSVXDaemonRequestFamilyCount; ++i) {
            handlers.push_back(std::make_shared<RecordingHandler>(localObject));
            daemon->setRequestHandler(static_cast<SVXDaemonRequestFamily>(i), handlers.back());
        }
    }
    std::size_t totalReceived() const {
        std::size_t total = 0;
        for (const auto& handler : handlers) {
            total += handler->received.size();
        }
        return total;
    }

    daemontest::DaemonHarness harness;
    platform::CapturedLog& log = harness.log;
    platform::ManualDispatcher& dispatcher = harness.dispatcher;
    std::shared_ptr<SVXDaemon>& daemon = harness.daemon;
    std::shared_ptr<platform::qlm::Connection> clientEnd;
    std::shared_ptr<platform::qlm::LocalObject> localObject;
    std::vector<std::shared_ptr<RecordingHandler>> handlers;
};

TEST_F(DaemonRequestsTest, DecodedRequestReachesOnlyItsFamilyHandlerWithTheCallersContext) {
    registerEveryFamily();
    auto& sessions = *handlers[static_cast<std::size_t>(SVXDaemonRequestFamily::Sessions)];
    auto& stats = *handlers[static_cast<std::size_t>(SVXDaemonRequestFamily::DeliveryStats)];

    send("setMuted:forSessionWithUniqueID:", {Value(true), Value(std::string("S1"))});
    send("getDeliveryStats");

    ASSERT_EQ(sessions.received.size(), 1u);
    EXPECT_EQ(sessions.received[0].contextSelector, "setMuted:forSessionWithUniqueID:messageContext:");
    EXPECT_TRUE(sessions.received[0].contextNamesCaller);
    EXPECT_EQ(sessions.received[0].arguments, (std::vector<Value>{Value(true), Value(std::string("S1"))}));
    ASSERT_EQ(stats.received.size(), 1u);
    EXPECT_EQ(stats.received[0].contextSelector, "getDeliveryStatsWithMessageContext:");
    EXPECT_TRUE(stats.received[0].contextNamesCaller);
    EXPECT_EQ(totalReceived(), 2u);
}

TEST_F(DaemonRequestsTest, UnhandledRequestsUnregisteredFamiliesAndAHardResetDaemonDoNothing) {
    registerEveryFamily();
    send("authenticationChangedForAccount:", {Value(std::string("A1"))});
    send("sendPersistedFile:userInfo:toDestinations:usingAccountWithUniqueID:identifier:",
         std::vector<Value>(5));
    EXPECT_EQ(totalReceived(), 0u);

    daemon->setRequestHandler(SVXDaemonRequestFamily::DeliveryStats, nullptr);
    log.clear();
    send("getDeliveryStats");
    EXPECT_EQ(totalReceived(), 0u);
    EXPECT_TRUE(log.contains("getDeliveryStatsWithMessageContext:"));

    daemon->setHardResetForTesting(true);
    send("enableAccount:", {Value(std::string("A1"))});
    send("rollKeys");
    EXPECT_EQ(totalReceived(), 0u);
}

TEST_F(DaemonRequestsTest, CallsOfAnotherTableAreNotTakenForRequests) {
    registerEveryFamily();
    // The listener table also declares "qlmObject:objectContext:"; only the request table's call
    // is the daemon's.
    auto callback =
        Invocation::make(SVXDaemonListenerProtocol(), "qlmObject:objectContext:", {Value(), Value()});
    ASSERT_TRUE(callback);
    daemon->performInvocation(callback.value());
    EXPECT_EQ(totalReceived(), 0u);

    auto request = Invocation::make(SVXDaemonProtocol(), "qlmObject:objectContext:", {Value(), Value()});
    ASSERT_TRUE(request);
    daemon->performInvocation(request.value());
    auto& listen = *handlers[static_cast<std::size_t>(SVXDaemonRequestFamily::ListenConfiguration)];
    ASSERT_EQ(listen.received.size(), 1u);
    // A call built in-process carries a default context: it names nobody.
    EXPECT_FALSE(listen.received[0].contextNamesCaller);
}

}  // namespace
}  // namespace svx
