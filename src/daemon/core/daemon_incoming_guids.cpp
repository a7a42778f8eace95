// The daemon's memory of recently received message GUIDs, and the proxy rule no one calls.
#include <mutex>

#include "daemon/core/daemon.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service.h"
#include "daemon/core/service_controller.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDaemon";

}  // namespace

bool SVXDaemon::checkIfDupeAndNoteGuid(const std::optional<std::string>& guid, bool local,
                                       const std::optional<std::string>& topic) {
    if (!guid || guid->empty())
        return false;
    if (topic) {
        const auto service = serviceController().serviceWithIdentifier(*topic);
        if (service && service->allowsDuplicates())
            return false;
    }
    const auto seenIn = [&](const std::optional<IncomingGUIDGenerations>& history) {
        return history && (history->first.count(*guid) || history->second.count(*guid));
    };
    std::lock_guard lock(m_localIncomingGUIDsLock);
    const auto& earlier = earlierIncomingGUIDsLocked();
    // A remote copy of a message the paired device already relayed is a duplicate; the push
    // service may deliver its own copy twice, and both are taken.
    const bool duplicate = seenIn(m_localIncomingGUIDs) || (local && seenIn(m_remoteIncomingGUIDs)) ||
                           earlier.local.contains(*guid) || (local && earlier.remote.contains(*guid));
    auto& own = local ? m_localIncomingGUIDs : m_remoteIncomingGUIDs;
    if (!seenIn(own)) {
        if (own && own->first.size() < kSVXIncomingGUIDGenerationSize) {
            own->first.insert(*guid);
        } else {
            IncomingGUIDGenerations next;
            next.first.insert(*guid);
            if (own)
                next.second = std::move(own->first);
            own = std::move(next);
        }
    }
    return duplicate;
}

bool SVXDaemon::wasTakenByClientsInAnEarlierRun(const std::string& guid, bool local) {
    std::lock_guard lock(m_localIncomingGUIDsLock);
    const auto& earlier = earlierIncomingGUIDsLocked();
    return (local ? earlier.local : earlier.remote).contains(guid);
}

const SVXDaemon::EarlierIncomingGUIDs& SVXDaemon::earlierIncomingGUIDsLocked() {
    if (!m_earlierIncomingGUIDs) {
        auto& earlier = m_earlierIncomingGUIDs.emplace();
        for (auto& [taken, wasLocal] : m_neighbours.incomingMessageIDsTakenEarlier())
            (wasLocal ? earlier.local : earlier.remote).insert(std::move(taken));
    }
    return *m_earlierIncomingGUIDs;
}

bool SVXDaemon::shouldProxyMessageForService(const ServicePointer& /*service*/,
                                             const std::optional<std::string>& /*toIdentifier*/) {
    priorityQueueController().assertRunningOnMain();
    if (!m_neighbours.isPaired()) {
        SVX_LOG_DEFAULT(kLogCategory, "No paired device exists, There is no need to proxy");
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "Tuvo recived a message, we do not need to proxy it");
    }
    return false;
}

}  // namespace svx
