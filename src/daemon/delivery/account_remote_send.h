// The account's road to the push service: the message dictionary one set of send parameters
// becomes, and the payload form it travels in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/delivery/account_send_collaborators.h"
#include "daemon/identity/encryption_controller.h"
#include "platform/error.h"
#include "platform/protobuf.h"
#include "platform/send_parameters.h"
#include "platform/server_bag.h"
#include "platform/value.h"

namespace svx {

class SVXDAccount;
class SVXDeliveryController;
class SVXEncryptionController;

// Keys of the message dictionary beyond the command and payload keys of the platform.
inline constexpr const char* SVXDeliveryStatusContextKey = "Dc";
inline constexpr const char* SVXExpectsPeerResponseKey = "eP";
inline constexpr const char* SVXPeerResponseIdentifierKey = "pI";
inline constexpr const char* SVXWantsAppAckKey = "wA";
inline constexpr const char* SVXIsBulkedPayloadKey = "iB";
inline constexpr const char* SVXAdHocServiceKey = "aS";
// Zero under this key asks the push service for no acknowledgement of the message.
inline constexpr const char* kSVXAckKey = "ack";
// An expiration nearer than this makes a reliable-command message fire-and-forget.
inline constexpr double kSVXFireAndForgetExpirationThreshold = 5.0;

namespace SVXDAccountSend {

// Whether the messaging bag switches the service off ("service-disable-<identifier>" above 0):
// its sends are then dropped without a report.
bool isServiceDisabledByBag(const platform::ServerBag* bag, std::string_view serviceIdentifier);

// Whether the command is one of those whose response and acknowledgement options are adjusted
// (227, 242, 243, 250).
bool commandHasReliabilityRules(const std::optional<std::int64_t>& command);
// Adjusts wantsResponse and fireAndForget of a reliable-command send; says whether the message
// goes without an acknowledgement ("ack" = 0). Other commands are left as they are.
bool applyReliabilityRules(SVXSendParameters& parameters, platform::Date now);

// The message dictionary of a remote send, with the payload in its chosen form: the top-level
// map, the bulk (message map last), or the data argument / protobuf map (gzipped only when
// strictly shorter). Writes the parameters' wantsResponse, fireAndForget, messageUUID (a new one
// when absent) and, for an encrypted payload, dataToEncrypt, which stays out of the dictionary.
// `adHocServiceName` is the service name of an ad-hoc account.
platform::Value::Dict remoteMessageDictionary(SVXSendParameters& parameters,
                                              const std::optional<platform::Value::Data>& data,
                                              const std::optional<SVXProtobuf>& protobuf,
                                              const std::optional<std::string>& adHocServiceName,
                                              platform::Date now);

// Main queue only. One set of send parameters through the push service: the bag's service switch
// (a disabled service: nothing sent, nothing reported), the sender ID check (none: (7, error, YES)),
// the message dictionary above, the sender URI and identity, the topic and service name (those of
// the primary account's service for an ad-hoc type 5 account), then the delivery controller's
// dictionary send with the property filters and the three callbacks. `data` is the payload the
// top-level send prepared (possibly compressed). The completion gets (0, none, NO) once, when the
// first acknowledgement arrives (the per-token acknowledgements and the controller's all-acknowledged
// report are one piece of news), then the controller's other reports; nothing after its last call.
// Without an account or delivery controller: (2, error 2, YES).
void sendRemotelyWithSendParameters(const std::shared_ptr<SVXDAccount>& account, SVXSendParameters parameters,
                                    const std::optional<platform::Value::Data>& data,
                                    const std::optional<SVXProtobuf>& protobuf,
                                    SendWillSendBlock willSendBlock, SendCompletionBlock completionBlock,
                                    const SendCollaborators& collaborators = sharedSendCollaborators());

// A request message to the server on the account's push topic. The completion gets (result code,
// error, last call); a result other than 0 is logged as a failure.
using ServerMessageCompletion =
    std::function<void(std::int64_t resultCode, const std::optional<platform::Error>& error, bool lastCall)>;
void sendServerMessage(SVXDeliveryController& controller, const std::string& topic,
                       const platform::Value::Dict& payload, std::int64_t command,
                       ServerMessageCompletion completion);
// The account's form: the shared controller and the account's service's push topic.
void sendServerMessage(const SVXDAccount& account, const platform::Value::Dict& payload, std::int64_t command,
                       ServerMessageCompletion completion);

// Opens a payload that arrived for the account, at priority 200. Ignored (no report) while the
// account's registration is not active. Without a local URI the best-guess URI of the login ID
// stands in; the local identity is the primary registration's certificate.
void decryptMessageData(const SVXDAccount& account, SVXEncryptionController& encryption,
                        const std::optional<platform::Value::Data>& data,
                        const std::optional<std::string>& myURI, const std::string& fromURI,
                        const std::optional<platform::Value::Data>& token, std::int64_t encryptionType,
                        SVXEncryptionCompletion completion);

}  // namespace SVXDAccountSend
}  // namespace svx
