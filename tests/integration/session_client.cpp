/*
 * Drives one side of a tunnel session from inside a test process. A successful connect() comes
 * first: it obtains the grant, keeps the account ID that invite() later puts into the session's
 * configuration, and registers for the service's callbacks. Requests to the daemon run as blocks
 * on granted.queue, while the waiting methods repeatedly search the callbacks the client has
 * recorded.
 */
#include "session_client.h"

#include <gtest/gtest.h>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/delivery/account_destinations.h"
#include "daemon/requests/session_request_handler.h"
#include "daemon/sessions/session.h"
#include "platform/roots.h"

namespace svx::testing {

using platform::Value;

namespace {

constexpr const char* kService = kSVXDSessionTunnelServiceIdentifier;
constexpr const char* kInvitationSelector =
    "sessionInvitationReceivedWithPayload:forTopic:sessionID:toIdentifier:fromID:transportType:";

// Looks through the whole recorded history, so a callback that arrived before the wait began
// counts too. The size check comes before the indexing: with index 2, a callback of two arguments
// is passed over.
bool hasCallback(const daemontest::TestClient& client, const std::string& selector, std::size_t index,
                 const std::string& sessionID) {
    for (const auto& callback : client.callbacks())
        if (callback.selector == selector && callback.arguments.size() > index &&
            callback.arguments[index] == Value(sessionID))
            return true;
    return false;
}

}  // namespace

bool SessionClient::connect(const std::filesystem::path& root, const std::string& listener) {
    const Value services(Value::Array{Value(kService)});
    granted.services = *services.asArray();
    granted.listenerID = listenerID = listener;
    // The override is in force for the grant request alone. It is put back before any result is
    // checked, so the early return below also leaves the previous roots in place.
    const auto previous = platform::Roots::exchangeOverrideForTesting({root, root / "run"});
    const bool ok = granted.requestGrant(NamespacedDaemons::kTimeout);
    platform::Roots::exchangeOverrideForTesting(previous);
    const Value::Array* accounts = granted.info["serviceInfo"][kService].asArray();
    // Exactly one account is required, since invite() has a single accountID to use: an empty list
    // or one of two fails the connection and leaves accountID as it was.
    if (!ok || !accounts || accounts->size() != 1 || !(*accounts)[0]["UniqueID"].asString())
        return false;
    accountID = *(*accounts)[0]["UniqueID"].asString();
    // It hears the service's invitations.
    bool listening = false;
    // The && skips the registration when setting the listener's services fails, so true means both
    // requests succeeded.
    granted.queue->sync([&] {
        listening = granted.client
                        ->call("setListenerServices:commands:capabilities:",
                               {services, Value(Value::Array{}),
                                Value(std::int64_t{kSVXListenerCapConsumesLaunchOnDemandSessionMessages})})
                        .ok() &&
                    granted.client->call("registerForNotificationsOnServices:", {services}).ok();
    });
    return listening;
}

// A failed request is recorded as a test failure naming the selector, but the caller carries on:
// invite() still sends its invitation after a failed setup.
void SessionClient::call(const char* selector, std::vector<Value> arguments) {
    granted.queue->sync(
        [&] { EXPECT_TRUE(granted.client->call(selector, std::move(arguments))) << selector; });
}

void SessionClient::invite(const std::string& sessionID) {
    // The setup precedes the invitation, which names the session by its ID alone. Both accountID
    // and listenerID are empty until connect() fills them.
    call("setupNewSessionWithConfiguration:",
         {Value(Value::Dict{{SVXSessionAccountIDKey, Value(accountID)},
                            {SVXSessionDestinationsKey, Value(Value::Array{Value(SVXDefaultPairedDevice)})},
                            {SVXSessionUniqueIDKey, Value(sessionID)},
                            {SVXSessionTransportTypeKey, Value(0)},
                            {SVXSessionClientID, Value(listenerID)}})});
    call("sendInvitation:withOptions:", {Value(sessionID), Value(Value::Dict{})});
}

bool SessionClient::heardInvitation(const std::string& sessionID, double seconds) {
    // Index 2 is the sessionID: part of the selector, after the payload (0) and the topic (1).
    return granted.waitUntil(
        [&](const daemontest::TestClient& c) { return hasCallback(c, kInvitationSelector, 2, sessionID); },
        seconds);
}

bool SessionClient::heard(const std::string& selector, const std::string& sessionID, double seconds) {
    return granted.waitUntil(
        [&](const daemontest::TestClient& c) { return hasCallback(c, selector, 0, sessionID); }, seconds);
}

std::shared_ptr<const platform::qlm::UniqueFd> SessionClient::deviceSocket(const std::string& sessionID,
                                                                           double seconds) {
    std::shared_ptr<const platform::qlm::UniqueFd> socket;
    granted.waitUntil(
        [&](const daemontest::TestClient& c) {
            // There is no break, so the last matching descriptor wins when several were recorded.
            for (const auto& callback : c.callbacks())
                if (callback.selector == platform::qlm::kObjectMessageSelector && callback.object &&
                    callback.arguments.size() == 2 &&
                    callback.arguments[1]["object-type"] == Value(kSVXDSessionObjectTypeDeviceSocket) &&
                    callback.arguments[1][kSVXObjectContextSessionIDKey] == Value(sessionID))
                    socket = callback.object;
            return socket != nullptr;
        },
        seconds);
    return socket;
}

SessionClient::~SessionClient() {
    // The client is released on the queue its calls run on, and sync finishes that before the
    // members are destroyed.
    granted.queue->sync([&] { granted.client.reset(); });
}

void grantSessions(const std::filesystem::path& root) {
    const Value services(Value::Array{Value(kService)});
    const auto previous = platform::Roots::exchangeOverrideForTesting({root, root / "run"});
    // The two session entitlements list the services they cover, while the other two are plain
    // booleans.
    daemontest::grantThisProgram({{kSVXLocalPairingAPIEntitlement, Value(true)},
                                  {kSVXEncryptionKeysEntitlement, Value(true)},
                                  {kSVXSessionEntitlement, services},
                                  {kSVXSessionPrivateEntitlement, services}});
    platform::Roots::exchangeOverrideForTesting(previous);
}

}  // namespace svx::testing
