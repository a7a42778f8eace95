#include "daemon/requests/link_preference_request_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/core/entitlements.h"
#include "daemon/core/service_properties.h"
#include "daemon/requests/request_test_support.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Value only(const char* service) {
    return Value(Value::Array{Value(service)});
}

class LinkPreferenceRequestTest : public requesttest::RequestHandlerTest {
  protected:
    LinkPreferenceRequestTest()
        : RequestHandlerTest({{{SVXServicePropertyIdentifier, Value("com.example.a")},
                               {SVXServicePropertyPushTopic, Value("com.example.a.topic")},
                               {SVXServicePropertyServiceName, Value("com.example.a")}}}) {}

    SVXLinkPreferenceRequestHandler::Collaborators collaborators() {
        return {
            .serviceWithPushTopic =
                [this](const std::string& topic) {
                    return daemon->serviceController().serviceWithPushTopic(topic);
                },
            .defaultPeerSetPreferInfraWiFi =
                [this](bool prefer, const std::vector<std::string>& services) {
                    calls.push_back("wifi " + std::string(prefer ? "on " : "off ") + services.at(0));
                },
            .defaultPeerSetLinkPreferences =
                [this](const Value::Dict& preferences, const std::string& serviceName) {
                    calls.push_back("link " + serviceName + " " + Value(preferences).description());
                },
            .findDefaultPeerToForceOTRNegotiation =
                [this](const std::string& topic, std::int64_t priority,
                       SVXLinkPreferenceRequestHandler::OTRNegotiationCompletion completion) {
                    calls.push_back("otr " + topic + " " + std::to_string(priority));
                    completion(std::string("token"), std::nullopt, 0.5);
                },
        };
    }

    void request(const platform::qlm::MessageContext& caller, const char* selector,
                 std::vector<Value> arguments) {
        handle(handler, caller, selector, std::move(arguments));
        harness.dispatcher.runUntilIdle();
    }

    SVXLinkPreferenceRequestHandler handler{*daemon, collaborators()};
    std::vector<std::string> calls;
};

TEST_F(LinkPreferenceRequestTest, EachRequestNeedsItsEntitlementForTheService) {
    const Value::Dict preferences{{"PreferredLink", Value(2)}};
    struct Case {
        const char* selector;
        std::vector<Value> arguments;
        const char* entitlement;
        std::string call;
    } cases[] = {
        {"setPreferInfraWiFi:service:",
         {Value(true), Value("com.example.a")},
         kSVXPreferInfraWiFiEntitlement,
         "wifi on com.example.a"},
        {"setLinkPreferences:service:",
         {Value(preferences), Value("com.example.a")},
         kSVXLinkPreferencesEntitlement,
         "link com.example.a " + Value(preferences).description()},
        {"startOTRTest:priority:",
         {Value("com.example.a.topic"), Value(300)},
         kSVXMessagingEntitlement,
         "otr com.example.a.topic 300"},
    };
    for (const auto& c : cases) {
        calls.clear();
        request(addClient({}), c.selector, c.arguments);
        request(addClient({{c.entitlement, only("com.example.b")}}), c.selector, c.arguments);
        EXPECT_THAT(calls, IsEmpty()) << c.selector;
        request(addClient({{c.entitlement, only("com.example.a")}}), c.selector, c.arguments);
        EXPECT_THAT(calls, ElementsAre(c.call)) << c.selector;
    }
    // The result is logged before it goes to the asking client.
    EXPECT_TRUE(
        harness.log.contains("Completed forced OTR negotiation: token is token, setupTime is 0.500000, "
                             "error==nil is 1"));
}

TEST_F(LinkPreferenceRequestTest, TheOTRTestOfAnUnknownTopicDoesNothing) {
    request(addClient({{kSVXMessagingEntitlement, Value(true)}}),
            "startOTRTest:priority:", {Value("com.example.unknown.topic"), Value(200)});
    EXPECT_THAT(calls, IsEmpty());
}

}  // namespace
}  // namespace svx
