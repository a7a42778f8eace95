#include "daemon/accounts/account_sync_sender.h"

#include "platform/log.h"

namespace svx {

void SVXUnlinkedAccountSyncSender::sendAccountSyncMessage(const platform::Value::Dict& /*message*/,
                                                          const std::string& messageID,
                                                          Completion completion) {
    SVX_LOG_DEFAULT("AccountSync", "no paired device link, not sending account sync message %@", messageID);
    if (completion)
        completion(false, messageID);
}

}  // namespace svx
