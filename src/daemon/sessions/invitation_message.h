// What the messages of a call invitation share: the push-carried messages between the caller's
// and the callee's devices (initiate, accept, reject, cancel, generic message and the three relay
// signals), each sent to the invitation server under its command number (1 to 8).
//
// Body form (the push payload is the body plus "c" and "v", message_delivery_push.h). The server
// turns each message into pushes for the other devices, so the body holds, under the one-letter
// keys of the invitation push, the values as the other device's push carries them: "s" session
// token, "x" client info, "P" the sender's push token; an initiate's or accept's own NAT type "N",
// blob "B" and NAT address "A"; "y" a reject's, cancel's, relay cancel's reason or a generic
// message's type; a relay update's "t", "k", "q", "r", own relay blob "L" and relay NAT address
// "U", port "V"; a relay cancel's "t", "k", "q", "r" and the relay addresses seen from the other
// end (its own as "H"/"O", the peer's as "h"/"o"). The server copies every one-letter key and sets
// "i", "I" and "W" itself. Keys of more than one letter are for the server alone and are not
// forwarded: "peers" (initiate: {"raw-id"} entries; cancel, generic message: {"id", "push-token"}
// pairs), "peer-id" and "peer-push-token" (the one device an accept, reject or relay signal is
// for), "self-uri", "cert" (the ID certificate, never its private key), an initiate's "region",
// and the NAT and relay data of the sender's view that the other device's push has no key for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/svx_message.h"
#include "platform/value.h"

namespace svx {

// The invitation server's commands, the same numbers as the pushes it makes of them.
inline constexpr std::int64_t kSVXInvitationInitiateCommand = 1;
inline constexpr std::int64_t kSVXInvitationAcceptCommand = 2;
inline constexpr std::int64_t kSVXInvitationRejectCommand = 3;
inline constexpr std::int64_t kSVXInvitationCancelCommand = 4;
inline constexpr std::int64_t kSVXInvitationRelayInitiateCommand = 5;
inline constexpr std::int64_t kSVXInvitationRelayUpdateCommand = 6;
inline constexpr std::int64_t kSVXInvitationRelayCancelCommand = 7;
inline constexpr std::int64_t kSVXInvitationSendMessageCommand = 8;

// The routing keys the server reads (above).
inline constexpr const char* kSVXInvitationMessagePeersKey = "peers";
inline constexpr const char* kSVXInvitationMessagePeerIDKey = "peer-id";
inline constexpr const char* kSVXInvitationMessagePeerPushTokenKey = "peer-push-token";
inline constexpr const char* kSVXInvitationMessageSelfURIKey = "self-uri";

class SVXInvitationMessage : public platform::SVXMessage {
  public:
    // The server's identifier of the conference; a conference ID is its hex text.
    std::optional<platform::Value::Data> sessionToken() const { return m_sessionToken.get(); }
    void setSessionToken(std::optional<platform::Value::Data> v) { m_sessionToken.set(std::move(v)); }
    // Whom the message is addressed to: {"id", "push-token"} pairs.
    std::optional<platform::Value::Array> peers() const { return m_peers.get(); }
    void setPeers(std::optional<platform::Value::Array> v) { m_peers.set(std::move(v)); }
    std::optional<platform::Value::Dict> clientInfo() const { return m_clientInfo.get(); }
    void setClientInfo(std::optional<platform::Value::Dict> v) { m_clientInfo.set(std::move(v)); }

