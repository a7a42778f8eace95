// The clients of the local test service on both devices of the scenarios, as one program of each
// device would use them: each sends messages and files to the paired device, acknowledges what
// reaches it, and connects again when its daemon was killed and started again. It keeps what
// every client of a side received, across those restarts, to tell a lost or doubled delivery.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "local_service_client.h"
#include "platform/value.h"
#include "two_devices.h"

namespace svx::testing {

class ScenarioClients {
  public:
    using Side = TwoDevices::Side;
    static constexpr double kTimeout = 60;

    // One send of a client: a data message whose payload is its identifier, or a file.
    struct Send {
        Side from;
        std::string identifier;
        bool file = false;
        std::string digest;             // of the file's content (SHA-256, hex)
        std::size_t piecesBefore = 0;   // pieces the receiving daemon had logged before it
        platform::Value::Dict content;  // what the send parameters carry besides the addressing
        std::string fileContent;
        // Clients the receiving side had had when the sender heard the send completed (none
        // before); a delivery to a later client is a second delivery.
        std::optional<std::size_t> receiversAtCompletion;
        // The daemon told its client it stored the send and answers for it from then on, also
        // after a kill.
        bool persisted = false;
        // The sender was killed after it stored the send and before its client heard it
        // completed: the kill may have come between the deletion of the stored copy and that
        // news, which then never comes.
        bool newsMayBeLost = false;
    };

    // The clients of `service` on both devices.
    explicit ScenarioClients(TwoDevices& devices, std::string service = kLocalService)
        : m_devices(devices), m_service(std::move(service)) {}

    // Connects a client to each daemon: empty, or what failed.
    std::string connect();
    // Sends a data message from `side`'s client to the paired device.
    Send& sendMessage(Side side, const std::string& identifier);
    // Writes `size` bytes made from `seed` and sends them as a file from `side`'s client.
    Send& sendFile(Side side, const std::string& identifier, std::size_t size, std::uint32_t seed);
    // Waits until the receiving side's current client has `send` (and acknowledges it when
    // `acknowledge`).
    bool waitForArrival(Send& send, bool acknowledge, double seconds = kTimeout);
    // Waits until the daemon receiving the file `send` has logged `pieces` pieces of it that are
    // not the last.
    bool waitForPiece(const Send& send, std::size_t pieces = 1, double seconds = kTimeout);
    // Waits until the sender's current client heard `send` completed with code 0.
    bool waitForCompletion(Send& send, double seconds = kTimeout);
    // Kills `side`'s daemon, starts it again on its files and connects a new client to it, which
    // sends again what its daemon had not told it stored (a daemon killed before it took a send
    // has nothing to tell about it): empty, or what failed.
    std::string restart(Side side);
    // Acknowledges what reached the receiving side until `send` completed at its sender (or, when
    // its news may be lost, until the receiving side has it and the sender's store holds it no
    // more): empty, or what was missing (a lost message, a damaged file) when it did not within
    // `seconds`.
    std::string settle(Send& send, double seconds = kTimeout);
    // Every send that reached the clients of one side more than once, whichever client and
    // whichever daemon kill came between: empty when none.
    std::string duplicates();
    // Disconnects the clients and stops both daemons: empty, or what failed.
    std::string stop();

  private:
    struct Delivery {
        std::string identifier;
        std::size_t client;  // which client of the side, in order of connection
        platform::Value context;
        std::string digest;  // of a file's content as it arrived
        bool acknowledged = false;
    };
    struct SideState {
        std::unique_ptr<ServiceClient> client;
        std::size_t clients = 0;           // connected so far
        std::size_t callbacksSeen = 0;     // of the current client's callbacks, taken into deliveries
        std::vector<Delivery> deliveries;  // of every client of the side
    };

    std::string connect(Side side);
    // Takes the new callbacks of `side`'s current client into its deliveries.
    void collect(Side side);
    // Acknowledges the deliveries of `identifier` (every one, when empty) to the current client of
    // `side` not acknowledged yet.
    void acknowledge(Side side, const std::string& identifier = {});
    bool completed(Send& send);
    // Whether the sender's current client heard that its daemon stored `send`.
    bool takenOver(const Send& send);
    // Whether a store of the sender holds `send` (or could not be read).
    bool storedAtSender(const Send& send);
    bool reached(Side side, const Send& send) const;
    Send& remember(Send send);
    void transmit(const Send& send);

    TwoDevices& m_devices;
    std::string m_service;
    SideState m_sides[2];
    std::vector<std::unique_ptr<Send>> m_sends;
};

}  // namespace svx::testing
