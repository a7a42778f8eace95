// SVXUTunController's seam to the link manager: the requests it forwards onto the transport thread
// (a stop of a device's global UDP or quick relay link tears its record down first), the link
// manager's reports (connect, disconnect, send space), the interfaces' availability, the default
// paired device's obliteration and the per-service statistics of the device's connections.
#include "daemon/core/monotonic_time.h"
#include "daemon/identity/otr_controller.h"
#include "daemon/locallink/controller/retired_service_statistics.h"
#include "daemon/locallink/controller/utun_controller.h"
#include "platform/device_properties.h"
#include "platform/log.h"

namespace svx {

namespace {

// Carries requests down to the link manager and its reports back up into the per-device records.
// Requests are queued as blocks on the transport thread, while the statistics readers run a
// synchronous block there and return its result. The link reports act on the records directly,
// without queueing, so they have to arrive where those records may be touched. A link coming up
// makes the interface available and resumes reading from it; a link going down reverses this,
// except that reading goes on for devices other than the default paired one unless suspended.
constexpr const char* kLogCategory = "UTun";
using platform::kSVXDefaultPairedDeviceID;
// These two keys are part of the dictionaries handed to callers, so renaming them changes the
// reply.
constexpr const char* kStatMessageCountKey = "localDeliveryQueueStatMessageCount";
constexpr const char* kStatBytesKey = "localDeliveryQueueStatBytes";

// Marks the interface available (0) or not (1). Failures are logged; the caller goes on. The texts
// end in "on disconnect" in both directions.
void setInterfaceAvailability(const SVXDeviceConnectionInfo& record, bool available) {
    const std::string& name = record.vifName();
    if (name.empty()) {
        SVX_LOG_ERROR(kLogCategory, "Cannot use invalid interface name [%s]", "<null>");
        return;
    }
    // The old value serves the log line, but it is also a gate: if it can't be read, nothing is
    // written.
    const auto old = platform::OqnVirtualInterface::availabilityOfInterfaceNamed(name);
    if (!old) {
        SVX_LOG_ERROR(kLogCategory, "Cannot get interface state for %s on disconnect", name);
        return;
    }
    // The stored flag is inverted: available true is written as 0, false as 1.
    const std::uint8_t value = available ? 0 : 1;
    if (!platform::OqnVirtualInterface::setAvailabilityOfInterfaceNamed(name, value)) {
        SVX_LOG_ERROR(kLogCategory, "Cannot set interface state to available for %s on disconnect", name);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Set interface availability from %u to %u (0 is available) %s",
                    unsigned{*old}, unsigned{value}, name);
}

// Pauses or resumes only the read direction of the interface's socket. A record whose socket is -1
// has nothing to pause and is skipped.
void setInterfaceReading(platform::TransportThread& thread, const SVXDeviceConnectionInfo& record,
                         bool read) {
    if (record.utunSocket() == -1)
        return;
    if (read)
        thread.resumeSocket(record.utunSocket(), platform::TransportThread::kDirectionRead);
    else
        thread.suspendSocket(record.utunSocket(), platform::TransportThread::kDirectionRead);
}

// Queues the work for the link manager on the transport thread; a cancelled block does nothing,
// and the absence of a link manager is logged.
void forwardLogged(SVXUTunController& controller, const char* operation,
                   std::function<void(SVXLinkManager&)> work) {
    // The block holds the controller by reference and the operation as a bare pointer, so the
    // controller must outlive the block and callers pass string literals. The link manager is
    // looked up when the block runs, not when it is queued.
    controller.transportThread()->addBlock([&controller, operation, work = std::move(work)](bool cancelled) {
        if (cancelled)
            return;
        if (const auto& manager = controller.linkManager())
            work(*manager);
        else
            SVX_LOG_DEFAULT(kLogCategory, "%s failed due to invalid linkManager", operation);
    });
}

// The service of a live connection that the filter lets through (every one for an empty filter).
const std::string* reportedService(const SVXGenericConnection& connection,
                                   const std::set<std::string>& services) {
    // Null means the connection is to be skipped: it has no ID, an empty service name, or a
    // service outside the filter. With the filter {a}, a connection of b is skipped. The pointer
    // refers to the connection's own ID, so it is used during the visit and not kept.
    if (!connection.connectionID())
        return nullptr;
    const std::string& service = connection.connectionID()->service();
    if (service.empty() || (!services.empty() && !services.contains(service)))
        return nullptr;
    return &service;
}

// Calls `visit` with each connection of the record's port table.
template <class Visit>
void forEachPortConnection(SVXDeviceConnectionInfo& record, Visit&& visit) {
    // The callback writes neither of its two bool pointers, so this walk asks nothing of the
    // enumerator beyond the visit. Empty table entries are passed over.
    SimpleUInt32ToObjectTable_EnumerateAndRemove(
        record.connectionsTableByLocalRemotePortKey(),
        [&](std::uint32_t, SVXGenericConnection* connection, bool*, bool*) {
            if (connection)
                visit(*connection);
        });
}

}  // namespace

// --- forwarding ---

void SVXUTunController::startUDPGlobalLinkForDevice(const std::string& device) {
    performWithLinkManager(
        [device](SVXLinkManager& manager) { manager.startUDPGlobalLinkForDevice(device); });
}

// Teardown and stop share one block, so no other transport block can run between them and find a
// record whose link is already stopped. The record is torn down even when there is no link
// manager, and the cancelled flag is not consulted.
void SVXUTunController::stopUDPGlobalLinkForDevice(const std::string& device) {
    m_transportThread->addBlock([this, device](bool) {
        removeDeviceConnectionInfoForDevice(device);
        if (m_linkManager)
            m_linkManager->stopUDPGlobalLinkForDevice(device);
    });
}

// The arguments are copied into the block because the caller's references may be gone when it
// runs. The lambda is mutable so that the handler can be moved on. Without a link manager the
// handler is dropped uncalled, so the caller must not wait for it unconditionally.
void SVXUTunController::createConnectionDataForDevice(
    const std::string& device, const std::string& localPartyID,
    SVXLinkManager::ConnectionDataHandler dataReadyHandler) {
    m_transportThread->addBlock(
        [this, device, localPartyID, handler = std::move(dataReadyHandler)](bool) mutable {
            if (m_linkManager)
                m_linkManager->createConnectionDataForDevice(device, localPartyID, std::move(handler));
        });
}

// Absent remote data is passed on as absent, not turned into empty data. As with creating the
// data, the handler is called only if a link manager is there to receive it.
void SVXUTunController::processRemoteConnectionDataForDevice(
    const std::string& device, const std::optional<platform::Value::Data>& remoteConnectionData,
    SVXLinkManager::CompletionHandler completionHandler) {
    m_transportThread->addBlock(
        [this, device, remoteConnectionData, handler = std::move(completionHandler)](bool) mutable {
            if (m_linkManager)
                m_linkManager->processRemoteConnectionDataForDevice(device, remoteConnectionData,
                                                                    std::move(handler));
        });
}

void SVXUTunController::startConnectionForDevice(const std::string& device, bool isInitiator,
                                                 const SVXOptionalString& remotePartyID) {
    m_transportThread->addBlock([this, device, isInitiator, remotePartyID](bool) {
        if (m_linkManager)
            m_linkManager->startConnectionForDevice(device, isInitiator, remotePartyID);
    });
}

// Starting leaves the device's record alone; only the matching stop tears it down.
void SVXUTunController::startQuarnetLinkForDevice(const std::string& device) {
    m_transportThread->addBlock([this, device](bool) {
        if (m_linkManager)
            m_linkManager->startQuarnetLinkForDevice(device);
    });
}

// Keeps the same order as the stop of the UDP global link: first the record with its connections,
// then the link under them.
void SVXUTunController::stopQuarnetLinkForDevice(const std::string& device) {
    m_transportThread->addBlock([this, device](bool) {
        removeDeviceConnectionInfoForDevice(device);
        if (m_linkManager)
            m_linkManager->stopQuarnetLinkForDevice(device);
    });
}

// Copies the session dictionary into the block, so later changes by the caller don't reach the
// link manager.
void SVXUTunController::connectWithDevice(const std::string& device, const platform::Value::Dict& sessionInfo,
                                          SVXLinkManager::CompletionHandler connectReadyHandler) {
    m_transportThread->addBlock(
        [this, device, sessionInfo, handler = std::move(connectReadyHandler)](bool) mutable {
            if (m_linkManager)
                m_linkManager->connectWithDevice(device, sessionInfo, std::move(handler));
        });
}

// The record is kept here, unlike in the stop calls. Its connected flag changes when the link
// manager reports the disconnect.
void SVXUTunController::disconnectWithDevice(const std::string& device) {
    m_transportThread->addBlock([this, device](bool) {
        if (m_linkManager)
            m_linkManager->disconnectWithDevice(device);
    });
}

// The log line sits inside the forwarded work, so it appears only when the request really reaches
// a link manager; otherwise the helper logs the failure under the operation's name.
void SVXUTunController::addPairedDevice(const std::string& bluetoothIdentifier) {
    forwardLogged(*this, "addPairedDevice", [bluetoothIdentifier](SVXLinkManager& manager) {
        SVX_LOG_DEFAULT(kLogCategory, "addPairedDevice with hzquuid %@", bluetoothIdentifier);
        manager.addPairedDevice(bluetoothIdentifier);
    });
}

void SVXUTunController::connectPairedDevice(const std::string& bluetoothIdentifier) {
    forwardLogged(*this, "connectPairedDevice", [bluetoothIdentifier](SVXLinkManager& manager) {
        SVX_LOG_DEFAULT(kLogCategory, "connectPairedDevice with hzquuid %@", bluetoothIdentifier);
        manager.connectPairedDevice(bluetoothIdentifier);
    });
}

// A missing identifier is forwarded as missing; the text (null) stands in for it in the log alone.
void SVXUTunController::deletePairedDevice(const std::optional<std::string>& bluetoothIdentifier) {
    forwardLogged(*this, "deletePairedDevice", [bluetoothIdentifier](SVXLinkManager& manager) {
        SVX_LOG_DEFAULT(kLogCategory, "deletePairedDevice with hzquuid %@",
                        bluetoothIdentifier.value_or("(null)"));
        manager.deletePairedDevice(bluetoothIdentifier);
    });
}

void SVXUTunController::setPreferInfraWiFi(bool prefer) {
    forwardLogged(*this, "setPreferInfraWiFi", [prefer](SVXLinkManager& manager) {
        SVX_LOG_DEFAULT(kLogCategory, "setPreferInfraWiFi %@", prefer ? "YES" : "NO");
        manager.setPreferInfraWiFi(prefer);
    });
}

// The second argument is ignored: the preferences go to the link manager without it.
void SVXUTunController::setLinkPreferences(const platform::Value::Dict& preferences, const std::string&) {
    forwardLogged(*this, "setLinkPreferences", [preferences](SVXLinkManager& manager) {
        SVX_LOG_DEFAULT(kLogCategory, "setLinkPreferences %@", platform::Value(preferences));
        manager.setLinkPreferences(preferences);
    });
}

// Does its work at once on the calling thread, so callers such as the stop requests queue it on
// the transport thread themselves. A device without a record is an ordinary case and is only
// logged. The record must not be used after the teardown.
void SVXUTunController::removeDeviceConnectionInfoForDevice(const std::string& hzquuid) {
    SVXDeviceConnectionInfo* record = deviceConnectionInfoForHzquuid(hzquuid);
    if (!record) {
        SVX_LOG_DEFAULT(kLogCategory, "removeDeviceConnectionInfoForDevice found no match for %@", hzquuid);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "removeDeviceConnectionInfoForDevice for %@", hzquuid);
    tearDownDeviceConnectionInfo(*record);
}

// Both arguments are ignored: whatever device is named, the default paired device's record is the
// one used. Only pairing state on its control channel is reset, while the record and its
// connections stay. Without a channel there is nothing to reset.
void SVXUTunController::tearDownEncryptionForDeviceUniqueID(const std::string&,
                                                            const std::optional<std::string>&) {
    m_transportThread->addBlock([this](bool cancelled) {
        if (cancelled)
            return;
        SVXDeviceConnectionInfo* record = deviceConnectionInfoForHzquuid(kSVXDefaultPairedDeviceID);
        if (!record) {
            SVX_LOG_DEFAULT(kLogCategory, "Couldn't find deviceConnection info");
            return;
        }
        SVX_LOG_DEFAULT(kLogCategory, "Clearing control channel");
        if (const auto& channel = record->controlChannel()) {
            channel->setDefaultPairedDeviceOptions(std::nullopt);
            channel->setIsDefaultPairedDevicePairedLocally(false);
        }
    });
}

// The completion queue is held by reference and must outlive the queued work. The completion is
// not called if the block is cancelled or there is no link manager.
void SVXUTunController::obliterateConnectionInfoWithCompletionBlock(std::function<void()> completion,
                                                                    platform::Queue& completionQueue) {
    m_transportThread->addBlock([this, completion = std::move(completion),
                                 &completionQueue](bool cancelled) mutable {
        if (cancelled)
            return;
        if (!m_linkManager) {
            SVX_LOG_DEFAULT(kLogCategory, "obliterateConnectionInfo failed due to invalid linkManager");
            return;
        }
        // The callback is copied into the block for the main queue and runs there in its own time;
        // the steps below don't wait for it.
        if (const auto& enable = m_collaborators.enableConnectionForDefaultPairedDevice)
            platform::Queue::main().async([enable] { enable(false); });
        // The connections are torn down before the link manager forgets its side, so they don't
        // outlast the link state they rely on.
        if (SVXDeviceConnectionInfo* record = deviceConnectionInfoForHzquuid(kSVXDefaultPairedDeviceID)) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "obliterateConnectionInfo: clear all connections for default paired device %@",
                            kSVXDefaultPairedDeviceID);
            tearDownDeviceConnectionInfo(*record);
        }
        m_linkManager->obliterateConnectionInfo();
        // Cleared whether or not a record was found, so that no later negotiation is sent on a
        // channel from before the obliteration.
        setDefaultPairedDeviceControlChannel(nullptr);
        if (completion) {
            // Queued last, so the completion runs after the teardown and the link manager's call
            // have returned.
            completionQueue.async([completion = std::move(completion)] {
                SVX_LOG_DEFAULT(kLogCategory, "obliterateConnectionInfo: completionBlock");
                completion();
            });
        }
    });
}

