// The control channel to one paired device: control messages over one TCP connection through the
// device's virtual interface, each framed with a 2-byte big-endian length and protected under a
// mode chosen per message from the channel's pairing state. It reassembles frames from the stream,
// keeps a normal and a priority send queue, and hands every received message and every failure to
// its owner through one receive handler, on the transport thread. It knows nothing of message
// types, apart from building and reading the OTR negotiation message it carries for the OTR
// controller.
//
// Message contents can carry key material: they are never logged, only their type and size.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include "platform/aggregate_fields.h"
#include "platform/message_hash_store.h"
#include "platform/obrelle.h"
#include "platform/transport_thread.h"
#include "platform/value.h"

namespace svx {

class SVXOTRController;

// Result codes of protection (0 is success; any other value is the encryption controller's).
inline constexpr std::int32_t kSVXUTunControlChannelVerificationFailed = 200;
inline constexpr std::int32_t kSVXUTunControlChannelProtectionFailed = 201;
inline constexpr std::int32_t kSVXUTunControlChannelInvalidItemReference = 250;
// The security library's invalid-item-reference error.
inline constexpr std::int64_t kSVXSecurityErrorInvalidItemReference = -25304;

class SVXUTunControlChannel : public std::enable_shared_from_this<SVXUTunControlChannel> {
  public:
    using Data = platform::Value::Data;
    // A received message (none for a failure), the reset flag (the owner resets the device's
    // connections and clears the channel) and the decryption-failure flag (the owner tries another
    // peer). Always on the transport thread.
    using ReceiveHandler =
        std::function<void(const std::optional<Data>& message, bool reset, bool decryptionFailure)>;

    // The identities that protect the channel to the default paired device.
    struct DefaultPairedDeviceOptions {
        platform::obrelle::FullIdentityRef localIdentity;
        platform::obrelle::PublicIdentityRef remoteIdentity;
    };

    // The protection modes, first matching row wins.
    enum class ProtectionMode {
        Disabled,
        DefaultPairedPK,
        DefaultPairedNone,
        CloudPairedPK,
        CloudPairedNone
    };
    static const char* protectionModeName(ProtectionMode mode);

    struct Collaborators {
        std::shared_ptr<platform::TransportThread> transportThread;
        // Runs work on the main queue.
        std::function<void(std::function<void()>)> performOnMain;
        // The encryption controller's synchronous protection of the paired device (no token,
        // priority 300): the type may be changed by the callee.
        std::function<std::optional<Data>(const Data& message, std::int64_t* encryptionType,
                                          const std::string& deviceID, std::int32_t* error)>
            encryptMessageData;
        std::function<std::optional<Data>(const Data& payload, std::int64_t encryptionType,
                                          const std::string& deviceID, std::int32_t* error)>
            decryptMessageData;
        // Asks the accounts to fetch their dependent registrations, which bring fresh keys.
        std::function<void()> issueGetDependentRequest;
        // The key manager's newest full identity of a data-protection class, or none.
        std::function<platform::obrelle::FullIdentityRef(std::int64_t dataProtectionClass)>
            latestIdentityForDataProtectionClass;
        // The store of protected payloads already received.
        std::function<platform::SVXMessageHashStore&()> messageHashStore;
        // The message-protection library; an empty operation is one the library lacks.
        std::shared_ptr<const platform::obrelle::Library> obrelle;
        std::function<SVXOTRController&()> otrController;
    };
    static constexpr auto kCollaboratorHooks = std::tuple{
        SVX_NAMED_FIELD(Collaborators, transportThread),
        SVX_NAMED_FIELD(Collaborators, performOnMain),
        SVX_NAMED_FIELD(Collaborators, encryptMessageData),
        SVX_NAMED_FIELD(Collaborators, decryptMessageData),
        SVX_NAMED_FIELD(Collaborators, issueGetDependentRequest),
        SVX_NAMED_FIELD(Collaborators, latestIdentityForDataProtectionClass),
        SVX_NAMED_FIELD(Collaborators, messageHashStore),
        SVX_NAMED_FIELD(Collaborators, obrelle),
        SVX_NAMED_FIELD(Collaborators, otrController),
    };
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        platform::visitNamedFields(collaborators, kCollaboratorHooks, visit);
    }
    // The process's: the shared encryption controller, hash store and OTR controller, the linked
    // library, the main queue, and the two neighbours the program installs below.
    static Collaborators sharedCollaborators(std::shared_ptr<platform::TransportThread> transportThread);
    // The accounts and the key manager live in libraries above this one: the program installs them.
    // Until then no dependent request is made and there is no own identity (no replay check can be
    // made, so default-paired frames are refused).
    static void setSharedNeighbours(
        std::function<void()> issueGetDependentRequest,
        std::function<platform::obrelle::FullIdentityRef(std::int64_t)> latestIdentityForDataProtectionClass);
    static bool hasSharedNeighbours();

    // `deviceUniqueID` none for a peer not known yet; the channel is the default paired device's
    // when it equals SVXDeviceDefaultPairedDeviceUniqueID.
    static std::shared_ptr<SVXUTunControlChannel> initWithDeviceUniqueID(
        std::optional<std::string> deviceUniqueID, std::string hzquuid, ReceiveHandler receiveHandler,
        Collaborators collaborators);
    ~SVXUTunControlChannel();
    SVXUTunControlChannel(const SVXUTunControlChannel&) = delete;
    SVXUTunControlChannel& operator=(const SVXUTunControlChannel&) = delete;

