// The client sockets over the local link: open, close, suspend, resume, a client's clean-up and
// the check that suspends a device's traffic while none of its sockets is in use.
#include <strings.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include "daemon/core/monotonic_time.h"
#include "daemon/locallink/controller/socket_traffic_class.h"
#include "daemon/locallink/controller/utun_control_messages.h"
#include "daemon/locallink/controller/utun_controller.h"
#include "daemon/locallink/controller/utun_socket_options.h"
#include "daemon/pairing/pairing_manager.h"
#include "platform/crypto.h"
#include "platform/log.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kLogCategory = "UTun";
constexpr const char* kSettingsDomain = "com.orvale.svx";
constexpr const char* kProtocolOverrideKey = "UTunSocketProtocolOverride";
constexpr std::int32_t kDefaultPriority = 200;
constexpr std::uint16_t kDataChannelRemotePort = 1025;
constexpr std::int32_t kDataChannelKeyMaterialLength = 60;
constexpr std::uint8_t kProtocolTCP = 6;
constexpr std::uint8_t kProtocolUDP = 17;
constexpr double kSuspendTrafficCheckWait = 10;
constexpr double kSuspendTrafficCheckTimerSlack = 0.5;
constexpr std::int64_t kDataProtectionClassD = 2;

constexpr std::int64_t kErrorOpenFailed = 5201;
constexpr std::int64_t kErrorOpenCancelledWithDevice = 5204;
constexpr std::int64_t kErrorOpenCancelledByClose = 5205;
constexpr std::int32_t kRemoveCodeReplace = 5102;
constexpr const char* kRemoveReasonReplace = "replace existing connection";
constexpr std::int32_t kRemoveCodeClose = 5103;
constexpr const char* kRemoveReasonClose = "closeSocketWithOptions called";
constexpr std::int32_t kRemoveCodeClientCleanup = 5030;
constexpr const char* kRemoveReasonClientCleanup = "Cleaning up all connections for service";

std::optional<std::string> stringOption(const Value::Dict& options, const char* key) {
    const auto found = options.find(key);
    if (found == options.end())
        return std::nullopt;
    if (const std::string* text = found->second.asString())
        return *text;
    return std::nullopt;
}

std::optional<std::int64_t> integerOption(const Value::Dict& options, const char* key) {
    const auto found = options.find(key);
    return found == options.end() ? std::nullopt : found->second.asIntegral();
}

bool boolOption(const Value::Dict& options, const char* key) {
    const auto found = options.find(key);
    return found != options.end() && found->second.asBool().value_or(false);
}

bool hasOption(const Value::Dict& options, const char* key) {
    return options.find(key) != options.end();
}

SVXGenericConnectionID connectionIDFor(const Value::Dict& options) {
    return SVXGenericConnectionID::idWithAccount(
        stringOption(options, SVXOpenSocketOptionAccountKey).value_or(""),
        stringOption(options, SVXOpenSocketOptionServiceKey).value_or(""),
        stringOption(options, SVXOpenSocketOptionStreamNameKey).value_or(""));
}

// The identifier a waiting open answers to on the link-connect queue besides its client ID. The
// separators are control characters no client ID of the daemon holds.
std::string cancelIdentifierFor(const SVXGenericConnectionID& id) {
    return "\x1e" + id.account() + "\x1f" + id.service() + "\x1f" + id.name();
}

platform::Queue& queueOf(const std::shared_ptr<platform::Queue>& queue) {
    return queue ? *queue : platform::Queue::main();
}

// Answers an open with a failure on its queue; nothing without a completion.
void failOpen(const SVXOpenSocketCompletionHandler& completion, const std::shared_ptr<platform::Queue>& queue,
              std::int64_t code, const std::string& text) {
    if (!completion)
        return;
    const platform::Error error = platform::Error::withDescription(kSVXUTunErrorDomain, code, text);
    queueOf(queue).async([completion, error] { completion(std::nullopt, 0, nullptr, 0, -1, error); });
}

// Logs why an open failed and answers it with the same text.
void logAndFailOpen(const SVXOpenSocketCompletionHandler& completion,
                    const std::shared_ptr<platform::Queue>& queue, std::int64_t code, const char* what,
                    const std::string& subject) {
    const std::string text = subject + ": " + what;
    SVX_LOG_DEFAULT(kLogCategory, "%s", text);
    failOpen(completion, queue, code, text);
}