// --- the link manager's reports ---

void SVXUTunController::linkDidConnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                                        const std::string& hzquuid) {
    // Entered before the record lookup, so a device counts as connected even if it has no record
    // yet. A repeated report changes nothing in the set.
    m_connectedDevices.insert(hzquuid);
    SVXDeviceConnectionInfo* record = deviceConnectionInfoForHzquuid(hzquuid);
    SVX_LOG_DEFAULT(kLogCategory, "[throughput] Now can send to device %s", hzquuid);
    if (!record)
        return;
    setInterfaceAvailability(*record, true);
    const bool isDefaultPairedDevice = hzquuid == kSVXDefaultPairedDeviceID;
    // OTR negotiation travels on the default paired device's channel while its link is up.
    if (isDefaultPairedDevice)
        setDefaultPairedDeviceControlChannel(record->controlChannel());
    // Only the change from down to up resumes the suspended negotiations; a second connect report
    // in a row skips this. The control channel is set above, before the resume, because the
    // negotiations need it.
    if (!record->linkManagerConnected()) {
        record->setLinkManagerConnected(true);
        if (isDefaultPairedDevice) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "link is connected for default paired device, check suspended OTR sessions...");
            // The negotiations that the drop of a message suspended (sendOTRNegotiationMessage).
            otrController().resumeSessionNegotiation();
        }
    }
    // A new link clears any earlier suspension, so reading below resumes without condition.
    record->setSuspendTraffic(false);
    setInterfaceReading(*m_transportThread, *record, true);
    // Runs last, so the waiting blocks find the interface available, reading resumed and the
    // connected flag set.
    record->performBlocksOnLinkConnect();
}

