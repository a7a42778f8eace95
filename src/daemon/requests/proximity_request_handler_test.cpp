#include "daemon/requests/proximity_request_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/core/daemon.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service_properties.h"
#include "daemon/links/hxq_link_manager.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/requests/request_test_support.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_local_object.h"

namespace svx {
namespace {

using accounttest::makeService;
using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kOther = "com.example.other";

// A daemon with rows built directly, a registry with a text-messaging account and an account of
// another service that share one alias, and a link manager of the test's own.
class ProximityRequestHandlerTest : public requesttest::RequestHandlerTest {
  protected:
    ProximityRequestHandlerTest() {
        clientPid = 4242;
        clientProcessName = "clientd";
        registry.loadStoredAccounts();
        SVXOrvaleRegistration::Fields fields;
        fields.uris = {"tel:+15550100"};
        auto registration = std::make_shared<SVXOrvaleRegistration>(fields);
        for (const auto& [id, service] : {std::pair{"TEXT-1", text}, std::pair{"OTHER-1", other}}) {
            auto account = SVXDAccount::createWithLoginID(std::string("+15550100"), service, id, 0, {},
                                                          registry.accountEnvironment());
            registry.addAccount(account);
            registry.enableAccountWithUniqueID(id);
            account->setRegistration(registration);
        }
    }

    void call(const platform::qlm::MessageContext& caller, const char* selector,
              std::vector<Value> arguments) {
        handle(handler, caller, selector, std::move(arguments));
        harness.dispatcher.runUntilIdle();
    }

