// A client of one of the namespaced daemons that takes part in tunnel sessions, for the process
// tests that set a session up between the two: it invites, hears invitations, accepts, ends and
// takes the session's device socket handed to it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "granted_client.h"
#include "namespaced_daemons.h"
#include "platform/qlm_invocation.h"
#include "platform/value.h"

namespace svx::testing {

// Connected through a daemon's root under a listener ID of its own, listening on the tunnel
// service's sessions.
struct SessionClient {
    // Asks for the grant and listens on the service: false when either failed.
    bool connect(const std::filesystem::path& root, const std::string& listenerID);
    void call(const char* selector, std::vector<platform::Value> arguments);
    // Sets a tunnel session `sessionID` up for the paired device and sends its invitation.
    void invite(const std::string& sessionID);
    // Whether the invitation of `sessionID` reached this client within `seconds`.
    bool heardInvitation(const std::string& sessionID, double seconds = NamespacedDaemons::kTimeout);
    // Whether this client heard the callback `selector` of `sessionID` (its first argument) within
    // `seconds`.
    bool heard(const std::string& selector, const std::string& sessionID,
               double seconds = NamespacedDaemons::kTimeout);
    // The device socket of `sessionID` handed to this client, waiting for it; null when none came.
    std::shared_ptr<const platform::qlm::UniqueFd> deviceSocket(const std::string& sessionID,
                                                                double seconds = NamespacedDaemons::kTimeout);
    ~SessionClient();

    GrantedClient granted;
    std::string listenerID;
    std::string accountID;
};

// Grants this program, in the daemon root `root`, both session entitlements on the tunnel service
// (and the pairing requests, for the harness).
void grantSessions(const std::filesystem::path& root);

}  // namespace svx::testing