std::string optionsText(const Value::Dict& options) {
    return Value(options).description();
}

std::string connectionText(const std::shared_ptr<SVXGenericConnection>& connection) {
    return connection ? connection->description() : std::string("(null)");
}

std::shared_ptr<SVXGenericConnection> connectionForID(SVXDeviceConnectionInfo& record,
                                                      const SVXGenericConnectionID& id) {
    const auto found = record.connectionsByID().find(id);
    return found == record.connectionsByID().end() ? nullptr : found->second;
}

std::optional<std::string> guidOrNone(const std::string& guid) {
    return guid.empty() ? std::nullopt : std::optional<std::string>(guid);
}

// A shared pointer that does not own the queue: the caller keeps it alive.
std::shared_ptr<platform::Queue> unownedQueue(platform::Queue& queue) {
    return std::shared_ptr<platform::Queue>(&queue, [](platform::Queue*) {});
}

}  // namespace

std::int32_t SVXUTunController::socketTrafficClassLevel(const std::string& service, std::int32_t priority) {
    static const std::pair<const char*, std::int32_t> kServiceLevels[] = {
        {"com.orvale.private.zelkin.pellu.proxy", 600},
        {"com.orvale.private.zelkin.phonelurvane", 800},
        {"com.orvale.private.zelkin.tovrik", 700},
    };
    for (const auto& [name, level] : kServiceLevels)
        if (::strcasecmp(service.c_str(), name) == 0)
            return level;
    return priority;
}

// --- open ---

void SVXUTunController::openSocketWithOptions(const Value::Dict& options, platform::Queue& queue,
                                              OpenSocketCompletionHandler completion) {
    if (!completion) {
        openSocketWithOptions(options, unownedQueue(queue), nullptr);
        return;
    }
    openSocketWithOptions(options, unownedQueue(queue),
                          [completion = std::move(completion)](
                              const std::optional<std::string>&, std::uint64_t, const std::uint8_t*,
                              std::uint16_t, int socket, const std::optional<platform::Error>& error) {
                              completion(platform::qlm::UniqueFd(socket), error);
                          });
}

void SVXUTunController::openSocketWithOptions(const Value::Dict& options,
                                              std::shared_ptr<platform::Queue> queue,
                                              SVXOpenSocketCompletionHandler completion) {
    SocketRequest request{options, std::move(completion), std::move(queue)};
    const std::string hzquuid = stringOption(options, SVXOpenSocketOptionHzqUUIDKey).value_or("");
    const std::optional<std::string> deviceUniqueID =
        boolOption(options, SVXDevicePropertyDefaultPairedDevice)
            ? std::optional<std::string>(platform::SVXDeviceDefaultPairedDeviceUniqueID)
            : stringOption(options, SVXOpenSocketOptionDeviceUniqueIDKey);
    m_transportThread->addBlock(
        [this, request = std::move(request), hzquuid, deviceUniqueID](bool cancelled) {
            if (!cancelled)
                openSocketOnTransportThread(request, hzquuid, deviceUniqueID);
        });
}

