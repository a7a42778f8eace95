// Asks the server, for one topic, for the messages it stores for this device while it was offline
// (push command 160). It has no fields of its own: the caller sets the topic and the retry count.
#pragma once

#include <memory>

#include "daemon/registration/server/request_class_table.h"
#include "platform/svx_message.h"

namespace svx {

class SVXPendingOfflineMessageResponse : public platform::SVXMessage {
  public:
    SVXPendingOfflineMessageResponse()
        : SVXMessage(&SVXRequestClassRow("SVXPendingOfflineMessageResponse")) {}

    std::shared_ptr<platform::SVXBaseMessage> copy() const override {
        return copyAs<SVXPendingOfflineMessageResponse>();
    }
};

}  // namespace svx
