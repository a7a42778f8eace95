#include "daemon/requests/sending_request_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/accounts/account_types.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service_properties.h"
#include "daemon/delivery/account_destinations.h"
#include "daemon/delivery/account_send_test_support.h"
#include "daemon/requests/request_test_support.h"
#include "platform/log.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kTokenHex = "abcd01";
constexpr const char* kPairedUniqueID = "PAIRED-DEVICE-1";
constexpr const char* kDependentUUID = "DEP-UUID-7";

Value list(std::vector<std::string> strings) {
    return Value(Value::Array(strings.begin(), strings.end()));
}

// The production intake on a daemon's listener table, with production accounts and send contexts;
// the send pipeline is recorded with the queue it was reached on.
class SendIntakeTest : public requesttest::RequestHandlerTest {
  protected:
    struct HandedOver {
        SVXSendParameters parameters;
        SVXSendingRequestHandler::SendContextPointer context;
        bool onItsPriorityQueue = false;
    };

    // The daemon knows the accounts' service, whose clients the failure broadcast reaches.
    SendIntakeTest()
        : RequestHandlerTest({{{SVXServicePropertyIdentifier, Value("com.example.svc")},
                               {SVXServicePropertyPushTopic, Value("com.example.svc.topic")},
                               {SVXServicePropertyServiceName, Value("com.example.svc")}}}) {
        service = accounttest::makeServiceWithTopic("com.example.svc", "com.example.svc.topic");
        subService = accounttest::makeServiceWithTopic("com.example.sub", "com.example.sub.topic");
        const Value dependent(Value::Dict{
            {SVXDevicePropertyIdentifierOverride, Value(kDependentUUID)},
            {SVXDevicePropertyService, Value("com.example.svc")},
            {SVXDevicePropertyPushToken, Value(Value::Data{0x0a, 0x0b})},
            {SVXDevicePropertyIdentities, Value(Value::Array{Value(Value::Dict{
                                              {SVXDevicePropertyIdentitiesURI, Value("tel:+15550002")}})})}});
        accounts["internet"] =
            testing_support::makeSendAccount(env, "internet", SVXAccountTypeOrvaleID, service,
                                             {.uris = {"mailto:me@example.com"},
                                              .vqdHandle = "mailto:me@example.com",
                                              .dependantRegistrations = {dependent}});
        accounts["local"] = testing_support::makeSendAccount(env, "local", SVXAccountTypeLocal, service, {});
        handler =
            std::make_shared<SVXSendingRequestHandler>(*daemon, harness.priorityQueues, collaborators());
    }

    SVXSendingRequestHandler::Collaborators collaborators() {
        return {
            .accountWithUniqueID =
                [this](const std::string& id) {
                    auto found = accounts.find(id);
                    return found == accounts.end() ? nullptr : found->second;
                },
            .accountOnServiceWithType = [this](const std::shared_ptr<SVXDService>& on,
                                               std::int64_t type) -> std::shared_ptr<SVXDAccount> {
                for (const auto& [id, account] : accounts)
                    if (account->service() == on && account->accountType() == type)
                        return account;
                return nullptr;
            },
            .serviceWithPushTopic = [this](const std::string& topic) -> std::shared_ptr<SVXDService> {
                for (const auto& each : {service, subService})
                    if (each->pushTopic() == topic)
                        return each;
                return nullptr;
            },
            .pairedDevicePushToken =
                [] {
                    return std::optional(Value::Data{0xab, 0xcd, 0x01});
                },
            .pairedDeviceUniqueID = [] { return std::optional<std::string>(kPairedUniqueID); },
            .isQuickSwitching = [this] { return switching; },
            .newSendMessageContext =
                [](const SVXDAccount& account) {
                    return SVXDAccountSend::newSendMessageContext(
                        account, [](const std::shared_ptr<SVXDService>&, std::int64_t) { return nullptr; });
                },
            .shouldIncludeDefaultDevice = [](const SVXDAccount&, const std::string&) { return true; },
            .sendMessageWithSVXSendParameters =
                [this](SVXSendParameters parameters, const platform::qlm::MessageContext&,
                       SVXSendingRequestHandler::SendContextPointer context) {
                    handedOver.push_back(
                        {std::move(parameters), std::move(context),
                         harness.priorityQueues.queueForPriority(parameters.priority).isCurrent()});
                },
            .noteOutgoingServerMessage =
                [this](const std::string& service, std::uint32_t, const std::string&) {
                    budgetAsked.push_back(service);
                    return withinBudget;
                },
            .sendServerMessage =
                [this](const SVXDAccount& account, const Value::Dict&, std::int64_t command,
                       SVXDAccountSend::SendCompletionBlock completion) {
                    serverMessages.push_back(account.uniqueID() + " " + std::to_string(command));
                    completion(0, std::nullopt, true);
                },
        };
    }