void SVXUTunController::linkDidDisconnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                                           const std::string& hzquuid) {
    m_connectedDevices.erase(hzquuid);
    const bool isDefaultPairedDevice = hzquuid == kSVXDefaultPairedDeviceID;
    // Done before the record lookup, so the channel is dropped even when the device has no record.
    if (isDefaultPairedDevice)
        setDefaultPairedDeviceControlChannel(nullptr);
    SVXDeviceConnectionInfo* record = deviceConnectionInfoForHzquuid(hzquuid);
    SVX_LOG_DEFAULT(kLogCategory, "[throughput] Now cannot send to device %s", hzquuid);
    if (!record)
        return;
    setInterfaceAvailability(*record, false);
    // The time is stamped only on the change from up to down. If reports come at 10 and 15 with no
    // connect between them, the record keeps 10.
    if (record->linkManagerConnected()) {
        record->setLinkManagerConnected(false);
        record->setLinkManagerDisconnectTime(SVXMonotonicTime());
    }
    // Another device's traffic goes on unless its clients suspended it.
    setInterfaceReading(*m_transportThread, *record, !isDefaultPairedDevice && !record->suspendTraffic());
}

// Flow control for the link: without space, reading from the interface stops, so packets wait
// there instead of being read with nowhere to go. Reading resumes when space is reported. A device
// without a record is ignored.
void SVXUTunController::linkHasSpaceAvailable(SVXLinkEventSource&, bool available, const SVXOptionalString&,
                                              const std::string& hzquuid) {
    if (const SVXDeviceConnectionInfo* record = deviceConnectionInfoForHzquuid(hzquuid))
        setInterfaceReading(*m_transportThread, *record, available);
}

