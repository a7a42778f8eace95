#include "account_clients.h"

#include <gtest/gtest.h>

#include "daemon/core/entitlements.h"
#include "platform/guid.h"
#include "platform/roots.h"
#include "platform/value.h"

namespace svx::testing {

using platform::Value;

namespace {

constexpr const char* kMessageSelector =
    "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";

bool isMessageWith(const daemontest::TestClient::Callback& callback, const std::string& body) {
    return callback.selector == kMessageSelector &&
           callback.arguments.at(2).description().find(body) != std::string::npos;
}

}  // namespace

AccountClients::~AccountClients() {
    for (auto& client : m_clients)
        if (client)
            client->queue->sync([&] { client->client.reset(); });
}

bool AccountClients::connect(Side side) {
    auto& client = m_clients[side];
    client = std::make_unique<GrantedClient>();
    client->services = {Value(TwoDevices::kAccountService)};
    const auto previous =
        platform::Roots::exchangeOverrideForTesting({m_devices.root(side), m_devices.root(side) / "run"});
    const bool granted = client->requestGrant(TwoDevices::kTimeout);
    platform::Roots::exchangeOverrideForTesting(previous);
    if (!granted)
        return false;
    const Value services(Value::Array{Value(TwoDevices::kAccountService)});
    bool listening = false;
    client->queue->sync([&] {
        listening = client->client
                        ->call("setListenerServices:commands:capabilities:",
                               {services, Value(Value::Array{Value(std::int64_t{227})}),
                                Value(std::int64_t{kSVXListenerCapConsumesLaunchOnDemandIncomingMessages})})
                        .ok() &&
                    client->client->call("registerForNotificationsOnServices:", {services}).ok();
    });
    return listening;
}

void AccountClients::send(Side from, const std::string& body) {
    const Value::Dict parameters{
        {"accountUUID", Value(m_devices.accountID(from))},
        {"fromID", Value(m_devices.identity().uri)},
        {"destinations", Value(Value::Array{Value(m_devices.tokenURI(static_cast<Side>(1 - from)))})},
        {"priority", Value(300)},
        {"identifier", Value(platform::stringGUID())},
        {"message", Value(Value::Dict{{"body", Value(body)}})}};
    m_clients[from]->queue->sync([&] {
        EXPECT_TRUE(m_clients[from]->client->call("sendMessageWithSendParameters:", {Value(parameters)}));
    });
}

std::vector<std::string> AccountClients::heardFrom(Side side, const std::string& body) {
    std::vector<std::string> senders;
    m_clients[side]->queue->sync([&] {
        for (const auto& callback : m_clients[side]->client->callbacks())
            if (isMessageWith(callback, body)) {
                const std::string* from = callback.arguments.at(5).asString();
                senders.push_back(from ? *from : "?");
            }
    });
    return senders;
}

std::string AccountClients::callbacksOf(Side side) {
    std::string text;
    m_clients[side]->queue->sync([&] {
        for (const auto& callback : m_clients[side]->client->callbacks()) {
            text += callback.selector + "\n";
            for (const auto& argument : callback.arguments)
                text += "   " + argument.description() + "\n";
        }
    });
    return text;
}

bool AccountClients::waitHeard(Side side, const std::string& body, double seconds) {
    return m_clients[side]->waitUntil(
        [&](daemontest::TestClient& client) {
            for (const auto& callback : client.callbacks())
                if (isMessageWith(callback, body))
                    return true;
            return false;
        },
        seconds);
}

}  // namespace svx::testing
