// TEMPORARY stand-in for the local half until its own implementation is merged (then this file
// goes): the half reports a failure, so that nothing is taken for delivered.
#include "daemon/delivery/account_local_send.h"

namespace svx::SVXDAccountSend {
namespace {
void failLocalHalf(const SendCompletionBlock& completionBlock) {
    if (completionBlock)
        completionBlock(kSVXSendErrorNoDestination,
                        platform::Error(SVXSendErrorDomain, kSVXSendErrorNoDestination), true);
}
}  // namespace

__attribute__((weak)) void sendLocallyWithSendParameters(const std::shared_ptr<SVXDAccount>&,
                                                         SVXSendParameters, const platform::Value::Dict&,
                                                         const std::optional<platform::Value::Data>&,
                                                         const std::optional<SVXProtobuf>&,
                                                         SendCompletionBlock completionBlock,
                                                         const SendCollaborators&) {
    failLocalHalf(completionBlock);
}
__attribute__((weak)) void sendLocallyWithSendParameters(
    SVXSendParameters, const std::shared_ptr<SVXDService>&, const platform::Value::Dict&,
    const std::optional<platform::Value::Data>&, const std::optional<SVXProtobuf>&,
    std::shared_ptr<const SVXDAccountSendMessageContext>, SendCompletionBlock completionBlock,
    const SendCollaborators&) {
    failLocalHalf(completionBlock);
}
}  // namespace svx::SVXDAccountSend
