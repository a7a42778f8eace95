#include "daemon/core/status_query_queue.h"

#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "SVXDaemon";
constexpr const char* kClassName = "SVXStatusQueryQueue";
}  // namespace

SVXStatusQueryQueue::SVXStatusQueryQueue(platform::CallMonitor& callMonitor,
                                         platform::MobileNetworkManager& networkManager,
                                         platform::NotificationCenter& center)
    : m_callMonitor(callMonitor), m_networkManager(networkManager), m_center(center) {
    m_observer = m_center.addObserver(
        platform::YrxCallMonitorCallStatusChanged, nullptr, &platform::Queue::main(),
        [this](const platform::NotificationCenter::Notification&) { callStateChanged(); });
}

SVXStatusQueryQueue::~SVXStatusQueryQueue() {
    m_center.removeObserver(m_observer);
}

void SVXStatusQueryQueue::enqueueQueryBlock(Block query, Block cleanup) {
    if (!query) {
        return;
    }
    Block combined = [query = std::move(query), cleanup]() {
        query();
        if (cleanup) {
            cleanup();
        }
    };

    const bool wiFiUsable = m_networkManager.isWiFiUsable();
    const bool onCall = m_callMonitor.isOnCall();
    if (wiFiUsable || !onCall) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "%@ - we're not on a call or wifi is usable, processing query immediately (On call: "
                        "%@   Usable WiFi: %@)",
                        kClassName, onCall ? "YES" : "NO", wiFiUsable ? "YES" : "NO");
        combined();
        return;
    }

    if (!m_queue) {
        m_queue.emplace();
    }
    if (m_queue->size() >= kMaxHeldQueries) {
        SVX_LOG_DEFAULT(kLogCategory, "%@ - too many enqueued queries, dropping this one", kClassName);
        if (cleanup) {
            cleanup();
        }
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "%@ - on a call and wifi isn't usable, enqueuing query to avoid mRAB",
                    kClassName);
    m_queue->push_back(std::move(combined));
}

void SVXStatusQueryQueue::callStateChanged() {
    // Only the end of the call releases the held queries; Wi-Fi is not asked here.
    if (m_callMonitor.isOnCall()) {
        return;
    }
    std::vector<Block> held;
    if (m_queue) {
        held = std::move(*m_queue);
        m_queue.reset();
    }
    SVX_LOG_DEFAULT(kLogCategory,
                    "%@ _callStateChanged - no longer on a call, processing %lu pending queries!", kClassName,
                    static_cast<unsigned long>(held.size()));
    // The list is taken first, so a query that enqueues another while running cannot disturb it.
    for (const Block& block : held) {
        block();
    }
}

}  // namespace svx