void SVXUTunController::openSocketOnTransportThread(const SocketRequest& request, const std::string& hzquuid,
                                                    const std::optional<std::string>& deviceUniqueID) {
    SVX_LOG_DEFAULT(kLogCategory, "%s: openSocketWithOptions called with options [%s]", hzquuid,
                    optionsText(request.options));
    SVXDeviceConnectionInfo* record = hzquuid.empty() ? nullptr : deviceConnectionInfoForHzquuid(hzquuid);
    if (record) {
        if (record->controlChannel()) {
            SVX_LOG_DEFAULT(kLogCategory, "Update deviceUniqueID for controlChannel %@", deviceUniqueID);
            record->controlChannel()->setDeviceUniqueID(deviceUniqueID);
        }
    } else if (!hzquuid.empty()) {
        std::optional<SVXUTunControlChannel::DefaultPairedDeviceOptions> deviceOptions;
        if (deviceUniqueID == platform::SVXDeviceDefaultPairedDeviceUniqueID) {
            SVXPairingManager* pairing = m_pairingManager.load();
            if (pairing && pairing->isPaired()) {
                SVX_LOG_DEFAULT(kLogCategory, "%s: localdevicecontroller is paired [%s]", hzquuid, "YES");
                deviceOptions = defaultPairdDeviceOptions();
            } else {
                // The channel's protection is set up once the pairing manager reports the pairing.
                SVX_LOG_DEFAULT(kLogCategory, "%s: checking localdevicecontroller not paired", hzquuid);
                listenForPairingUpdates();
            }
        }
        record = setupNewDeviceConnectionInfoForHzquuid(hzquuid, deviceUniqueID, deviceOptions);
    }
    if (!record) {
        logAndFailOpen(request.completion, request.queue, kErrorOpenFailed,
                       "openSocketWithOptions unable to create new device - cannot continue", hzquuid);
        return;
    }
    if (record->linkManagerConnected()) {
        setupDataConnectionWithDeviceConnectionInfo(*record, request);
        checkSuspendTrafficForDevice(*record, false);
    } else {
        if (m_linkManager)
            m_linkManager->startLinkForDeviceUniqueID(deviceUniqueID, hzquuid);
        const auto id = connectionIDFor(request.options);
        const std::string identifier = cancelIdentifierFor(id);
        bool cancelledEarlier = false;
        record->cancelBlockOnLinkConnectWithID(&identifier, &cancelledEarlier);
        if (cancelledEarlier)
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Canceled a previously scheduled openSocket for %s. Rescheduling openSocket with new "
                "options %s.",
                id.description(), optionsText(request.options));
        SVX_LOG_DEFAULT(kLogCategory, "Add a block for data channel setup on link connects.");
        record->addBlocksOnLinkConnect(waitingOpenBlock(*record, request, hzquuid));
    }
    if (hasOption(request.options, SVXOpenSocketOptionPhoneCallKey) && m_linkManager)
        m_linkManager->setIsOnPhoneCall(true, hzquuid);
}

SVXLinkConnectBlock SVXUTunController::waitingOpenBlock(SVXDeviceConnectionInfo& record,
                                                        const SocketRequest& request,
                                                        const std::string& hzquuid) {
    std::weak_ptr<SVXDeviceConnectionInfo> weakRecord = sharedDeviceConnectionInfo(record);
    const std::string identifier = cancelIdentifierFor(connectionIDFor(request.options));
    const std::optional<std::string> clientID = stringOption(request.options, SVXOpenSocketOptionClientIDKey);
    return [this, weakRecord, request, identifier, clientID, hzquuid](
               bool cancel, const std::string* cancelID, bool* succeeded) {
        if (cancelID) {
            if (*cancelID != identifier && *cancelID != clientID)
                return;
            logAndFailOpen(request.completion, request.queue, kErrorOpenCancelledByClose,
                           "scheduled openSocketWithOptions attempt canceled - closeSocket called", hzquuid);
            if (succeeded)
                *succeeded = true;
            return;
        }
        if (cancel) {
            logAndFailOpen(request.completion, request.queue, kErrorOpenCancelledWithDevice,
                           "openSocketWithOptions attempt canceled - possibly obliteration", hzquuid);
            return;
        }
        if (auto record = weakRecord.lock()) {
            setupDataConnectionWithDeviceConnectionInfo(*record, request);
            checkSuspendTrafficForDevice(*record, false);
        }
    };
}

