// Clients of the user's account service on both devices of the scenarios, as a messaging program
// of each device would use them: each sends messages to the other device's address (its push
// token with the user's URI), which go over the local link or, when it is down, through the
// push broker, and takes the messages that reach it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "granted_client.h"
#include "two_devices.h"

namespace svx::testing {

class AccountClients {
  public:
    using Side = TwoDevices::Side;

    explicit AccountClients(TwoDevices& devices) : m_devices(devices) {}
    // Disconnects the clients.
    ~AccountClients();
    AccountClients(const AccountClients&) = delete;
    AccountClients& operator=(const AccountClients&) = delete;

    // Connects a client of `side` on the account's service that takes its messages: false when
    // it got no grant or could not listen.
    bool connect(Side side);
    // `from`'s client sends a message with `body` to the other device's address.
    void send(Side from, const std::string& body);
    // Who each message with `body` that `side`'s client heard came from: "device:..." over the
    // link, "token:..." through the broker.
    std::vector<std::string> heardFrom(Side side, const std::string& body);
    // Every callback `side`'s client heard, for a failure message.
    std::string callbacksOf(Side side);
    // Waits until `side`'s client heard a message with `body`; false after `seconds`.
    bool waitHeard(Side side, const std::string& body, double seconds);

  private:
    TwoDevices& m_devices;
    std::unique_ptr<GrantedClient> m_clients[2];
};

}  // namespace svx::testing
