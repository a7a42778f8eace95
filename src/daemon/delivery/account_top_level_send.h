// The account's send: prepares the payload, enforces the size limits on its compressed size,
// splits the destinations, sends the local half over the local link and the remote half through
// the push service (or through the paired device, by the proxy rule), and merges both halves'
// reports into one completion: called on every report, last call YES once both halves had theirs,
// with the first failing half's code.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/delivery/account_send_collaborators.h"
#include "daemon/delivery/account_send_message_context.h"
#include "platform/message_constants.h"
#include "platform/send_parameters.h"
#include "platform/value.h"

namespace svx {

class SVXDAccount;
class SVXDService;

namespace SVXDAccountSend {

// The size limits on the payload as sent (after compression): any send, and an urgent one.
inline constexpr std::uint64_t kSVXMaxPayloadSize = 5242880;
inline constexpr std::uint64_t kSVXMaxUrgentPayloadSize = 1048576;

}  // namespace SVXDAccountSend

using platform::SVXMessageResourceTransferMetadataKey;
using platform::SVXMessageResourceTransferURLKey;

namespace SVXDAccountSend {

// Class twin, on the message's priority queue: reads only the context, the service and the class
// lookups; the remote half runs on the main queue.
void sendMessageWithSendParameters(SVXSendParameters parameters, const std::shared_ptr<SVXDService>& service,
                                   std::shared_ptr<const SVXDAccountSendMessageContext> threadContext,
                                   SendWillSendBlock willSendBlock, SendCompletionBlock completionBlock,
                                   const SendCollaborators& collaborators = sharedSendCollaborators());

// Instance twin, main queue only (asserted): the account itself. An inactive registration
// completes with (9, none, YES).
void sendMessageWithSendParameters(const std::shared_ptr<SVXDAccount>& account, SVXSendParameters parameters,
                                   SendWillSendBlock willSendBlock, SendCompletionBlock completionBlock,
                                   const SendCollaborators& collaborators = sharedSendCollaborators());

// The older entry, main queue: the arguments become send parameters (the timeout is the time
// from now to the expiration date), then the instance twin.
void sendMessage(const std::shared_ptr<SVXDAccount>& account,
                 const std::optional<platform::Value::Dict>& message,
                 const std::optional<platform::Value::Array>& bulkedPayload, const std::string& fromID,
                 const std::vector<std::string>& destinations, bool useDictAsTopLevel,
                 const std::optional<platform::Value::Data>& dataToEncrypt, bool encryptPayload,
                 bool wantsResponse, const std::optional<platform::Date>& expirationDate,
                 std::optional<std::int64_t> command, bool wantsDeliveryStatus,
                 const std::optional<platform::Value>& deliveryStatusContext,
                 const std::optional<platform::Value::Data>& messageUUID, std::int64_t priority,
                 bool localDelivery, SendWillSendBlock willSendBlock, SendCompletionBlock completionBlock,
                 const SendCollaborators& collaborators = sharedSendCollaborators());

}  // namespace SVXDAccountSend
}  // namespace svx