void SVXUTunController::setupDataConnectionWithDeviceConnectionInfo(SVXDeviceConnectionInfo& record,
                                                                    const SocketRequest& request) {
    const Value::Dict& options = request.options;
    const std::string service = stringOption(options, SVXOpenSocketOptionServiceKey).value_or("");
    std::optional<std::string> protocolText = stringOption(options, SVXOpenSocketOptionProtocolKey);
    const std::string clientID = stringOption(options, SVXOpenSocketOptionClientIDKey).value_or("");
    const auto priority = static_cast<std::int32_t>(
        integerOption(options, SVXOpenSocketOptionPriorityKey).value_or(kDefaultPriority));
    const std::int64_t encryptionMethod =
        integerOption(options, SVXOpenSocketOptionEncryptionMethodKey).value_or(0);
    const std::int32_t level = socketTrafficClassLevel(service, priority);
    const Value protocolOverride = preferences().copyValue(kProtocolOverrideKey, kSettingsDomain);
    if (const std::string* override = protocolOverride.asString()) {
        SVX_LOG_DEFAULT(kLogCategory, "%s: UTunSocketProtocolOverride [%s] instead of specified [%s]",
                        record.vifName(), *override, protocolText.value_or("(null)"));
        protocolText = *override;
    }
    const std::uint8_t protocol =
        protocolText == SVXOpenSocketOptionProtocolUDP ? kProtocolUDP : kProtocolTCP;

    const auto id = connectionIDFor(options);
    if (auto existing = connectionForID(record, id)) {
        SVX_LOG_DEFAULT(kLogCategory, "%s: found connection [%s] for ID [%s]", record.vifName(),
                        existing->description(), id.description());
        if (!(existing->stateFlags() & kSVXGenericConnectionOpened)) {
            // The peer's set-up came first: this open claims that connection.
            existing->setClientID(clientID);
            existing->setPriority(priority);
            existing->setSocketTrafficClass(level);
            existing->setStateFlags(existing->stateFlags() | kSVXGenericConnectionOpened);
            if (existing->sd() != -1 || existing->connectError()) {
                existing->setStateFlags(existing->stateFlags() | kSVXGenericConnectionHandlerCalled);
                const int descriptor = existing->sd();
                const std::optional<platform::Error> error = existing->connectError();
                existing->setSd(-1);
                existing->setConnectError(std::nullopt);
                SVXUTunSetSocketTrafficClass(descriptor, TrafficClassForSVXOpenSocketPriorityLevel(level));
                if (request.completion) {
                    queueOf(request.queue)
                        .async([completion = request.completion, version = record.controlChannelVersion(),
                                flags = record.capabilityFlags(), instanceID = record.instanceID(),
                                minimum = record.serviceMinCompatibilityVersion(), descriptor, error] {
                            completion(version, flags, instanceID.data(), minimum, descriptor, error);
                        });
                } else if (descriptor != -1) {
                    ::close(descriptor);  // nobody takes it
                }
            } else {
                existing->setOpenSocketCompletionHandler(request.completion);
                existing->setCompletionQueue(request.queue);
            }
            return;
        }
        removeConnection(existing, record, kRemoveCodeReplace, kRemoveReasonReplace);
    }

    std::uint16_t localPort = 0;
    if (SVXPortMap_RandomPort(record.portMap(), &localPort) != 0) {
        SVX_LOG_DEFAULT(kLogCategory, "%s: cannot allocate new port for service %s name %s", record.vifName(),
                        service, id.name());
        failOpen(request.completion, request.queue, kErrorOpenFailed,
                 platform::format("%@: openSocketWithOptions unable to allocate new port - cannot continue",
                                  record.vifName()));
        return;
    }
    const SVXSockAddrWrapperPair addressPair = SVXSockAddrWrapperPair::wrapperPairWithLocalAddress(
        platform::SVXSockAddrWrapper::wrapperWithWrapper(record.localSA(), localPort),
        platform::SVXSockAddrWrapper::wrapperWithWrapper(record.remoteSA(), kDataChannelRemotePort));

    const bool protect = m_encryptionEnabled && encryptionMethod == 0;
    std::shared_ptr<SVXGenericConnection> connection =
        protect ? SVXGenericConnection::initWithConnectionID(id, protocol, kDataChannelKeyMaterialLength)
                : SVXGenericConnection::initWithConnectionID(id, protocol);
    std::optional<platform::Value::Data> message;
    if (protect) {
        if (!connection->localKeyMaterial()) {
            SVX_LOG_ERROR(kLogCategory, "%s: no key material for the encrypted channel", record.vifName());
            SVXPortMap_ReleaseConnectionPort(record.portMap(), localPort);
            failOpen(
                request.completion, request.queue, kErrorOpenFailed,
                platform::format("%@: openSocketWithOptions unable to create new device - cannot continue",
                                 record.hzquuid()));
            return;
        }
        std::uint32_t ssrc = 0;
        do
            ssrc = platform::secureRandomUInt32();
        while (SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(record.outgoingEncryptionTableBySSRC(), ssrc));
        connection->setSSRCSend(ssrc);
        connection->setSeqSendStart(static_cast<std::uint16_t>(platform::secureRandomUInt32()));
        connection->setSeqSend(connection->seqSendStart());
        connection->setEncryptionEnabled(true);
        message = createSetupEncryptedChannelMessage(
            protocol, localPort, kDataChannelRemotePort, connection->localConnectionGUID(), std::nullopt,
            id.account(), id.service(), id.name(), ssrc, connection->seqSendStart(),
            std::span(connection->localKeyMaterial(),
                      static_cast<std::size_t>(connection->keyMaterialLength())));
        SVX_LOG_DEFAULT(
            kLogCategory,
            "%s: send setup encrypted channel message ports[%u:::%u] guid[%s] ssrc:%08x startSeq:%04x",
            record.vifName(), localPort, kDataChannelRemotePort, connection->localConnectionGUID(), ssrc,
            connection->seqSendStart());
        SimpleUInt32ToObjectTable_SetObjectForKey(record.outgoingEncryptionTableBySSRC(), ssrc, connection);
    } else {
        message = createSetupChannelMessage(protocol, localPort, kDataChannelRemotePort,
                                            connection->localConnectionGUID(), std::nullopt, id.account(),
                                            id.service(), id.name());
        SVX_LOG_DEFAULT(kLogCategory, "%s: send setup channel message ports[%u:::%u] guid[%s]",
                        record.vifName(), localPort, kDataChannelRemotePort,
                        connection->localConnectionGUID());
    }
    connection->setPriority(priority);
    connection->setSocketTrafficClass(level);
    connection->setHasMoreData(true);
    connection->setStateFlags(kSVXGenericConnectionOpened);
    connection->setOpenSocketCompletionHandler(request.completion);
    connection->setCompletionQueue(request.queue);
    connection->setAddressPair(addressPair);
    connection->setClientID(clientID);
    record.connectionsByID()[id] = connection;
    SVX_LOG_DEFAULT(kLogCategory, "%s: setting up new connection [%s] for ID [%s] deviceInfo[%s]",
                    record.vifName(), connection->description(), id.description(), record.description());
    if (record.controlChannel())
        record.controlChannel()->sendMessage(message);
    connection->setStateFlags(connection->stateFlags() | kSVXGenericConnectionControlSent);
}

