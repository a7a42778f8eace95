#include "scenario_clients.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "daemon/core/entitlements.h"
#include "kill_rounds.h"
#include "platform/crypto.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"

namespace svx::testing {

using platform::Value;

namespace {

constexpr const char* kDataSelector = "dataReceived:withGUID:forTopic:toIdentifier:fromID:context:";
constexpr const char* kMessageSelector =
    "messageReceived:withGUID:withPayload:forTopic:toIdentifier:fromID:context:";
constexpr const char* kUpdateSelector =
    "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";
// What the receiving daemon writes for each piece of a file that is not the last one.
constexpr const char* kPieceArrived =
    "SVXSocketPairCommandResourceTransferMessage received - waiting for more";
// The news of a send that the daemon stored it and answers for it from then on.
constexpr std::int64_t kResponsePersisted = 11;
// Data messages, files (which reach a client as messages) and the news of the client's own sends.
const std::vector<std::int64_t> kCommands{242, 227};
constexpr std::uint32_t kCapabilities = kSVXListenerCapConsumesLaunchOnDemandIncomingData |
                                        kSVXListenerCapConsumesLaunchOnDemandIncomingMessages |
                                        kSVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates;

// The SHA-256 of `bytes`, in hex.
std::string sha256(const std::string& bytes) {
    return platform::VroHexStringFromData(
        platform::sha256(platform::Value::Data(bytes.begin(), bytes.end())));
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string ScenarioClients::connect() {
    for (auto side : {TwoDevices::kWatch, TwoDevices::kPhone})
        if (std::string failed = connect(side); !failed.empty())
            return failed;
    return {};
}

std::string ScenarioClients::connect(Side side) {
    SideState& state = m_sides[side];
    if (state.client) {
        // As a program's client does, the old one reads what its daemon wrote before it died: it
        // sees its connection end only after that.
        (void)state.client->granted.waitUntil(
            [](const daemontest::TestClient& client) {
                return std::any_of(client.events().begin(), client.events().end(),
                                   [](const std::string& event) { return event.starts_with("error "); });
            },
            kTimeout);
        collect(side);
        for (const auto& send : m_sends)
            if (send->from == side) {
                (void)completed(*send);
                send->persisted = send->persisted || takenOver(*send);
            }
        state.client->disconnect();
    }
    state.client = std::make_unique<ServiceClient>(m_service);
    state.callbacksSeen = 0;
    ++state.clients;
    if (!state.client->connect(m_devices.root(side), kCommands, kCapabilities)) {
        std::string events;
        for (const auto& event : state.client->granted.events)
            events += " " + event;
        return std::string("the client of the ") + TwoDevices::kNames[side] +
               " did not connect (events:" + events + ")";
    }
    return {};
}

void ScenarioClients::transmit(const Send& send) {
    ServiceClient& client = *m_sides[send.from].client;
    Value::Dict parameters{{"accountUUID", Value(client.accountID)},
                           {"destinations", Value(Value::Array{Value("SVXDefaultPairedDevice")})},
                           {"priority", Value(200)},
                           {"identifier", Value(send.identifier)}};
    for (const auto& [key, value] : send.content)
        parameters[key] = value;
    if (send.file) {
        // The daemon may have taken the file over; the client writes it again for each send.
        const std::filesystem::path path =
            *send.content.at("message")[platform::SVXMessageResourceTransferURLKey].asString();
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << send.fileContent;
    }
    client.call("sendMessageWithSendParameters:", {Value(std::move(parameters))});
}

ScenarioClients::Send& ScenarioClients::remember(Send send) {
    m_sends.push_back(std::make_unique<Send>(std::move(send)));
    transmit(*m_sends.back());
    return *m_sends.back();
}

ScenarioClients::Send& ScenarioClients::sendMessage(Side side, const std::string& identifier) {
    return remember(Send{.from = side,
                         .identifier = identifier,
                         .content = {{"data", Value(Value::Data(identifier.begin(), identifier.end()))}}});
}

ScenarioClients::Send& ScenarioClients::sendFile(Side side, const std::string& identifier, std::size_t size,
                                                 std::uint32_t seed) {
    std::string content(size, '\0');
    std::mt19937 random(seed);
    std::generate(content.begin(), content.end(), [&] { return static_cast<char>(random()); });
    const auto path = m_devices.root(side) / "outgoing" / (identifier + ".bin");
    return remember(Send{
        .from = side,
        .identifier = identifier,
        .file = true,
        .digest = sha256(content),
        .piecesBefore =
            occurrences(m_devices.daemons().daemon(TwoDevices::other(side)).output(), kPieceArrived),
        .content = {{"message",
                     Value(Value::Dict{{platform::SVXMessageResourceTransferURLKey, Value(path.string())},
                                       {platform::SVXMessageResourceTransferMetadataKey,
                                        Value(Value::Dict{{"name", Value(identifier)}})}})}},
        .fileContent = std::move(content)});
}

void ScenarioClients::collect(Side side) {
    SideState& state = m_sides[side];
    std::vector<daemontest::TestClient::Callback> callbacks;
    state.client->granted.queue->sync([&] { callbacks = state.client->granted.client->callbacks(); });
    for (; state.callbacksSeen < callbacks.size(); ++state.callbacksSeen) {
        const auto& selector = callbacks[state.callbacksSeen].selector;
        const auto& arguments = callbacks[state.callbacksSeen].arguments;
        Delivery delivery{.client = state.clients};
        if (selector == kDataSelector && arguments.size() == 6) {
            if (const Value::Data* payload = arguments[0].asData())
                delivery.identifier.assign(payload->begin(), payload->end());
            delivery.context = arguments[5];
        } else if (selector == kMessageSelector && arguments.size() == 7 &&
                   arguments[2][platform::SVXMessageResourceTransferURLKey].asString()) {
            const Value& payload = arguments[2];
            if (const std::string* name =
                    payload[platform::SVXMessageResourceTransferMetadataKey]["name"].asString())
                delivery.identifier = *name;
            delivery.digest =
                sha256(readFile(*payload[platform::SVXMessageResourceTransferURLKey].asString()));
            delivery.context = arguments[6];
        } else {
            continue;
        }
        state.deliveries.push_back(std::move(delivery));
    }
}

void ScenarioClients::acknowledge(Side side, const std::string& identifier) {
    collect(side);
    SideState& state = m_sides[side];
    for (Delivery& delivery : state.deliveries) {
        if (delivery.acknowledged || delivery.client != state.clients ||
            (!identifier.empty() && delivery.identifier != identifier))
            continue;
        const Value& context = delivery.context;
        state.client->call(
            "acknowledgeMessageWithStorageGUID:realGUID:forAccountWithUniqueID:broadcastTime:messageSize:"
            "priority:broadcastID:",
            {context["SVXMessageContextStorageGuid"], context["SVXMessageContextOutgoingResponseIdentifier"],
             Value(state.client->accountID), context["SVXMessageContextBroadcastTime"], Value(0), Value(200),
             context["SVXMessageContextBroadcastID"]});
        delivery.acknowledged = true;
    }
}

bool ScenarioClients::waitForArrival(Send& send, bool acknowledge, double seconds) {
    const Side to = TwoDevices::other(send.from);
    SideState& state = m_sides[to];
    const bool arrived = state.client->granted.waitForEvents(
        [&] {
            collect(to);
            return std::any_of(
                state.deliveries.begin(), state.deliveries.end(), [&](const Delivery& delivery) {
                    return delivery.client == state.clients && delivery.identifier == send.identifier;
                });
        },
        seconds);
    if (arrived && acknowledge)
        this->acknowledge(to, send.identifier);
    return arrived;
}

bool ScenarioClients::waitForPiece(const Send& send, std::size_t pieces, double seconds) {
    return m_devices.daemons().waitForOutput(TwoDevices::other(send.from), kPieceArrived, seconds,
                                             send.piecesBefore + pieces);
}

bool ScenarioClients::takenOver(const Send& send) {
    for (const auto& arguments : m_sides[send.from].client->callbacks(kUpdateSelector))
        if (arguments.size() == 7 && arguments[0] == Value(send.identifier) &&
            arguments[3] == Value(kResponsePersisted))
            return true;
    return false;
}

bool ScenarioClients::completed(Send& send) {
    if (send.receiversAtCompletion)
        return true;
    for (const auto& arguments : m_sides[send.from].client->callbacks(kUpdateSelector))
        if (arguments.size() == 7 && arguments[0] == Value(send.identifier) && arguments[5] == Value(true) &&
            arguments[3] == Value(0)) {
            send.receiversAtCompletion = m_sides[TwoDevices::other(send.from)].clients;
            return true;
        }
    return false;
}

bool ScenarioClients::waitForCompletion(Send& send, double seconds) {
    return m_sides[send.from].client->granted.waitForEvents([&] { return completed(send); }, seconds);
}

std::string ScenarioClients::restart(Side side) {
    if (std::string failed = m_devices.kill9AndRestart(side); !failed.empty())
        return failed;
    if (std::string failed = connect(side); !failed.empty())
        return failed;
    for (const auto& send : m_sends) {
        if (send->from != side || send->receiversAtCompletion)
            continue;
        if (send->persisted)
            send->newsMayBeLost = true;
        else
            transmit(*send);
    }
    return {};
}

bool ScenarioClients::storedAtSender(const Send& send) {
    for (const auto& path : storeFiles(m_devices.root(send.from))) {
        sqlite3* db = nullptr;
        bool stored = true;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            // The running daemon may be writing; a reader waits for it (bounded).
            sqlite3_busy_timeout(db, 10'000);
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM outgoing_message WHERE identifier = ?", -1,
                                   &statement, nullptr) != SQLITE_OK) {
                stored = false;  // a store without outgoing messages
            } else {
                sqlite3_bind_text(statement, 1, send.identifier.c_str(), -1, SQLITE_TRANSIENT);
                stored = sqlite3_step(statement) != SQLITE_ROW || sqlite3_column_int(statement, 0) > 0;
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        if (stored)
            return true;
    }
    return false;
}

bool ScenarioClients::reached(Side side, const Send& send) const {
    const auto& deliveries = m_sides[side].deliveries;
    return std::any_of(deliveries.begin(), deliveries.end(),
                       [&](const Delivery& delivery) { return delivery.identifier == send.identifier; });
}

std::string ScenarioClients::settle(Send& send, double seconds) {
    const Side to = TwoDevices::other(send.from);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Each side's client takes everything it gets, as a real client does: a copy that went again
    // after a kill and is left unacknowledged would be sent once more at the next restart.
    const auto acknowledgeBoth = [this] {
        for (auto side : {TwoDevices::kWatch, TwoDevices::kPhone})
            acknowledge(side);
    };
    // Once the sender's copy is gone no news can come any more; no later client may have it then.
    const auto settledWithoutNews = [&] {
        if (!send.newsMayBeLost || !reached(to, send) || storedAtSender(send))
            return false;
        send.receiversAtCompletion = m_sides[to].clients;
        return true;
    };
    while (!completed(send) && !settledWithoutNews()) {
        acknowledgeBoth();
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        // Woken by the next callback of either client; what it brought is acknowledged above.
        (void)m_sides[send.from].client->granted.waitForEvents([&] { return completed(send); }, 0.25);
    }
    acknowledgeBoth();
    const auto& deliveries = m_sides[to].deliveries;
    const auto received = std::find_if(deliveries.begin(), deliveries.end(), [&](const Delivery& delivery) {
        return delivery.identifier == send.identifier;
    });
    std::string missing;
    if (received == deliveries.end())
        missing += send.identifier + " never reached the " + TwoDevices::kNames[to] + "'s clients\n";
    else if (send.file && received->digest != send.digest)
        missing +=
            send.identifier + " arrived with digest " + received->digest + ", sent " + send.digest + "\n";
    if (!send.receiversAtCompletion)
        missing += "the " + std::string(TwoDevices::kNames[send.from]) + "'s client never heard " +
                   send.identifier + " delivered\n";
    return missing;
}

std::string ScenarioClients::duplicates() {
    std::string found;
    for (auto side : {TwoDevices::kWatch, TwoDevices::kPhone}) {
        collect(side);
        for (const auto& send : m_sends) {
            if (TwoDevices::other(send->from) != side)
                continue;
            // One arrival over all the clients of the side: a daemon killed after its client took
            // a message knows it when started again, and gives no later client the copy its
            // sender offers again.
            std::string receivers;
            std::size_t arrivals = 0;
            for (const Delivery& delivery : m_sides[side].deliveries) {
                if (delivery.identifier != send->identifier)
                    continue;
                ++arrivals;
                receivers += " " + std::to_string(delivery.client);
            }
            if (arrivals > 1)
                found += send->identifier + " reached the " + TwoDevices::kNames[side] + "'s clients " +
                         std::to_string(arrivals) + " times (clients" + receivers + ")\n";
        }
    }
    return found;
}

std::string ScenarioClients::stop() {
    for (auto& state : m_sides)
        if (state.client)
            state.client->disconnect();
    return m_devices.stop();
}

}  // namespace svx::testing
