// A client of one of the namespaced daemons that listens on the local test service, for the
// process tests that carry its messages between the two.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/entitlements.h"
#include "granted_client.h"
#include "namespaced_daemons.h"
#include "platform/value.h"

namespace svx::testing {

inline constexpr const char* kLocalService = "com.orvale.private.zelkin.accountssync";
// A local test service of the same kind whose receivers drop what they already took: for tests
// that tell a second delivery from a copy the service lets through by design.
inline constexpr const char* kNoDuplicatesLocalService = "com.orvale.private.zelkin.yarnel";

// Connected through a daemon's root, as a client of the local service (or of `service`).
struct ServiceClient {
    ServiceClient() = default;
    explicit ServiceClient(std::string service) : service(std::move(service)) {}

    // Asks for the grant and listens for the service's `commands` with `capabilities`: by default
    // its data messages and the news of its own sends.
    bool connect(const std::filesystem::path& root, std::vector<std::int64_t> commands = {242},
                 std::uint32_t capabilities = kSVXListenerCapConsumesLaunchOnDemandIncomingData |
                                              kSVXListenerCapConsumesLaunchOnDemandOutgoingMessageUpdates);
    void call(const char* selector, std::vector<platform::Value> arguments);
    void disconnect();
    // The arguments of every callback `selector` so far.
    std::vector<std::vector<platform::Value>> callbacks(const std::string& selector);

    std::string service = kLocalService;
    GrantedClient granted;
    std::string accountID;
};

// Grants this program, in each daemon's root, the pairing requests (for the harness) and messaging
// on the local service, with `more` entitlements added (or replacing those).
void grantMessaging(NamespacedDaemons& daemons, const platform::Value::Dict& more = {});
// Grants that, marks both devices as ones that hand messages over (they keep the service's class C
// messages), starts both daemons and brings their paired link up: empty, or what failed.
std::string startWithLocalService(NamespacedDaemons& daemons);
// Disconnects `clients`, ends the link's clients and stops both daemons: empty, or what failed.
std::string stopWithClients(NamespacedDaemons& daemons, const std::vector<ServiceClient*>& clients);

// The arguments of the first callback `selector` that `match` takes, waiting for it at most
// `seconds`; none when it did not come.
std::optional<std::vector<platform::Value>> waitFor(
    GrantedClient& granted, const std::string& selector,
    const std::function<bool(const std::vector<platform::Value>&)>& match, double seconds);

// A client's data message `payload` to the paired device, under `identifier`, at default priority.
void sendToPairedDevice(ServiceClient& sender, const std::string& identifier,
                        const platform::Value::Data& payload);
// The last news of `sender`'s send `identifier`, waiting for it at most `seconds`.
std::optional<std::vector<platform::Value>> sendCompletion(ServiceClient& sender,
                                                           const std::string& identifier, double seconds);
// The data message `payload` as it reached `client`, waiting for it at most `seconds`.
std::optional<std::vector<platform::Value>> receivedData(ServiceClient& client,
                                                         const platform::Value::Data& payload,
                                                         double seconds);
// How many times `payload` reached `client` so far.
std::size_t timesReceived(ServiceClient& client, const platform::Value::Data& payload);
// `receiver` acknowledges the data message (or the file's message) that reached it with `arrived`
// (its callback's arguments), as a client that has taken it does.
void acknowledgeData(ServiceClient& receiver, const std::vector<platform::Value>& arrived);

}  // namespace svx::testing