// --- close ---

void SVXUTunController::closeSocketWithOptions(const Value::Dict& options) {
    closeSocketWithOptions(options, std::shared_ptr<platform::Queue>(), nullptr);
}

void SVXUTunController::closeSocketWithOptions(const Value::Dict& options, platform::Queue& queue,
                                               CloseSocketCompletionHandler completion) {
    closeSocketWithOptions(options, unownedQueue(queue), std::move(completion));
}

void SVXUTunController::closeSocketWithOptions(const Value::Dict& options,
                                               std::shared_ptr<platform::Queue> queue,
                                               CloseSocketCompletionHandler completion) {
    m_transportThread->addBlock(
        [this, options, queue = std::move(queue), completion = std::move(completion)](bool cancelled) {
            if (!cancelled)
                closeSocketOnTransportThread(options, queue, completion);
        });
}

void SVXUTunController::closeSocketOnTransportThread(const Value::Dict& options,
                                                     const std::shared_ptr<platform::Queue>& queue,
                                                     const CloseSocketCompletionHandler& completion) {
    const std::string hzquuid = stringOption(options, SVXOpenSocketOptionHzqUUIDKey).value_or("");
    const std::optional<std::string> deviceUniqueID =
        stringOption(options, SVXOpenSocketOptionDeviceUniqueIDKey);
    SVXDeviceConnectionInfo* record = hzquuid.empty() ? nullptr : deviceConnectionInfoForHzquuid(hzquuid);
    if (hzquuid != kSVXDefaultPairedDeviceID) {
        const std::optional<std::string> recorded =
            record && record->controlChannel() ? record->controlChannel()->deviceUniqueID() : std::nullopt;
        if (!record || recorded != deviceUniqueID) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "closeSocketWithOptions found deviceUniqueID mismatch (%s != %s), ignore.",
                            recorded.value_or("(null)"), deviceUniqueID.value_or("(null)"));
            return;
        }
    }
    const auto id = connectionIDFor(options);
    const std::shared_ptr<SVXGenericConnection> connection = record ? connectionForID(*record, id) : nullptr;
    if (record && record->linkManagerConnected()) {
        closeDataConnectionWithDeviceConnectionInfo(*record, options);
        checkSuspendTrafficForDevice(*record, true);
    } else if (record) {
        const std::string identifier = cancelIdentifierFor(id);
        bool cancelledOpen = false;
        record->cancelBlockOnLinkConnectWithID(&identifier, &cancelledOpen);
        if (cancelledOpen) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Canceled a previously scheduled openSocket for %s. Not scheduling closeSocket.",
                            id.description());
            return;
        }
        SVX_LOG_DEFAULT(kLogCategory, "Add a block for data channel close on link connects.");
        std::weak_ptr<SVXDeviceConnectionInfo> weakRecord = sharedDeviceConnectionInfo(*record);
        record->addBlocksOnLinkConnect(
            [this, weakRecord, options](bool cancel, const std::string* cancelID, bool*) {
                if (cancel || cancelID)
                    return;
                if (auto waited = weakRecord.lock()) {
                    closeDataConnectionWithDeviceConnectionInfo(*waited, options);
                    checkSuspendTrafficForDevice(*waited, true);
                }
            });
    }
    if (completion) {
        // Read here, where the connection's counters change, rather than on the completion's queue.
        const std::uint64_t packetsSent = connection ? connection->packetsSent() : 0;
        const std::uint64_t bytesSent = connection ? connection->bytesSent() : 0;
        const std::uint64_t packetsReceived = connection ? connection->packetsReceived() : 0;
        const std::uint64_t bytesReceived = connection ? connection->bytesReceived() : 0;
        platform::Queue& target = queue ? *queue : platform::Queue::global(platform::QoS::Background);
        target.async([completion, packetsSent, bytesSent, packetsReceived, bytesReceived] {
            completion(packetsSent, bytesSent, packetsReceived, bytesReceived);
        });
    }
    if (hasOption(options, SVXOpenSocketOptionPhoneCallKey) && m_linkManager)
        m_linkManager->setIsOnPhoneCall(false, hzquuid);
}