    // --- the server's answer (read from its reply; delivery results read these) ---
    // The devices an initiate reached, each {"id", "push-token", "status", ...}.
    std::optional<platform::Value::Array> canonicalizedPeers() const { return m_canonicalizedPeers.get(); }
    void setCanonicalizedPeers(std::optional<platform::Value::Array> v) {
        m_canonicalizedPeers.set(std::move(v));
    }
    // The peer an accept or a relay signal is for.
    std::optional<std::string> peerID() const { return m_peerID.get(); }
    void setPeerID(std::optional<std::string> v) { m_peerID.set(std::move(v)); }
    // Why a reject or a cancel was sent.
    std::optional<std::int64_t> reason() const { return m_reason.get(); }
    void setReason(std::optional<std::int64_t> v) { m_reason.set(v); }
    // The relay allocation that came back with a relay initiate or an accept (and that a relay
    // update or cancel carries).
    std::optional<std::int64_t> relayType() const { return m_relayType.get(); }
    void setRelayType(std::optional<std::int64_t> v) { m_relayType.set(v); }
    std::optional<platform::Value::Data> relayConnectionId() const { return m_relayConnectionId.get(); }
    void setRelayConnectionId(std::optional<platform::Value::Data> v) {
        m_relayConnectionId.set(std::move(v));
    }
    std::optional<platform::Value::Data> relayTransactionIdAlloc() const {
        return m_relayTransactionIdAlloc.get();
    }
    void setRelayTransactionIdAlloc(std::optional<platform::Value::Data> v) {
        m_relayTransactionIdAlloc.set(std::move(v));
    }
    std::optional<platform::Value::Data> relayTokenAllocReq() const { return m_relayTokenAllocReq.get(); }
    void setRelayTokenAllocReq(std::optional<platform::Value::Data> v) {
        m_relayTokenAllocReq.set(std::move(v));
    }
    std::optional<platform::Value::Data> peerRelayIP() const { return m_peerRelayIP.get(); }
    void setPeerRelayIP(std::optional<platform::Value::Data> v) { m_peerRelayIP.set(std::move(v)); }
    std::optional<std::int64_t> peerRelayPort() const { return m_peerRelayPort.get(); }
    void setPeerRelayPort(std::optional<std::int64_t> v) { m_peerRelayPort.set(v); }
    std::optional<platform::Value::Data> selfRelayIP() const { return m_selfRelayIP.get(); }
    void setSelfRelayIP(std::optional<platform::Value::Data> v) { m_selfRelayIP.set(std::move(v)); }
    std::optional<std::int64_t> selfRelayPort() const { return m_selfRelayPort.get(); }
    void setSelfRelayPort(std::optional<std::int64_t> v) { m_selfRelayPort.set(v); }

    // The push tokens of this device and of the peer the message is for.
    std::optional<platform::Value::Data> selfPushToken() const { return m_selfPushToken.get(); }
    void setSelfPushToken(std::optional<platform::Value::Data> v) { m_selfPushToken.set(std::move(v)); }
    std::optional<platform::Value::Data> peerPushToken() const { return m_peerPushToken.get(); }
    void setPeerPushToken(std::optional<platform::Value::Data> v) { m_peerPushToken.set(std::move(v)); }

    // Reads the answer fields from the server's reply under their own names; a value of another
    // kind leaves its field as it was.
    void handleResponseDictionary(const platform::Value::Dict& response) override;

  protected:
    // `command` is one of the eight above; it gives the class its row (command, a reply wanted).
    explicit SVXInvitationMessage(std::int64_t command);
    SVXInvitationMessage(const SVXInvitationMessage&) = default;

    // The keys every class starts its body with: "s", "x", "P", "self-uri" and "cert".
    platform::Value::Dict commonBody() const;
    // A signal to a list of peers with a reason (a cancel, a generic message): the common keys,
    // "y" and "peers".
    platform::Value::Dict peersBody(const std::optional<std::int64_t>& reason) const {
        platform::Value::Dict body = commonBody();
        put(body, "y", reason);
        put(body, kSVXInvitationMessagePeersKey, peers());
        return body;
    }
    // The one device the message is for, under "peer-id" and "peer-push-token".
    static void putPeer(platform::Value::Dict& body, const std::optional<std::string>& peerID,
                        const std::optional<platform::Value::Data>& peerPushToken);
    template <class T>
    static void put(platform::Value::Dict& body, const char* key, const std::optional<T>& value) {
        if (value)
            body[key] = platform::Value(*value);
    }
    // The base's peer fields (a relay signal's addressee).
    void putBasePeer(platform::Value::Dict& body) const { putPeer(body, peerID(), peerPushToken()); }

  private:
    platform::Property<std::optional<platform::Value::Data>> m_sessionToken;
    platform::Property<std::optional<platform::Value::Array>> m_peers;
    platform::Property<std::optional<platform::Value::Dict>> m_clientInfo;
    platform::Property<std::optional<platform::Value::Array>> m_canonicalizedPeers;
    platform::Property<std::optional<std::string>> m_peerID;
    platform::Property<std::optional<std::int64_t>> m_reason;
    platform::Property<std::optional<std::int64_t>> m_relayType;
    platform::Property<std::optional<platform::Value::Data>> m_relayConnectionId;
    platform::Property<std::optional<platform::Value::Data>> m_relayTransactionIdAlloc;
    platform::Property<std::optional<platform::Value::Data>> m_relayTokenAllocReq;
    platform::Property<std::optional<platform::Value::Data>> m_peerRelayIP;
    platform::Property<std::optional<std::int64_t>> m_peerRelayPort;
    platform::Property<std::optional<platform::Value::Data>> m_selfRelayIP;
    platform::Property<std::optional<std::int64_t>> m_selfRelayPort;
    platform::Property<std::optional<platform::Value::Data>> m_selfPushToken;
    platform::Property<std::optional<platform::Value::Data>> m_peerPushToken;
};

}  // namespace svx
