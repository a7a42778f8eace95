#include "local_service_client.h"

#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "daemon/core/daemon_test_support.h"
#include "platform/roots.h"
#include "stored_send_support.h"

namespace svx::testing {

using platform::Value;

bool ServiceClient::connect(const std::filesystem::path& root, std::vector<std::int64_t> commands,
                            std::uint32_t capabilities) {
    const auto previous = platform::Roots::exchangeOverrideForTesting({root, root / "run"});
    granted.services = {Value(service)};
    const bool ok = granted.requestGrant(NamespacedDaemons::kTimeout);
    platform::Roots::exchangeOverrideForTesting(previous);
    const Value::Array* accounts = granted.info["serviceInfo"][service].asArray();
    if (!ok || !accounts || accounts->size() != 1 || !(*accounts)[0]["UniqueID"].asString())
        return false;
    accountID = *(*accounts)[0]["UniqueID"].asString();
    const Value services(Value::Array{Value(service)});
    Value::Array commandValues;
    for (const auto command : commands)
        commandValues.emplace_back(command);
    bool listening = false;
    granted.queue->sync([&] {
        listening = granted.client
                        ->call("setListenerServices:commands:capabilities:",
                               {services, Value(std::move(commandValues)), Value(std::int64_t{capabilities})})
                        .ok() &&
                    granted.client->call("registerForNotificationsOnServices:", {services}).ok();
    });
    return listening;
}

void ServiceClient::call(const char* selector, std::vector<Value> arguments) {
    granted.queue->sync(
        [&] { EXPECT_TRUE(granted.client->call(selector, std::move(arguments))) << selector; });
}

void ServiceClient::disconnect() {
    granted.queue->sync([&] { granted.client.reset(); });
}

std::vector<std::vector<Value>> ServiceClient::callbacks(const std::string& selector) {
    std::vector<std::vector<Value>> found;
    granted.queue->sync([&] {
        for (const auto& callback : granted.client->callbacks())
            if (callback.selector == selector)
                found.push_back(callback.arguments);
    });
    return found;
}

namespace {

constexpr const char* kDataSelector = "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:";
constexpr const char* kUpdateSelector =
    "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";

bool isData(const std::vector<Value>& arguments, const Value::Data& payload) {
    return arguments.size() == 6 && arguments[0] == Value(payload);
}

}  // namespace

void sendToPairedDevice(ServiceClient& sender, const std::string& identifier, const Value::Data& payload) {
    sender.call("sendMessageWithSendParameters:",
                {Value(Value::Dict{{"accountUUID", Value(sender.accountID)},
                                   {"destinations", Value(Value::Array{Value("SVXDefaultPairedDevice")})},
                                   {"priority", Value(200)},
                                   {"identifier", Value(identifier)},
                                   {"data", Value(payload)}})});
}

std::optional<std::vector<Value>> sendCompletion(ServiceClient& sender, const std::string& identifier,
                                                 double seconds) {
    return waitFor(
        sender.granted, kUpdateSelector,
        [&](const std::vector<Value>& arguments) {
            return arguments.size() == 7 && arguments[0] == Value(identifier) && arguments[5] == Value(true);
        },
        seconds);
}

std::optional<std::vector<Value>> receivedData(ServiceClient& client, const Value::Data& payload,
                                               double seconds) {
    return waitFor(
        client.granted, kDataSelector,
        [&](const std::vector<Value>& arguments) { return isData(arguments, payload); }, seconds);
}

std::size_t timesReceived(ServiceClient& client, const Value::Data& payload) {
    std::size_t times = 0;
    for (const auto& arguments : client.callbacks(kDataSelector))
        times += isData(arguments, payload);
    return times;
}

void acknowledgeData(ServiceClient& receiver, const std::vector<Value>& arrived) {
    // The acknowledgement names the message by the keys of its context (the last argument, of a
    // file's message too).
    const Value& context = arrived.at(arrived.size() - 1);
    const Value::Data* payload = arrived.at(0).asData();
    receiver.call(
        "acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:messageSize:"
        "priority:broadcastID:",
        {context["SVXMessageContextStorageGuid"], context["SVXMessageContextOutgoingResponseIdentifier"],
         Value(receiver.accountID), context["SVXMessageContextBroadcastTime"],
         Value(payload ? payload->size() : 0), Value(200), context["SVXMessageContextBroadcastID"]});
}

void grantMessaging(NamespacedDaemons& daemons, const Value::Dict& more) {
    Value::Dict entitlements{{kSVXLocalPairingAPIEntitlement, Value(true)},
                             {kSVXEncryptionKeysEntitlement, Value(true)},
                             {kSVXMessagingEntitlement, Value(Value::Array{Value(kLocalService)})}};
    for (const auto& [key, value] : more)
        entitlements[key] = value;
    for (auto side : {NamespacedDaemons::kWatch, NamespacedDaemons::kPhone}) {
        const auto& root = daemons.root(side);
        const auto previous = platform::Roots::exchangeOverrideForTesting({root, root / "run"});
        daemontest::grantThisProgram(entitlements);
        platform::Roots::exchangeOverrideForTesting(previous);
    }
}

std::string startWithLocalService(NamespacedDaemons& daemons) {
    grantMessaging(daemons);
    for (auto side : {NamespacedDaemons::kWatch, NamespacedDaemons::kPhone})
        if (!writeHandOverInstall(daemons.root(side)))
            return "the hand-over install was not written";
    if (std::string failed = daemons.start(); !failed.empty())
        return failed;
    return daemons.bringUpPairedLink();
}

std::string stopWithClients(NamespacedDaemons& daemons, const std::vector<ServiceClient*>& clients) {
    for (auto* client : clients)
        client->disconnect();
    daemons.endLinkClients();
    return daemons.stop();
}

std::optional<std::vector<Value>> waitFor(GrantedClient& granted, const std::string& selector,
                                          const std::function<bool(const std::vector<Value>&)>& match,
                                          double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        std::size_t seen = 0;
        {
            std::lock_guard lock(granted.mutex);
            seen = granted.eventCount;
        }
        std::optional<std::vector<Value>> found;
        granted.queue->sync([&] {
            for (const auto& callback : granted.client->callbacks())
                if (!found && callback.selector == selector && match(callback.arguments))
                    found = callback.arguments;
        });
        if (found)
            return found;
        std::unique_lock lock(granted.mutex);
        if (!granted.changed.wait_until(lock, deadline, [&] { return granted.eventCount != seen; }))
            return std::nullopt;
    }
}

}  // namespace svx::testing
