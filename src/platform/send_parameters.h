// Everything one send carries: the message, who it is from and to, how it is protected and
// delivered, and the callbacks around it. The send path reads and writes these fields; a stored
// message turns back into them, and a proxied send carries them whole as a map.
//
// A value: `copy()` (or a plain copy) gives an independent set, callbacks included.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::platform {

struct SVXSendParameters {
    // Called once the message is about to leave; then with whether it was handed to a transport
    // and the error that kept it back.
    using WillSendBlock = std::function<void()>;
    using CompletionBlock = std::function<void(bool sent, const std::optional<Error>& error)>;

    // --- payload ---
    // A dictionary message (encoded as the payload unless it names a resource transfer).
    std::optional<Value::Dict> message;
    std::optional<Value::Array> bulkedPayload;  // maps
    std::optional<Value::Data> data;            // the raw payload
    std::optional<Value::Dict> protobuf;        // a protobuf message in map form
    std::optional<Value::Data> dataToEncrypt;
    bool encryptPayload = false;
    bool useDictAsTopLevel = false;
    bool compressPayload = false;  // compression wanted
    bool compressed = false;       // compression done
    bool bypassSizeCheck = false;
    std::optional<std::string> resourcePath;
    std::optional<Value::Dict> resourceMetadata;

    // --- who and where ---
    std::string fromID;
    std::string originalfromID;  // the sender ID the client gave itself
    std::vector<std::string> destinations;
    // The sending account's unique ID (the account UUID of the send).
    std::string accountUniqueID;
    std::optional<std::string> mainAccountUUID;
    std::optional<std::string> localDestinationDeviceUUID;
    std::optional<std::string> subService;
    // The sub-service's local account the send moved to; none when it has none.
    std::optional<std::string> subServiceAccountUUID;
    // The sending account's push topic, for routing and log lines.
    std::string topic;

    // --- delivery ---
    std::optional<std::int64_t> command;
    std::int64_t priority = 200;  // 100, 200 or 300
    bool localDelivery = false;   // forced local delivery
    bool wantsResponse = false;
    bool fireAndForget = false;
    std::optional<Date> expirationDate;
    bool enforceRemoteTimeouts = false;
    std::optional<double> timeout;           // seconds
    std::optional<Value::Data> messageUUID;  // 16 bytes
    std::optional<std::string> identifier;   // message ID for the local link
    std::optional<std::string> alternateCallbackID;
    bool wantsDeliveryStatus = false;
    std::optional<Value> deliveryStatusContext;
    bool expectsPeerResponse = false;
    std::optional<std::string> peerResponseIdentifier;
    bool wantsAppAck = false;
    bool nonWaking = false;
    bool requireBluetooth = false;
    std::optional<std::string> queueOneIdentifier;
    bool bypassVennic = false;
    // Sent at once without a stored copy (nothing to resend after a restart).
    bool bypassStorage = false;
    // A resend of a message the daemon had stored before it stopped.
    bool daemonDeathResend = false;
    std::optional<std::vector<std::string>> vennicIdentifiersOverride;
    bool tamselPayload = false;
    // The sender ID is taken as given, not checked against the account's.
    bool disableAliasValidation = false;
    // Sent unencrypted (honoured only for an entitled client of the one service that may).
    bool forceEncryptionOff = false;
    std::optional<Value> accessToken;
    bool fakeMessage = false;
    std::vector<std::string> interestingRegistrationProperties;
    std::vector<std::string> requireAllRegistrationProperties;
    std::vector<std::string> requireLackOfRegistrationProperties;
    bool isProxiedOutgoingMessage = false;

    WillSendBlock willSendBlock;
    CompletionBlock completionBlock;

    SVXSendParameters copy() const { return *this; }

    // Every field but the callbacks as a map, keyed by the field's name; absent and empty fields
    // are left out, booleans only when set.
    Value::Dict dictionaryRepresentation() const;
    // The parameters such a map describes. The map comes from outside: a key of the wrong kind
    // is taken as absent (destination lists keep their strings only).
    static SVXSendParameters initWithDictionary(const Value::Dict& dictionary);
};

}  // namespace svx::platform

namespace svx {
// The daemon names the platform's send parameters unqualified.
using platform::SVXSendParameters;
}  // namespace svx