// --- statistics ---

std::optional<platform::Value::Dict> SVXUTunController::copyLinkStatsDict() {
    std::optional<platform::Value::Dict> stats;
    // The synchronous block finishes before this method goes on, which is what makes capturing the
    // local by reference valid. Without a link manager the result stays empty.
    m_transportThread->addSyncBlock([&] {
        if (m_linkManager)
            stats = m_linkManager->copyLinkStatsDict();
        else
            SVX_LOG_DEFAULT(kLogCategory, "copyLinkStatsDict failed due to invalid linkManager");
    });
    return stats;
}

// Takes the unsafe variant onto the transport thread and waits for it. Code already running there
// can call that variant directly.
std::optional<SVXUTunController::ServiceStatisticsMap> SVXUTunController::perServiceDataTransferredForDevice(
    const std::string& hzquuid, const std::set<std::string>& services) {
    std::optional<ServiceStatisticsMap> result;
    m_transportThread->addSyncBlock(
        [&] { result = unsafePerServiceDataTransferredForDevice(hzquuid, services); });
    return result;
}

// Must run on the transport thread, since it walks the record's connections without switching to
// it. The result is empty for an empty hzquuid, an unknown device, or a device with no connection
// that passes the filter, so a map that is returned has at least one entry.
std::optional<SVXUTunController::ServiceStatisticsMap>
SVXUTunController::unsafePerServiceDataTransferredForDevice(const std::string& hzquuid,
                                                            const std::set<std::string>& services) {
    constexpr const char* kOperation = "perServiceDataTransferredForDevice";
    if (hzquuid.empty()) {
        SVX_LOG_ERROR(kLogCategory, "%s: invalid arguments", kOperation);
        return std::nullopt;
    }
    std::optional<ServiceStatisticsMap> result;
    if (SVXDeviceConnectionInfo* record = deviceConnectionInfoForHzquuid(hzquuid)) {
        // A private copy of the retired counters is taken, so entries can be erased below without
        // touching the shared table, and the walk over the connections happens outside the table's
        // access call.
        SVXRetiredServiceStatistics::Table retired;
        SVXRetiredServiceStatistics::withTable(
            [&](SVXRetiredServiceStatistics::Table& table) { retired = table; });
        forEachPortConnection(*record, [&](const SVXGenericConnection& connection) {
            const std::string* service = reportedService(connection, services);
            if (!service)
                return;
            // Created on the first match, which is what keeps "nothing matched" apart from a map.
            if (!result)
                result.emplace();
            SVXServiceStatistics& stats = (*result)[*service];
            // Retired counters are added once per report, with the service's first connection.
            if (const auto found = retired.find(*service); found != retired.end()) {
                stats.setPacketsSent(stats.packetsSent() + found->second.packetsSent());
                stats.setPacketsReceived(stats.packetsReceived() + found->second.packetsReceived());
                stats.setBytesSent(stats.bytesSent() + found->second.bytesSent());
                stats.setBytesReceived(stats.bytesReceived() + found->second.bytesReceived());
                retired.erase(found);
            }
            // With 10 retired packets sent and two live connections of the service that sent 3 and
            // 4, the first visit gives 10 + 3 = 13 and the second 13 + 4 = 17. A service with
            // retired counters but no live connection is not reported.
            stats.setPacketsSent(stats.packetsSent() + connection.packetsSent());
            stats.setPacketsReceived(stats.packetsReceived() + connection.packetsReceived());
            stats.setBytesSent(stats.bytesSent() + connection.bytesSent());
            stats.setBytesReceived(stats.bytesReceived() + connection.bytesReceived());
        });
    }
    std::string description = "(null)";
    if (result) {
        // This dictionary is built for the log line alone; the caller gets the typed map.
        platform::Value::Dict reported;
        for (const auto& [service, stats] : *result)
            reported[service] = platform::Value(stats.description());
        description = platform::Value(std::move(reported)).description();
    }
    SVX_LOG_DEFAULT(kLogCategory, "%s: reporting service stats %@", kOperation, description);
    return result;
}