void SVXUTunController::closeDataConnectionWithDeviceConnectionInfo(SVXDeviceConnectionInfo& record,
                                                                    const Value::Dict& options) {
    const auto connection = connectionForID(record, connectionIDFor(options));
    SVX_LOG_DEFAULT(kLogCategory, "%s: closeSocketWithOptions called with options [%s] (connection %s)",
                    record.vifName(), optionsText(options), connectionText(connection));
    // A connection the peer made and no local client claimed stays for the client to come.
    if (!connection || !(connection->stateFlags() & kSVXGenericConnectionOpened))
        return;
    const auto& id = *connection->connectionID();
    const auto message = createCloseChannelMessage(guidOrNone(connection->localConnectionGUID()),
                                                   guidOrNone(connection->remoteConnectionGUID()),
                                                   id.account(), id.service(), id.name());
    if (message) {
        SVX_LOG_DEFAULT(kLogCategory, "%s: control message [%s] created for connection %s", record.vifName(),
                        SVXUTunControlMessageSummary(*message), connection->description());
        if (record.controlChannel())
            record.controlChannel()->sendMessage(message);
    }
    removeConnection(connection, record, kRemoveCodeClose, kRemoveReasonClose);
}

// --- a client's clean-up ---

void SVXUTunController::cleanupSocketsForClient(const std::string& clientID) {
    m_transportThread->addBlock([this, clientID](bool cancelled) {
        if (cancelled)
            return;
        if (clientID.empty()) {
            SVX_LOG_DEFAULT(kLogCategory, "cleanupSocketsForClient: clientID is nil.");
            return;
        }
        std::vector<std::shared_ptr<SVXDeviceConnectionInfo>> records;
        for (int i = 0; i < m_deviceConnectionInfoTableByHzquuid.elementCount; ++i)
            records.push_back(m_deviceConnectionInfoTableByHzquuid.elements[i].object);
        for (const auto& record : records) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Device %s: utun cleaning up device connection info: %s, clientID: %s",
                            record->hzquuid(), record->description(), clientID);
            bool cancelledOpen = false;
            record->cancelBlockOnLinkConnectWithID(&clientID, &cancelledOpen);
            std::vector<std::shared_ptr<SVXGenericConnection>> owned;
            auto* table = record->connectionsTableByLocalRemotePortKey();
            for (int i = 0; i < table->elementCount; ++i) {
                const auto& connection = table->elements[i].object;
                if (connection && ::strcasecmp(connection->clientID().c_str(), clientID.c_str()) == 0) {
                    SVX_LOG_DEFAULT(
                        kLogCategory, "utun cleaning up connection for service %s",
                        connection->connectionID() ? connection->connectionID()->service() : "(null)");
                    owned.push_back(connection);
                }
            }
            for (const auto& connection : owned) {
                const auto id = connection->connectionID();
                const auto message = createCloseChannelMessage(guidOrNone(connection->localConnectionGUID()),
                                                               guidOrNone(connection->remoteConnectionGUID()),
                                                               id ? id->account() : "",
                                                               id ? id->service() : "", id ? id->name() : "");
                if (message) {
                    SVX_LOG_DEFAULT(
                        kLogCategory, "%s: close channel control message [%s] created for connection %s",
                        record->vifName(), SVXUTunControlMessageSummary(*message), connection->description());
                    if (record->controlChannel())
                        record->controlChannel()->sendMessage(message);
                }
                removeConnection(connection, *record, kRemoveCodeClientCleanup, kRemoveReasonClientCleanup);
            }
        }
    });
}

