// For tests: the invitation server that invitation messages go to. The real one is outside this
// system; the stand-in knows a fixed set of devices and does what the sessions rely on: it answers
// each message and turns it into the pushes the other devices receive.
//
// A message arrives as the push payload its delivery made (invitation_message.h gives the form):
// "c" its command, the one-letter keys as the receiver's push carries them, and the longer routing
// keys that only the server reads. For each push the stand-in copies the one-letter keys (but the
// delivery's "v"), and names the receiver ("i": its URI), the sender ("I": its URI) and the sender's
// display ID ("W").
//
// Who gets what, and the reply the sender's delivery gets:
// - initiate: every device of each "peers" {"raw-id": URI} entry but the sender; the reply holds a
//   new "sessionToken" (or the one the message carried, for an ongoing conference) and
//   "canonicalizedPeers": {"id", "push-token", "canonical-id", "status" 0} per device reached and
//   {"id", "canonical-id", "status" 1} per URI that names no device. The push carries the token
//   under "s".
// - accept: the device named by "peer-id" and "peer-push-token". When a relay server is set, the
//   reply and the push carry an inline relay allocation on it: relay type 1, one connection ID, for
//   each end a transaction ID (12 bytes) and token (20 bytes) of its own, and the relay server as
//   both relay addresses (reply: "relayType", "relayConnectionId", "relayTransactionIdAlloc",
//   "relayTokenAllocReq", "selfRelayIP"/"Port", "peerRelayIP"/"Port"; push: "t", "k", "q", "r",
//   "h", "o", "H", "O"). The reply names the accepted device under "peerID".
// - reject, relay initiate, relay update, relay cancel: the device of "peer-id" and
//   "peer-push-token"; cancel and generic message: each {"id", "push-token"} of "peers". Reply:
//   an empty map, success.
// - a sender the stand-in does not know (by its push token, else by "self-uri"), or a payload
//   without a readable command: {"status": 5000} and no push.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"

namespace svx::testing {

class InvitationServerStandIn {
  public:
    struct Device {
        std::string uri;
        platform::Value::Data pushToken;
        std::string displayID;
    };
    struct Push {
        platform::Value::Data target;  // the receiving device's push token
        std::string topic;
        platform::Value::Dict payload;
    };
    struct Outcome {
        platform::Value::Dict reply;
        std::vector<Push> pushes;
    };

    void addDevice(Device device);
    // Where accepts get their inline relay allocation; without one they get none.
    void setRelayServer(platform::Value::Data address, std::uint16_t port);

    // One message, as its sender's delivery pushed it on `topic`.
    Outcome handleMessage(const std::string& topic, const platform::Value::Dict& payload,
                          const std::optional<platform::Value::Data>& senderPushToken);

    // Every message handled so far, in order (their payloads as they came), and what the stand-in
    // made of each, in the same order.
    std::vector<platform::Value::Dict> messages() const;
    std::vector<Outcome> outcomes() const;

  private:
    Outcome answer(const std::string& topic, const platform::Value::Dict& payload,
                   const std::optional<platform::Value::Data>& senderPushToken);
    const Device* deviceWithToken(const platform::Value::Data& token) const;
    const Device* senderOf(const platform::Value::Dict& payload,
                           const std::optional<platform::Value::Data>& senderPushToken) const;
    platform::Value::Data nextBytes(std::size_t size);

    mutable std::mutex m_mutex;
    std::vector<Device> m_devices;
    std::optional<platform::Value::Data> m_relayAddress;
    std::uint16_t m_relayPort = 0;
    std::uint32_t m_counter = 0;
    std::vector<platform::Value::Dict> m_messages;
    std::vector<Outcome> m_outcomes;
};

}  // namespace svx::testing
