// The least forms of what the local-link peer drives on its connections, until the connection
// opens its socket over the local link.
#include "daemon/locallink/peers/utun_connection.h"

#include <utility>
#include <vector>

#include "platform/format.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "UTunConnection";
// What a message flushed without a reason of its own ends with: the connection was disabled.
constexpr std::int64_t kFlushedByDisableResponseCode = 14;
}  // namespace

void SVXUTunConnection::setDelegate(std::weak_ptr<SVXUTunConnectionDelegate> delegate) {
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

std::shared_ptr<SVXUTunConnectionDelegate> SVXUTunConnection::delegate() const {
    std::lock_guard lock(m_mutex);
    return m_delegate.lock();
}

std::uint32_t SVXUTunConnection::maxQueueSize() const {
    std::lock_guard lock(m_mutex);
    return m_maxQueueSize;
}

void SVXUTunConnection::setMaxQueueSize(std::uint32_t maxQueueSize) {
    std::lock_guard lock(m_mutex);
    m_maxQueueSize = maxQueueSize;
}

bool SVXUTunConnection::isEnabled() const {
    std::lock_guard lock(m_mutex);
    return m_enabled;
}

void SVXUTunConnection::setEnabled(bool enabled) {
    {
        std::lock_guard lock(m_mutex);
        if (m_enabled == enabled)
            return;
        m_enabled = enabled;
    }
    SVX_LOG_DEFAULT(kLogCategory, "%@ enabled state changed to %@", description(), enabled ? "YES" : "NO");
}

bool SVXUTunConnection::isPeerAwake() const {
    std::lock_guard lock(m_mutex);
    return m_isPeerAwake;
}

void SVXUTunConnection::setIsPeerAwake(bool awake) {
    std::lock_guard lock(m_mutex);
    m_isPeerAwake = awake;
}

bool SVXUTunConnection::enableOTR() const {
    std::lock_guard lock(m_mutex);
    return m_enableOTR;
}

void SVXUTunConnection::setEnableOTR(bool enable) {
    std::lock_guard lock(m_mutex);
    m_enableOTR = enable;
}

std::optional<std::string> SVXUTunConnection::hzquuid() const {
    std::lock_guard lock(m_mutex);
    return m_hzquuid;
}

void SVXUTunConnection::setHzquuid(std::optional<std::string> hzquuid) {
    std::lock_guard lock(m_mutex);
    m_hzquuid = std::move(hzquuid);
}

void SVXUTunConnection::flushAllMessagesForReason(std::int64_t reason) {
    const std::int64_t code = reason == 0 ? kFlushedByDisableResponseCode : reason;
    const auto queued = m_queue.messages();
    if (!queued || queued->empty())
        return;
    SVX_LOG_DEFAULT(kLogCategory, "%@ flushing %zu messages with response code %lld", description(),
                    queued->size(), static_cast<long long>(code));
    m_queue.removeMessages(queued);
    {
        std::lock_guard lock(m_mutex);
        m_queuedCount = m_queue.count();
    }
    for (const auto& message : *queued)
        message->completeOnMainQueue(code);
}

void SVXUTunConnection::cancelMessageID(const std::string& messageID) {
    const auto& queued = m_queue.messages();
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
    m_queue.removeMessages(cancelled);
    std::lock_guard lock(m_mutex);
    m_queuedCount = m_queue.count();
}

}  // namespace svx