// --- suspend and resume ---

void SVXUTunController::suspendSocketWithOptions(const Value::Dict& options) {
    m_transportThread->addBlock([this, options](bool cancelled) {
        if (cancelled)
            return;
        const std::string hzquuid = stringOption(options, SVXOpenSocketOptionHzqUUIDKey).value_or("");
        SVXDeviceConnectionInfo* record = hzquuid.empty() ? nullptr : deviceConnectionInfoForHzquuid(hzquuid);
        const auto connection = record ? connectionForID(*record, connectionIDFor(options)) : nullptr;
        SVX_LOG_DEFAULT(kLogCategory, "%s: suspendSocketWithOptions called with options [%s] (connection %s)",
                        hzquuid, optionsText(options), connectionText(connection));
        if (!connection || connection->suspended())
            return;
        connection->setSuspended(true);
        checkSuspendTrafficForDevice(*record, boolOption(options, SVXOpenSocketOptionSuspendWaitKey));
    });
}

void SVXUTunController::resumeSocketWithOptions(const Value::Dict& options) {
    m_transportThread->addBlock([this, options](bool cancelled) {
        if (cancelled)
            return;
        const std::string hzquuid = stringOption(options, SVXOpenSocketOptionHzqUUIDKey).value_or("");
        const std::optional<std::string> deviceUniqueID =
            stringOption(options, SVXOpenSocketOptionDeviceUniqueIDKey);
        SVXDeviceConnectionInfo* record = hzquuid.empty() ? nullptr : deviceConnectionInfoForHzquuid(hzquuid);
        const auto connection = record ? connectionForID(*record, connectionIDFor(options)) : nullptr;
        SVX_LOG_DEFAULT(kLogCategory, "%s: resumeSocketWithOptions called with options [%s] (connection %s)",
                        hzquuid, optionsText(options), connectionText(connection));
        if (m_linkManager)
            m_linkManager->startLinkForDeviceUniqueID(deviceUniqueID, hzquuid);
        if (connection && connection->suspended()) {
            connection->setSuspended(false);
            checkSuspendTrafficForDevice(*record, false);
        }
    });
}

// --- suspend-traffic check ---