    std::shared_ptr<SVXDService> text = makeService(kSVXQuilloSpamReportServiceName);
    std::shared_ptr<SVXDService> other = makeService(kOther);
    SVXDAccountController registry{observingRegistry([this] {
        return SVXDService::ServiceList{text, other};
    })};
    // What the manager sends the proximity clients: (selector, whether a request's context came).
    std::vector<std::pair<std::string, bool>> clientCalls;
    std::shared_ptr<SVXHxqLinkManager> links = std::make_shared<SVXHxqLinkManager>([this] {
        auto c = SVXHxqLinkManager::sharedCollaborators();
        c.tellClients = [this](std::string_view selector, std::vector<Value>,
                               const std::optional<platform::qlm::MessageContext>& context) {
            clientCalls.emplace_back(std::string(selector), context.has_value());
        };
        return c;
    }());
    SVXProximityRequestHandler handler{*daemon, [this]() -> SVXDAccountController& { return registry; },
                                       *links};
};

TEST_F(ProximityRequestHandlerTest, AnEntitledClientsRequestsReachTheLinkManager) {
    const auto caller = addClient({{kSVXLurvaneEntitlement, Value(true)}});
    const Value data(Value::Data{1, 2});
    const Value options(Value::Dict{{"interval", Value(1)}});
    const Value peers(Value::Array{Value("peer-1"), Value("peer-2")});

    call(caller, "lurvaneClientInstanceCreated", {});
    EXPECT_THAT(clientCalls, ElementsAre(std::pair(std::string("lurvaneDidUpdateState:"), true)));

    call(caller, "lurvaneStartAdvertisingOfType:withData:withOptions:", {Value(3), data, options});
    call(caller, "lurvaneStartAdvertisingOfType:withData:withOptions:", {Value(4), Value(), Value()});
    call(caller, "lurvaneStopAdvertisingOfType:", {Value(4)});
    EXPECT_THAT(links->advertisingTypes(), ElementsAre(3));
    EXPECT_TRUE(harness.log.contains("startAdvertisingOfType:UnexpectedType withData:"));
    EXPECT_TRUE(harness.log.contains("interval"));

    call(caller, "lurvaneStartScanningForType:withData:peers:withOptions:", {Value(7), data, peers, options});
    call(caller, "lurvaneStartScanningForType:withData:withOptions:", {Value(8), data, options});
    call(caller, "lurvaneStopScanningForType:", {Value(8)});
    EXPECT_THAT(links->scanningTypes(), ElementsAre(7));
    EXPECT_TRUE(harness.log.contains("peer-2"));
    EXPECT_EQ(harness.log.count("startScanningForType:UnexpectedType withData:"), 2u);

    call(caller, "lurvaneStartTrackingPeer:forType:", {Value("peer-1"), Value(5)});
    call(caller, "lurvaneStartTrackingPeer:forType:", {Value(Value::Data{9}), Value(6)});
    call(caller, "lurvaneStopTrackingPeer:forType:", {Value("peer-1"), Value(5)});
    EXPECT_THAT(links->trackedPeers(), ElementsAre(std::pair(Value(Value::Data{9}), 6)));

    // Connections are not offered; a type that is no 32-bit number is refused.
    call(caller, "lurvaneConnectToPeer:", {Value("peer-1")});
    call(caller, "lurvaneDisconnectFromPeer:", {Value("peer-1")});
    call(caller, "lurvaneStopAdvertisingOfType:", {Value(1LL << 33)});
    EXPECT_THAT(links->advertisingTypes(), ElementsAre(3));
    EXPECT_TRUE(harness.log.contains("is not a 32-bit number"));
}

TEST_F(ProximityRequestHandlerTest, AClientWithoutTheProximityEntitlementLeavesTheManagerUntouched) {
    const auto noEntitlement =
        addClient({{kSVXLurvaneEntitlement, Value(false)}, {kSVXMessagingEntitlement, Value(true)}});
    const auto listOnly = addClient({{kSVXLurvaneEntitlement, Value(Value::Array{Value(kOther)})}});
    for (const auto& caller : {noEntitlement, listOnly}) {
        call(caller, "lurvaneClientInstanceCreated", {});
        call(caller, "lurvaneStartAdvertisingOfType:withData:withOptions:", {Value(3), Value(), Value()});
        call(caller, "lurvaneStartScanningForType:withData:withOptions:", {Value(7), Value(), Value()});
        call(caller, "lurvaneStartTrackingPeer:forType:", {Value("peer-1"), Value(5)});
    }
    EXPECT_THAT(clientCalls, IsEmpty());
    EXPECT_THAT(links->advertisingTypes(), IsEmpty());
    EXPECT_THAT(links->scanningTypes(), IsEmpty());
    EXPECT_THAT(links->trackedPeers(), IsEmpty());
}

TEST_F(ProximityRequestHandlerTest, ASpamReportReachesTheTextMessagingAccountThatHoldsTheURI) {
    const auto caller = addClient({{kSVXReportQuilloSpamEntitlement, Value(true)}});
    const Value messages(Value::Array{Value(Value::Dict{{"guid", Value("G-1")}}), Value(Value::Dict{})});
    for (const char* uri : {"tel:+15550100", "TEL:+15550100", "+1 555-0100"}) {
        SCOPED_TRACE(uri);
        harness.log.clear();
        call(caller, "reportQuilloSpam:toURI:", {messages, Value(uri)});
        EXPECT_TRUE(harness.log.contains("Told to report Quillo spam with localObject "));
        EXPECT_TRUE(harness.log.contains("Spam report of 2 message(s) to tel:+15550100 for account TEXT-1"));
    }

    // An alias only of accounts of other services, and a URI nobody holds.
    registry.removeAccount(registry.accountWithUniqueID("TEXT-1"));
    harness.log.clear();
    call(caller, "reportQuilloSpam:toURI:", {messages, Value("tel:+15550100")});
    call(caller, "reportQuilloSpam:toURI:", {messages, Value("mailto:a@example.com")});
    EXPECT_FALSE(harness.log.contains("Spam report of"));
    EXPECT_TRUE(harness.log.contains("Couldn't find Quillo account with alias tel:+15550100"));
    EXPECT_TRUE(harness.log.contains("Couldn't find Quillo account with alias mailto:a@example.com"));
}

TEST_F(ProximityRequestHandlerTest, AClientNotEntitledToReportSpamReportsNothing) {
    const auto caller = addClient({{kSVXReportQuilloSpamEntitlement, Value(Value::Array{Value("x")})}});
    call(caller, "reportQuilloSpam:toURI:", {Value(Value::Array{}), Value("tel:+15550100")});
    EXPECT_TRUE(harness.log.contains("Process not entitled to report Quillo spam"));
    EXPECT_FALSE(harness.log.contains("Spam report of"));
    EXPECT_FALSE(harness.log.contains("Couldn't find Quillo account"));
}

TEST(SpamReportURITest, PrefixesGoAndTheTextSuggestsTheURIForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"tel:+15550100", "tel:+15550100"},
        {"+1 (555) 010-0", "tel:+15550100"},
        {"mailto:a@example.com", "mailto:a@example.com"},
        {"MAILTO:a@example.com", "mailto:a@example.com"},
        {"a@example.com", "mailto:a@example.com"},
        {"  tel:5550100 ", "tel:5550100"},
        {"tel:", ""},
        {"device:ABC", "device:ABC"},
        {"+", "+"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(SVXProximityRequestHandler::normalizedSpamReportURI(in), out) << in;
}

}  // namespace
}  // namespace svx