    void send(const platform::qlm::MessageContext& caller, Value::Dict parameters) {
        handle(*handler, caller, "sendMessageWithSendParameters:", {Value(std::move(parameters))});
        harness.dispatcher.runUntilIdle();
    }

    std::shared_ptr<accounttest::FakeAccountEnvironment> env = testing_support::enabledAccountEnvironment();
    std::shared_ptr<SVXDService> service;
    std::shared_ptr<SVXDService> subService;
    std::map<std::string, std::shared_ptr<SVXDAccount>> accounts;
    bool switching = false;
    std::shared_ptr<SVXSendingRequestHandler> handler;
    std::vector<HandedOver> handedOver;
    bool withinBudget = true;
    std::vector<std::string> budgetAsked;
    std::vector<std::string> serverMessages;
};

TEST_F(SendIntakeTest, SendsByAccountDestinationsAndPriority) {
    const Value::Dict messaging{{kSVXMessagingEntitlement, Value(true)}};
    const Value::Dict highPriority{{kSVXMessagingEntitlement, Value(true)},
                                   {kSVXHighPriorityMessagingEntitlement, list({"com.example.svc"})}};
    struct Case {
        const char* name;
        std::string account;
        std::vector<std::string> destinations;
        std::int64_t priority = 200;
        Value::Dict entitlements;
        bool switching = false;
        std::optional<std::string> subService;
        // None: nothing handed over.
        std::optional<std::int64_t> sentPriority;
        std::vector<std::string> sentDestinations = {};
        std::string sentAccount = {};
    };
    const std::string tokenDestination = std::string("token:") + kTokenHex + "/tel:+15550009";
    const std::vector<Case> cases = {
        {"a local account to two destinations",
         "local",
         {"tel:+1", "tel:+2"},
         200,
         messaging,
         false,
         {},
         200,
         {"tel:+1", "tel:+2"},
         "local"},
        {"a local account to none", "local", {}, 200, messaging, false, {}, std::nullopt},
        {"a local account to the active device's token",
         "local",
         {tokenDestination},
         200,
         messaging,
         false,
         {},
         200,
         {tokenDestination},
         "local"},
        {"the same during a switch", "local", {tokenDestination}, 200, messaging, true, {}, std::nullopt},
        {"a local account to the active device by unique ID",
         "local",
         {std::string("device:") + kPairedUniqueID},
         100,
         messaging,
         false,
         {},
         100,
         {std::string("device:") + kPairedUniqueID},
         "local"},
        {"an internet account's device: destination becomes its token URI",
         "internet",
         {std::string("device:") + kDependentUUID, "tel:+3"},
         200,
         messaging,
         false,
         {},
         200,
         {"tel:+3", std::string("token:0a0b/tel:+15550002")},
         "internet"},
        {"urgent with only the high-priority entitlement",
         "internet",
         {"tel:+3"},
         300,
         highPriority,
         false,
         {},
         300,
         {"tel:+3"},
         "internet"},
        {"urgent without either entitlement",
         "internet",
         {"tel:+3"},
         300,
         messaging,
         false,
         {},
         200,
         {"tel:+3"},
         "internet"},
        {"an unknown priority",
         "internet",
         {"tel:+3"},
         150,
         messaging,
         false,
         {},
         200,
         {"tel:+3"},
         "internet"},
        {"a sub-service without a local account",
         "internet",
         {"tel:+3"},
         200,
         messaging,
         false,
         "com.example.sub.topic",
         200,
         {"tel:+3"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handedOver.clear();
        harness.log.clear();
        switching = c.switching;
        Value::Dict parameters{{"accountUUID", Value(c.account)},
                               {"destinations", list(c.destinations)},
                               {"priority", Value(c.priority)}};
        if (c.subService)
            parameters["subService"] = Value(*c.subService);
        send(addClient(c.entitlements), parameters);
        if (!c.sentPriority) {
            EXPECT_THAT(handedOver, IsEmpty());
            EXPECT_TRUE(harness.log.contains("Result of can send message with account was no"));
            continue;
        }
        ASSERT_EQ(handedOver.size(), 1u);
        const auto& sent = handedOver[0];
        EXPECT_TRUE(sent.onItsPriorityQueue);
        EXPECT_EQ(sent.parameters.priority, *c.sentPriority);
        EXPECT_EQ(sent.parameters.destinations, c.sentDestinations);
        EXPECT_EQ(sent.parameters.accountUniqueID, c.sentAccount);
        EXPECT_EQ(sent.parameters.mainAccountUUID, c.account);
        EXPECT_FALSE(sent.parameters.subServiceAccountUUID);
        ASSERT_TRUE(sent.context);
        EXPECT_EQ(sent.context->entitlements, c.entitlements);
        EXPECT_TRUE(sent.context->shouldIncludeDefaultDevice);
        EXPECT_EQ(sent.context->subService, c.subService);
        EXPECT_EQ(harness.log.contains("DOWNGRADING MESSAGE PRIORITY TO DEFAULT"),
                  c.priority == 300 && *c.sentPriority == 200);
        EXPECT_EQ(harness.log.contains("Client has specified a priority we do not recognize: 150."),
                  c.priority == 150);
    }
}

// A local account's send that names no active device fails with 24 for the service's clients
// that take outgoing updates when launched on demand, with the failure context of the parameters.
TEST_F(SendIntakeTest, ASendToNoActiveDeviceIsFailedWith24ToTheServicesClients) {
    daemontest::RecordingClient listener;
    {
        std::lock_guard lock(daemon->listenerLock());
        SVXListenerRecord row;
        row.localObject = listener.localObject();
        row.remoteObject = listener.remoteObject();
        row.listenerID = "launch-on-demand";
        row.services = {"com.example.svc"};
        row.notificationServices = {"com.example.svc"};
        row.capabilities = kSVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates;
        row.entitlements = {{kSVXMessagingEntitlement, Value(true)}};
        daemon->listenerRecordsForTesting().push_back(std::move(row));
    }
    send(addClient({{kSVXMessagingEntitlement, Value(true)}}),
         {{"accountUUID", Value("local")},
          {"destinations", list({})},
          {"alternateCallbackID", Value("CB-1")},
          {"localDestinationDeviceUUID", Value("OTHER-DEVICE")}});
    EXPECT_THAT(handedOver, IsEmpty());
    ASSERT_EQ(listener.arguments->size(), 1u) << ::testing::PrintToString(*listener.received);
    const auto& update = listener.arguments->at(0);
    EXPECT_EQ(update.at(1), Value("CB-1"));
    EXPECT_EQ(update.at(2), Value("local"));
    EXPECT_EQ(update.at(3), Value(24));
    ASSERT_TRUE(platform::Error::fromValue(update.at(4)));
    EXPECT_EQ(platform::Error::fromValue(update.at(4))->code(), 24);
    EXPECT_EQ(update.at(5), Value(true));
    EXPECT_EQ(update.at(6),
              Value(Value::Dict{{"SVXMessageContextOriginalDestinationDeviceKey", Value("OTHER-DEVICE")}}));
}

TEST_F(SendIntakeTest, AnUnknownCallerGetsNothingAndLeavesNoTrace) {
    const auto stranger = makeLocalObject()->messageContext();
    send(stranger, {{"accountUUID", Value("internet")}, {"destinations", list({"tel:+3"})}});
    EXPECT_THAT(handedOver, IsEmpty());
    EXPECT_FALSE(harness.log.contains("Daemon Attempting To Send message"));
    EXPECT_FALSE(harness.log.contains("No account found"));
}

// A server message goes out on the account only for a caller holding the messaging entitlement
// for its service, and within that caller's budget; nobody hears back either way.
TEST_F(SendIntakeTest, ServerMessagesNeedTheEntitlementAndTheBudget) {
    struct Case {
        const char* name;
        Value::Dict entitlements;
        bool withinBudget;
        bool budgetAsked;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"entitled", {{kSVXMessagingEntitlement, list({"com.example.svc"})}}, true, true, true},
        {"entitled for another service",
         {{kSVXMessagingEntitlement, list({"com.example.sub"})}},
         true,
         false,
         false},
        {"over budget", {{kSVXMessagingEntitlement, Value(true)}}, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serverMessages.clear();
        budgetAsked.clear();
        harness.log.clear();
        withinBudget = c.withinBudget;
        handle(*handler, addClient(c.entitlements), "sendServerMessage:command:usingAccountWithUniqueID:",
               {Value(Value::Dict{{"k", Value("v")}}), Value(190), Value("internet")});
        harness.dispatcher.runUntilIdle();
        EXPECT_EQ(serverMessages,
                  c.sent ? std::vector<std::string>{"internet 190"} : std::vector<std::string>{});
        EXPECT_EQ(budgetAsked,
                  c.budgetAsked ? std::vector<std::string>{"com.example.svc"} : std::vector<std::string>{});
        EXPECT_EQ(harness.log.contains("*** Over budget, failing sendMessage on account:"), !c.withinBudget);
    }
}

}  // namespace
}  // namespace svx
