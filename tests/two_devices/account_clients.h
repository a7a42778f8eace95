// Clients of the user's account service on both devices of the scenarios, as a messaging program
// of each device would use them: each sends messages to the other device's address (its push
// token with the user's URI), which go over the local link or, when it is down, through the
// push broker, takes the messages that reach it and hears how its own sends went. A side's
// client may be replaced by a new one (its daemon was killed and started again); what every
// client of a side heard is kept, to tell a lost or doubled delivery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "granted_client.h"
#include "platform/value.h"
#include "two_devices.h"

namespace svx::testing {

class AccountClients {
  public:
    using Side = TwoDevices::Side;
    // The news of a send that the daemon stored it and answers for it from then on.
    static constexpr std::int64_t kResponsePersisted = 11;

    // One message that reached a client of a side.
    struct Arrival {
        std::string body;
        std::size_t client = 0;  // which client of the side, in order of connection (from 1)
        std::string from;        // "device:..." over the link, "token:..." through the broker
        platform::Value context;
        bool acknowledged = false;
    };
    // One piece of news a client of a side heard of its own send.
    struct Response {
        std::string identifier;
        std::size_t client = 0;
        std::int64_t code = 0;
        bool lastCall = false;
    };

    explicit AccountClients(TwoDevices& devices) : m_devices(devices) {}
    // Disconnects the clients.
    ~AccountClients();
    AccountClients(const AccountClients&) = delete;
    AccountClients& operator=(const AccountClients&) = delete;

    // Connects a new client of `side` on the account's service that takes its messages and the
    // news of its sends, in place of the one it had: empty, or what failed.
    std::string connect(Side side);
    // `from`'s client sends a message with `body` to the other device's address under
    // `identifier` (a new one when empty): the identifier.
    std::string send(Side from, const std::string& body, std::string identifier = {});
    // Who each message with `body` that a client of `side` heard came from: "device:..." over the
    // link, "token:..." through the broker.
    std::vector<std::string> heardFrom(Side side, const std::string& body);
    // Every message with `body` that reached a client of `side`, in order of arrival.
    std::vector<Arrival> arrivals(Side side, const std::string& body);
    // Every piece of news a client of `from` heard of its send `identifier`, in order.
    std::vector<Response> responses(Side from, const std::string& identifier);
    // Every callback `side`'s clients heard, for a failure message.
    std::string callbacksOf(Side side);
    // Waits until `side`'s current client heard a message with `body`; false after `seconds`.
    bool waitHeard(Side side, const std::string& body, double seconds);
    // Waits until `from`'s current client heard its send `identifier` end with `code` (or, with
    // `lastCall` false, heard that code at all); false after `seconds`.
    bool waitForResponse(Side from, const std::string& identifier, std::int64_t code, bool lastCall,
                         double seconds);
    // The current client of `side` acknowledges every message that reached it and that it had not
    // acknowledged, as a program that has taken them does.
    void acknowledge(Side side);

  private:
    struct SideState {
        std::unique_ptr<GrantedClient> client;
        std::string accountID;          // of the user's account on the side
        std::size_t clients = 0;        // connected so far
        std::size_t callbacksSeen = 0;  // of the current client's callbacks, taken in below
        std::vector<Arrival> arrivals;
        std::vector<Response> responses;
        std::string earlierCallbacks;  // of the clients before the current one, as text
    };
    // Takes the new callbacks of `side`'s current client into its records.
    void collect(Side side);

    TwoDevices& m_devices;
    SideState m_sides[2];
};

}  // namespace svx::testing
