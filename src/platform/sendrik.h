// The media-conferencing engine: calls between two devices, each set up from the connection data
// the two sides exchange, carrying the session's datagrams. Linux has no such engine: the daemon's
// answer is that of a device without one (every call fails with a clear error); tests install a
// scripted engine in its place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx::platform {

// Keys of the engine's invite dictionaries and did-start reports.
inline constexpr const char* SendrikInviteDataConnectionBlob = "SendrikInviteDataConnectionBlob";
inline constexpr const char* SendrikInviteDataSKEBlob = "SendrikInviteDataSKEBlob";
inline constexpr const char* LvqDidStartParameter_Error = "LvqDidStartParameter_Error";
inline constexpr const char* LvqDidStartParameter_CallID = "LvqDidStartParameter_CallID";
inline constexpr const char* LvqDidStartParameter_ConnType = "LvqDidStartParameter_ConnType";
inline constexpr const char* LvqDidStartParameter_localUseCell = "LvqDidStartParameter_localUseCell";
inline constexpr const char* LvqDidStartParameter_remoteUseCell = "LvqDidStartParameter_remoteUseCell";

// The error domain of the engine's failures.
inline constexpr const char* kSendrikErrorDomain = "SendrikErrorDomain";
inline constexpr std::int64_t kSendrikErrorUnavailable = 1;

// What a call may use.
struct VCCapabilities {
    bool keyExchangeEnabled = false;
    bool audioEnabled = false;
    bool videoEnabled = false;
    bool dtlsEnabled = false;
};

class Sendrik;

// The engine's reports, from its own threads.
class SendrikDelegate {
  public:
    virtual ~SendrikDelegate() = default;
    // `userInfo` holds the LvqDidStartParameter_ entries: integers, and the error (when there is
    // one) in its dictionary form (Error::toValue).
    virtual void conferenceDidStartSession(Sendrik& conference, bool didStart,
                                           const Value::Dict& userInfo) = 0;
    virtual void conferenceDidStopWithCallID(Sendrik& conference, std::int32_t callID,
                                             const std::optional<Error>& error) = 0;
    virtual void conferenceDidReceiveData(Sendrik& conference, const Value::Data& data,
                                          std::int32_t callID) = 0;
    // The engine's other reports (levels, stalls, pauses, relay requests, quality) change nothing
    // here and have no place in this interface.
};

class Sendrik {
  public:
    using InviteCompletion = std::function<void(const std::optional<Value::Dict>& inviteDictionary,
                                                const std::optional<Error>& error)>;

    virtual ~Sendrik() = default;

    // Held weakly by the engine.
    virtual void setDelegate(std::weak_ptr<SendrikDelegate> delegate) = 0;
    // A new call's ID.
    virtual std::int32_t initializeNewCall() = 0;
    virtual void setPeerCN(const std::string& peerCN, std::int32_t callID) = 0;
    // This side's invite dictionary for the call, given the peer's (none on the inviting side);
    // the completion runs on `queue`.
    virtual void inviteDictionaryForCallID(std::int32_t callID,
                                           const std::optional<Value::Dict>& remoteInviteDictionary,
                                           double nonCellularCandidateTimeout, InviteCompletion completion,
                                           Queue& queue) = 0;
    virtual void setPeerProtocolVersion(std::uint32_t version, std::int32_t callID) = 0;
    // False with `error` set when the start is refused at once.
    virtual bool startConnectionWithCallID(std::int32_t callID, const std::optional<Value::Dict>& inviteData,
                                           bool isCaller, const std::optional<Value::Dict>& relayResponseDict,
                                           bool didOriginateRelayRequest, const VCCapabilities& capabilities,
                                           std::optional<Error>& error) = 0;
    virtual void stopCallID(std::int32_t callID) = 0;
    virtual bool sendData(const Value::Data& data, std::int32_t callID, bool encrypted) = 0;
    virtual std::uint32_t natType() const = 0;

    // What makes an engine: none when the engine class could not be found.
    using EngineClass = std::function<std::shared_ptr<Sendrik>()>;
    // The platform's: on Linux an engine that fails every call with kSendrikErrorUnavailable.
    static EngineClass engineClass();
    // Replaces what engineClass() gives; none restores the platform's.
    static void setEngineClassForTesting(std::optional<EngineClass> engineClass);

    // The error of an engine that is not there.
    static Error unavailableError();
};

}  // namespace svx::platform