void SVXUTunController::checkSuspendTrafficForDevice(SVXDeviceConnectionInfo& record, bool wait) {
    const double now = SVXMonotonicTime();
    if (!wait) {
        record.setSuspendTrafficCheckTime(0);
        doCheckSuspendTrafficForDevice(record);
        return;
    }
    if (record.suspendTrafficCheckTime() != 0) {
        // The pending timer finds the later time and waits again.
        SVX_LOG_DEFAULT(kLogCategory, "Extending suspend traffic check by %0.2lf seconds",
                        now + kSuspendTrafficCheckWait - record.suspendTrafficCheckTime());
        record.setSuspendTrafficCheckTime(now + kSuspendTrafficCheckWait);
        return;
    }
    record.setSuspendTrafficCheckTime(now + kSuspendTrafficCheckWait);
    const double delay = kSuspendTrafficCheckWait + kSuspendTrafficCheckTimerSlack;
    SVX_LOG_DEFAULT(kLogCategory, "Scheduling a suspend traffic check in %0.2lf seconds", delay);
    scheduleSuspendTrafficCheck(record, delay);
}

void SVXUTunController::scheduleSuspendTrafficCheck(SVXDeviceConnectionInfo& record, double delay) {
    std::weak_ptr<bool> alive = m_alive;
    std::weak_ptr<SVXDeviceConnectionInfo> weakRecord = sharedDeviceConnectionInfo(record);
    platform::Queue::main().asyncAfter(delay, [this, alive, weakRecord] {
        if (alive.expired())
            return;
        m_transportThread->addBlock([this, alive, weakRecord](bool cancelled) {
            if (cancelled || alive.expired())
                return;
            if (auto checked = weakRecord.lock())
                doCheckSuspendTrafficForDevice(*checked);
        });
    });
}

void SVXUTunController::doCheckSuspendTrafficForDevice(SVXDeviceConnectionInfo& record) {
    const double now = SVXMonotonicTime();
    if (record.suspendTrafficCheckTime() > now) {
        const double delay = record.suspendTrafficCheckTime() - now + kSuspendTrafficCheckTimerSlack;
        SVX_LOG_DEFAULT(kLogCategory, "Rescheduling suspend traffic check in %0.2lf seconds", delay);
        scheduleSuspendTrafficCheck(record, delay);
        return;
    }
    unsigned long connections = 0, suspended = 0;
    for (const auto& [id, connection] : record.connectionsByID()) {
        ++connections;
        if (connection->suspended())
            ++suspended;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Suspend traffic check: connections %lu =? suspended connections %lu",
                    connections, suspended);
    if (connections == suspended) {
        if (record.utunSocket() != -1)
            m_transportThread->suspendSocket(record.utunSocket(), platform::TransportThread::kDirectionRead);
        record.setSuspendTraffic(true);
        if (m_linkManager)
            m_linkManager->stopLinkForDeviceUniqueID(record.deviceUniqueID(), record.hzquuid(), true);
    } else {
        // Reading resumes with the link callbacks, not here.
        record.setSuspendTraffic(false);
    }
    record.setSuspendTrafficCheckTime(0);
}

// --- default paired device ---

std::optional<SVXUTunControlChannel::DefaultPairedDeviceOptions>
SVXUTunController::defaultPairdDeviceOptions() {
    const SVXUTunControlChannel::Collaborators collaborators = controlChannelCollaborators();
    platform::obrelle::FullIdentityRef localIdentity;
    if (collaborators.latestIdentityForDataProtectionClass)
        localIdentity = collaborators.latestIdentityForDataProtectionClass(kDataProtectionClassD);
    SVXPairingManager* pairing = m_pairingManager.load();
    const std::optional<platform::Value::Data> keyData =
        pairing ? pairing->pairedDevicePublicKey() : std::nullopt;
    platform::obrelle::PublicIdentityRef remoteIdentity;
    if (keyData && collaborators.obrelle && collaborators.obrelle->publicIdentityCreateFromData) {
        auto created = collaborators.obrelle->publicIdentityCreateFromData(*keyData);
        if (created.ok())
            remoteIdentity = created.value();
        else
            SVX_LOG_DEFAULT(kLogCategory, "Failed creating public identity from data: %@  (Error: %@)",
                            platform::format("%zu bytes", keyData->size()), created.error());
    }
    if (!localIdentity || !remoteIdentity)
        return std::nullopt;
    return SVXUTunControlChannel::DefaultPairedDeviceOptions{std::move(localIdentity),
                                                             std::move(remoteIdentity)};
}

}  // namespace svx
