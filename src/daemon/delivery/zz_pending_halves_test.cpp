// TEMPORARY: stand-ins until the half sends land; removed by the merge.
#include "daemon/delivery/account_local_send.h"
#include "daemon/delivery/account_remote_send.h"

namespace svx::SVXDAccountSend {
__attribute__((weak)) void sendRemotelyWithSendParameters(const std::shared_ptr<SVXDAccount>&, SVXSendParameters,
                                                          const std::optional<platform::Value::Data>&,
                                                          const std::optional<SVXProtobuf>&, SendWillSendBlock,
                                                          SendCompletionBlock completionBlock,
                                                          const SendCollaborators&) {
    completionBlock(0, std::nullopt, true);
}
__attribute__((weak)) void sendLocallyWithSendParameters(const std::shared_ptr<SVXDAccount>&, SVXSendParameters,
                                                         const platform::Value::Dict&,
                                                         const std::optional<platform::Value::Data>&,
                                                         const std::optional<SVXProtobuf>&,
                                                         SendCompletionBlock completionBlock,
                                                         const SendCollaborators&) {
    completionBlock(0, std::nullopt, true);
}
__attribute__((weak)) void sendLocallyWithSendParameters(SVXSendParameters, const std::shared_ptr<SVXDService>&,
                                                         const platform::Value::Dict&,
                                                         const std::optional<platform::Value::Data>&,
                                                         const std::optional<SVXProtobuf>&,
                                                         std::shared_ptr<const SVXDAccountSendMessageContext>,
                                                         SendCompletionBlock completionBlock,
                                                         const SendCollaborators&) {
    completionBlock(0, std::nullopt, true);
}
}  // namespace svx::SVXDAccountSend
