#include "account_clients.h"

#include <algorithm>
#include <chrono>
#include <iterator>

#include <gtest/gtest.h>

#include "daemon/core/entitlements.h"
#include "platform/guid.h"
#include "platform/roots.h"

namespace svx::testing {

using platform::Value;

namespace {

constexpr const char* kMessageSelector =
    "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";
constexpr const char* kUpdateSelector =
    "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";
constexpr std::int64_t kMessageCommand = 227;
constexpr std::uint32_t kCapabilities = kSVXListenerCapConsumesLaunchOnDemandIncomingMessages |
                                        kSVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates;

std::string describe(const daemontest::TestClient::Callback& callback) {
    std::string text = callback.selector + "\n";
    for (const auto& argument : callback.arguments)
        text += "   " + argument.description() + "\n";
    return text;
}

// The records whose `field` is `wanted`, in order.
template <class Record>
std::vector<Record> matching(const std::vector<Record>& records, std::string Record::*field,
                             const std::string& wanted) {
    std::vector<Record> found;
    std::copy_if(records.begin(), records.end(), std::back_inserter(found),
                 [&](const Record& record) { return record.*field == wanted; });
    return found;
}

}  // namespace

AccountClients::~AccountClients() {
    for (auto& side : m_sides)
        if (side.client)
            side.client->queue->sync([&] { side.client->client.reset(); });
}

std::string AccountClients::connect(Side side) {
    SideState& state = m_sides[side];
    if (state.client) {
        collect(side);
        state.earlierCallbacks += callbacksOf(side);
        state.client->queue->sync([&] { state.client->client.reset(); });
    }
    state.client = std::make_unique<GrantedClient>();
    state.callbacksSeen = 0;
    ++state.clients;
    auto& client = state.client;
    const std::string who = std::string("the client of the ") + TwoDevices::kNames[side];
    client->services = {Value(TwoDevices::kAccountService)};
    const auto previous =
        platform::Roots::exchangeOverrideForTesting({m_devices.root(side), m_devices.root(side) / "run"});
    const bool granted = client->requestGrant(TwoDevices::kTimeout);
    platform::Roots::exchangeOverrideForTesting(previous);
    if (!granted)
        return who + " got no grant";
    const Value::Array* accounts = client->info["serviceInfo"][TwoDevices::kAccountService].asArray();
    if (!accounts || accounts->size() != 1 || !(*accounts)[0]["UniqueID"].asString())
        return who + " was told of no single account on the service: " + client->info.description();
    state.accountID = *(*accounts)[0]["UniqueID"].asString();
    const Value services(Value::Array{Value(TwoDevices::kAccountService)});
    bool listening = false;
    client->queue->sync([&] {
        listening = client->client
                        ->call("setListenerServices:commands:capabilities:",
                               {services, Value(Value::Array{Value(kMessageCommand)}),
                                Value(std::int64_t{kCapabilities})})
                        .ok() &&
                    client->client->call("registerForNotificationsOnServices:", {services}).ok();
    });
    return listening ? std::string() : who + " could not listen";
}

std::string AccountClients::send(Side from, const std::string& body, std::string identifier) {
    if (identifier.empty())
        identifier = platform::stringGUID();
    const Value::Dict parameters{
        {"accountUUID", Value(m_sides[from].accountID)},
        {"fromID", Value(m_devices.identity().uri)},
        {"destinations", Value(Value::Array{Value(m_devices.tokenURI(static_cast<Side>(1 - from)))})},
        {"priority", Value(300)},
        {"identifier", Value(identifier)},
        {"message", Value(Value::Dict{{"body", Value(body)}})}};
    GrantedClient& client = *m_sides[from].client;
    client.queue->sync(
        [&] { EXPECT_TRUE(client.client->call("sendMessageWithSendParameters:", {Value(parameters)})); });
    return identifier;
}

void AccountClients::collect(Side side) {
    SideState& state = m_sides[side];
    std::vector<daemontest::TestClient::Callback> callbacks;
    state.client->queue->sync([&] {
        if (state.client->client)
            callbacks = state.client->client->callbacks();
    });
    for (; state.callbacksSeen < callbacks.size(); ++state.callbacksSeen) {
        const auto& callback = callbacks[state.callbacksSeen];
        const auto& arguments = callback.arguments;
        if (callback.selector == kMessageSelector && arguments.size() == 7) {
            const std::string* body = arguments[2]["body"].asString();
            const std::string* from = arguments[5].asString();
            state.arrivals.push_back(Arrival{.body = body ? *body : std::string(),
                                             .client = state.clients,
                                             .from = from ? *from : "?",
                                             .context = arguments[6]});
        } else if (callback.selector == kUpdateSelector && arguments.size() == 7) {
            const std::string* identifier = arguments[0].asString();
            const auto code = arguments[3].asIntegral();
            state.responses.push_back(Response{.identifier = identifier ? *identifier : std::string(),
                                               .client = state.clients,
                                               .code = code ? *code : -1,
                                               .lastCall = arguments[5] == Value(true)});
        }
    }
}

std::vector<AccountClients::Arrival> AccountClients::arrivals(Side side, const std::string& body) {
    collect(side);
    return matching(m_sides[side].arrivals, &Arrival::body, body);
}

std::vector<std::string> AccountClients::heardFrom(Side side, const std::string& body) {
    std::vector<std::string> senders;
    for (const auto& arrival : arrivals(side, body))
        senders.push_back(arrival.from);
    return senders;
}

std::vector<AccountClients::Response> AccountClients::responses(Side from, const std::string& identifier) {
    collect(from);
    return matching(m_sides[from].responses, &Response::identifier, identifier);
}

std::string AccountClients::callbacksOf(Side side) {
    std::string text = m_sides[side].earlierCallbacks;
    GrantedClient& client = *m_sides[side].client;
    client.queue->sync([&] {
        if (!client.client)
            return;
        text += "(client " + std::to_string(m_sides[side].clients) + ")\n";
        for (const auto& callback : client.client->callbacks())
            text += describe(callback);
    });
    return text;
}

bool AccountClients::waitHeard(Side side, const std::string& body, double seconds) {
    const std::size_t current = m_sides[side].clients;
    return m_sides[side].client->waitForEvents(
        [&] {
            for (const auto& arrival : arrivals(side, body))
                if (arrival.client == current)
                    return true;
            return false;
        },
        seconds);
}

bool AccountClients::waitForResponse(Side from, const std::string& identifier, std::int64_t code,
                                     bool lastCall, double seconds) {
    const std::size_t current = m_sides[from].clients;
    return m_sides[from].client->waitForEvents(
        [&] {
            for (const auto& response : responses(from, identifier))
                if (response.client == current && response.code == code && (response.lastCall || !lastCall))
                    return true;
            return false;
        },
        seconds);
}

void AccountClients::acknowledge(Side side) {
    collect(side);
    SideState& state = m_sides[side];
    const std::string& account = state.accountID;
    for (Arrival& arrival : state.arrivals) {
        if (arrival.acknowledged || arrival.client != state.clients)
            continue;
        const Value& context = arrival.context;
        state.client->queue->sync([&] {
            EXPECT_TRUE(state.client->client->call(
                "acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:messageSize:"
                "priority:broadcastID:",
                {context["SVXMessageContextStorageGuid"],
                 context["SVXMessageContextOutgoingResponseIdentifier"], Value(account),
                 context["SVXMessageContextBroadcastTime"], Value(0), Value(300),
                 context["SVXMessageContextBroadcastID"]}));
        });
        arrival.acknowledged = true;
    }
}

}  // namespace svx::testing