    // All below on the transport thread.

    // Adopts a connected (or connecting) stream socket, which the channel closes when done; the
    // first message goes out before anything queued. -1 is only logged.
    void useSocket(int sd, const std::optional<Data>& firstMessage);
    // Queue a copy and try to send; none is ignored.
    void sendMessage(const std::optional<Data>& message);
    void sendPriorityMessage(const std::optional<Data>& message);
    // Empties the receive and send buffers and the normal queue (not the priority queue).
    void clearChannel();
    // Replaces both identities; none clears them.
    void setDefaultPairedDeviceOptions(const std::optional<DefaultPairedDeviceOptions>& options);
    // With both identities: protection starts, and a channel with a socket lets go of it and
    // reports (none, no reset, no decryption failure) so that the owner opens a new one.
    void encryptControlChannelForDefaultPairedDevice();
    bool isDefaultPairedDeviceStartingToEncrypt() const;
    // The owner's failure test: closes the socket and reports a decryption failure with reset.
    void simulateDecryptionFailure();
    // Closes the socket and drops the receive handler: nothing is reported afterwards.
    void invalidate();

    // --- OTR negotiation (type 10) ---
    // Queues the message on the normal queue; nothing for a token or data that cannot be written.
    void sendOTRNegotiationMessage(const std::optional<std::string>& token, std::uint32_t negotiationCount,
                                   const std::optional<Data>& negotiationData);
    // Hands an accepted message to the OTR controller as the default paired device's; false when
    // the message is rejected.
    bool processOTRNegotiationMessage(const std::optional<Data>& message);
    void suspendOTRNegotiation(const std::string& token);
    void resumeOTRNegotiation();

    std::string description() const;
    ProtectionMode currentProtectionMode() const;

    const std::optional<std::string>& deviceUniqueID() const { return m_deviceUniqueID; }
    void setDeviceUniqueID(std::optional<std::string> deviceUniqueID) {
        m_deviceUniqueID = std::move(deviceUniqueID);
    }
    const std::string& hzquuid() const { return m_hzquuid; }
    int sd() const { return m_sd; }
    bool isDefaultPairedDevice() const { return m_isDefaultPairedDevice; }
    bool disableEncryption() const { return m_disableEncryption; }
    void setDisableEncryption(bool disable) { m_disableEncryption = disable; }
    bool isDefaultPairedDeviceEncrypting() const { return m_isDefaultPairedDeviceEncrypting; }
    // Once set it stays set: clearing is ignored.
    void setIsDefaultPairedDeviceEncrypting(bool encrypting) {
        m_isDefaultPairedDeviceEncrypting |= encrypting;
    }
    bool isDefaultPairedDevicePairedLocally() const { return m_isDefaultPairedDevicePairedLocally; }
    void setIsDefaultPairedDevicePairedLocally(bool paired) { m_isDefaultPairedDevicePairedLocally = paired; }
    bool isDefaultPairedDevicePairedRemotely() const { return m_isDefaultPairedDevicePairedRemotely; }
    void setIsDefaultPairedDevicePairedRemotely(bool paired) {
        m_isDefaultPairedDevicePairedRemotely = paired;
    }

  private:
    SVXUTunControlChannel(std::optional<std::string> deviceUniqueID, std::string hzquuid,
                          ReceiveHandler receiveHandler, Collaborators collaborators);

    void closeSocket();
    void readHandler();
    void writeHandler();
    void checkSendNewMessage();
    // Whether the first readiness found the connect failed (then reported).
    bool connectFailed(const char* direction);
    // Reports a read or write failure after the socket was closed.
    void reportDisconnect();
    void report(const std::optional<Data>& message, bool reset, bool decryptionFailure);
    // A protection failure reaches the owner later, through the main queue, after the socket was
    // taken off the transport thread.
    void reportLater(bool decryptionFailure);
    void suspendWrites();
    void processFrame(const Data& payload);

    std::optional<Data> protect(const Data& message, ProtectionMode mode, std::int32_t& code);
    std::optional<Data> unprotect(const Data& payload, ProtectionMode mode, std::int32_t& code);
    std::optional<Data> protectMessage(const Data& message, std::int32_t& code);
    std::optional<Data> exposeMessage(const Data& payload, std::int32_t& code);

    std::optional<std::string> m_deviceUniqueID;
    const std::string m_hzquuid;
    int m_sd = -1;
    ReceiveHandler m_receiveHandler;
    bool m_receiveHandlerBeingCalled = false;
    Data m_pendingDataReceive;
    Data m_pendingDataSend;
    std::deque<Data> m_outgoingMessages;
    std::deque<Data> m_outgoingPriorityMessages;
    bool m_sendingPriorityMessage = false;
    bool m_sendSuspended = false;
    bool m_newSocket = false;
    const bool m_isDefaultPairedDevice;
    bool m_isDefaultPairedDeviceEncrypting = false;
    bool m_isDefaultPairedDevicePairedLocally = false;
    bool m_isDefaultPairedDevicePairedRemotely = false;
    platform::obrelle::FullIdentityRef m_localIdentity;
    platform::obrelle::PublicIdentityRef m_remoteIdentity;
    bool m_disableEncryption = false;
    const Collaborators m_collaborators;
};
static_assert(std::tuple_size_v<decltype(SVXUTunControlChannel::kCollaboratorHooks)> ==
              platform::aggregateFieldCount<SVXUTunControlChannel::Collaborators>);

}  // namespace svx
