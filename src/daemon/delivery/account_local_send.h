// The local half of an account's send: the destinations the split mapped to the user's own
// devices go over the local link; a device the link gives up on may be sent its message through
// the push service instead (a fallback). The half ends with one report: every device settled,
// with the first error when a device failed and nothing succeeded after it.
#pragma once

#include <memory>
#include <optional>

#include "daemon/delivery/account_send_collaborators.h"
#include "daemon/delivery/account_send_message_context.h"
#include "platform/protobuf.h"
#include "platform/send_parameters.h"
#include "platform/value.h"

namespace svx {

class SVXDAccount;
class SVXDService;

namespace SVXDAccountSend {

// Instance twin, main queue only (asserted): the account's own service values; a fallback is
// sent by `account`.
void sendLocallyWithSendParameters(const std::shared_ptr<SVXDAccount>& account, SVXSendParameters parameters,
                                   const platform::Value::Dict& uriToLocalDestination,
                                   const std::optional<platform::Value::Data>& data,
                                   const std::optional<SVXProtobuf>& protobuf,
                                   SendCompletionBlock completionBlock,
                                   const SendCollaborators& collaborators = sharedSendCollaborators());

// Class twin, on the message's priority queue: the context's values; a fallback is sent by the
// account the parameters' account unique ID names (none: (2, error, YES) at once).
void sendLocallyWithSendParameters(SVXSendParameters parameters, const std::shared_ptr<SVXDService>& service,
                                   const platform::Value::Dict& uriToLocalDestination,
                                   const std::optional<platform::Value::Data>& data,
                                   const std::optional<SVXProtobuf>& protobuf,
                                   std::shared_ptr<const SVXDAccountSendMessageContext> threadContext,
                                   SendCompletionBlock completionBlock,
                                   const SendCollaborators& collaborators = sharedSendCollaborators());

}  // namespace SVXDAccountSend
}  // namespace svx
