// What the local-link peer drives on its connections of the parts still to come, in their least
// form: flushing on disable and cancelling by GUID.
#include <utility>
#include <vector>

#include "daemon/locallink/peers/utun_connection.h"
#include "platform/format.h"
#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "UTunConnection";
// What a message flushed without a reason of its own ends with: the connection was disabled.
}  // namespace

void SVXUTunConnection::cancelMessageID(const std::string& messageID) {
    assertOnQueue();
    const auto& queued = m_deliveryQueue.messages();
    if (!queued)
        return;
    std::vector<SVXLocalDeliveryQueue::MessagePtr> cancelled;
    for (const auto& message : *queued)
        if (message->messageUUID() == messageID)
            cancelled.push_back(message);
    if (cancelled.empty())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "%@ cancelled %zu queued messages with ID %@", description(),
                    cancelled.size(), messageID);
    m_deliveryQueue.removeMessages(cancelled);
    for (const auto& message : cancelled)
        m_statistics.markCachedBytesStale(message->dataProtectionClass());
}

}  // namespace svx