// Shared by the sent and received queries, with the flag choosing the direction and the operation
// name used in the error log. It counts live connections only and does not add the retired
// counters, so its figures can be lower than those of the transferred report.
std::optional<platform::Value::Dict> SVXUTunController::perServiceDataForDevice(
    const std::string& hzquuid, const std::set<std::string>& services, const char* operation, bool sent) {
    if (hzquuid.empty()) {
        SVX_LOG_ERROR(kLogCategory, "%s: invalid arguments", operation);
        return std::nullopt;
    }
    std::optional<platform::Value::Dict> result;
    m_transportThread->addSyncBlock([&] {
        SVXDeviceConnectionInfo* record = deviceConnectionInfoForHzquuid(hzquuid);
        if (!record)
            return;
        // Each pair holds packets first and bytes second, and starts at zero when its service is
        // first seen.
        std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> counts;
        forEachPortConnection(*record, [&](const SVXGenericConnection& connection) {
            if (const std::string* service = reportedService(connection, services)) {
                auto& [packets, bytes] = counts[*service];
                packets += sent ? connection.packetsSent() : connection.packetsReceived();
                bytes += sent ? connection.bytesSent() : connection.bytesReceived();
            }
        });
        // Filled only once the record is known, so a known device without matching connections
        // gives an empty dictionary, while an unknown device gives no dictionary at all.
        result.emplace();
        // Two connections of one service that sent 2 packets of 300 bytes in all and 1 packet of
        // 50 become one entry with count 3 and bytes 350.
        for (const auto& [service, count] : counts) {
            (*result)[service] = platform::Value(platform::Value::Dict{
                {kStatMessageCountKey, platform::Value(count.first)},
                {kStatBytesKey, platform::Value(count.second)},
            });
        }
    });
    return result;
}

