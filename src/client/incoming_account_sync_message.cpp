#include "client/incoming_account_sync_message.h"

#include "client/daemon_connection.h"

namespace svx {

bool SVXIncomingAccountSyncMessage(const platform::Value::Dict& syncPayload) {
    return SVXDaemonConnection::sharedInstance().call("incomingAccountSyncMessage:",
                                                      {platform::Value(syncPayload)});
}

}  // namespace svx