std::optional<platform::Value::Dict> SVXUTunController::perServiceDataSentForDevice(
    const std::string& hzquuid, const std::set<std::string>& services) {
    return perServiceDataForDevice(hzquuid, services, "perServiceDataSentForDevice", true);
}

std::optional<platform::Value::Dict> SVXUTunController::perServiceDataReceivedForDevice(
    const std::string& hzquuid, const std::set<std::string>& services) {
    return perServiceDataForDevice(hzquuid, services, "perServiceDataReceivedForDevice", false);
}

// Sums the packets of the named services over the live connections, without retired counters. Zero
// can mean no traffic, an unknown device or an empty filter; only the unknown device is logged.
std::uint64_t SVXUTunController::totalPacketsForDevice(const std::string& hzquuid,
                                                       const std::set<std::string>& services, bool sent) {
    std::uint64_t total = 0;
    m_transportThread->addSyncBlock([&] {
        SVXDeviceConnectionInfo* record = deviceConnectionInfoForHzquuid(hzquuid);
        if (!record) {
            SVX_LOG_ERROR(kLogCategory, "getTransmittedPacketsForDevice: cannot find device %@", hzquuid);
            return;
        }
        // An empty filter counts nothing here, whereas the shared filter helper takes it to mean
        // every service. Without this return, an empty set would give the total of all services.
        if (services.empty())
            return;
        forEachPortConnection(*record, [&](const SVXGenericConnection& connection) {
            if (reportedService(connection, services))
                total += sent ? connection.packetsSent() : connection.packetsReceived();
        });
    });
    return total;
}

std::uint64_t SVXUTunController::totalPacketsSentForDevice(const std::string& hzquuid,
                                                           const std::set<std::string>& services) {
    return totalPacketsForDevice(hzquuid, services, true);
}

std::uint64_t SVXUTunController::totalPacketsReceivedForDevice(const std::string& hzquuid,
                                                               const std::set<std::string>& services) {
    return totalPacketsForDevice(hzquuid, services, false);
}

// Resets the retired counters in place and keeps their keys. Live connections hold their own
// counters, which are not touched: a service with 10 retired and 7 live packets reports 7
// afterwards, not 0.
void SVXUTunController::clearStats() {
    SVXRetiredServiceStatistics::withTable([](SVXRetiredServiceStatistics::Table& table) {
        // The reference is needed for the reset to reach the table; a copy would leave the
        // counters as they were.
        for (auto& [service, stats] : table)
            stats = SVXServiceStatistics();
    });
}

}  // namespace svx
