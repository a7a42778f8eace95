#include "daemon/sessions/session_connection.h"

#include <utility>

#include "platform/format.h"
#include "platform/log.h"
#include "platform/plist.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXSessionConnection";
constexpr const char* kCallLogCategory = "VC";
constexpr const char* kAVLogCategory = "YrxAVInterface";

using platform::Value;

std::int32_t didStartValue(const Value::Dict& userInfo, const char* key) {
    auto it = userInfo.find(key);
    if (it == userInfo.end())
        return 0;
    return static_cast<std::int32_t>(it->second.asIntegral().value_or(0));
}

Value optionalValue(const std::optional<Value::Dict>& dict) {
    return dict ? Value(*dict) : Value();
}

Value optionalValue(const std::optional<platform::Error>& error) {
    return error ? error->toValue() : Value();
}

}  // namespace

SVXSessionConnection::OptionalData SVXSessionConnection::archiveConnectionData(const ConnectionData& data) {
    if (!data.connectionData && !data.skeData)
        return std::nullopt;
    Value::Dict archive;
    if (data.connectionData)
        archive[kSVXConnectionDataKey] = Value(*data.connectionData);
    if (data.skeData)
        archive[kSVXConnectionDataSKEKey] = Value(*data.skeData);
    if (data.cn)
        archive[kSVXConnectionDataCNKey] = Value(*data.cn);
    auto encoded = platform::plist::encodeBinary(Value(std::move(archive)));
    if (!encoded) {
        SVX_LOG_ERROR(kLogCategory, "Exception caught archiving connectionData, skeData Exception: %@",
                      encoded.error().toValue());
        return platform::Value::Data();
    }
    return std::move(encoded.value());
}

std::optional<SVXSessionConnection::ConnectionData> SVXSessionConnection::unarchiveConnectionData(
    std::span<const std::uint8_t> bytes) {
    auto decoded = platform::plist::decodeBinary(bytes);
    if (!decoded)
        return std::nullopt;
    const Value::Dict* archive = decoded.value().asDict();
    if (!archive)
        return std::nullopt;
    ConnectionData data;
    // Every present entry must be of its kind; absent ones read back as nothing.
    for (const auto& [key, value] : *archive) {
        if (key == kSVXConnectionDataKey || key == kSVXConnectionDataSKEKey) {
            if (!value.asData())
                return std::nullopt;
            (key == kSVXConnectionDataKey ? data.connectionData : data.skeData) = *value.asData();
        } else if (key == kSVXConnectionDataCNKey) {
            if (!value.asString())
                return std::nullopt;
            data.cn = *value.asString();
        }
    }
    return data;
}

std::shared_ptr<SVXSessionConnection> SVXSessionConnection::create(std::shared_ptr<platform::Queue> queue,
                                                                   platform::PushIdentitySource* identity) {
    if (!queue)
        queue = platform::Queue::createSerial(kSVXSessionConnectionQueueName);
    auto connection = std::shared_ptr<SVXSessionConnection>(new SVXSessionConnection(
        std::move(queue), identity ? *identity : platform::PushIdentitySource::shared()));
    if (connection->m_connection)
        connection->m_connection->setDelegate(std::weak_ptr<platform::SendrikDelegate>(connection));
    return connection;
}

SVXSessionConnection::SVXSessionConnection(std::shared_ptr<platform::Queue> queue,
                                           platform::PushIdentitySource& identity)
    : m_connectionQueue(std::move(queue)), m_identity(identity) {
    if (auto engineClass = platform::Sendrik::engineClass())
        m_connection = engineClass();
}

SVXSessionConnection::~SVXSessionConnection() {
    stopAllCalls();
    SVX_LOG_DEFAULT(kLogCategory, "Cleaning up: %@", description());
    if (m_connection)
        m_connection->setDelegate({});
}

std::string SVXSessionConnection::description() const {
    return platform::format("<SVXSessionConnection: %p callID %d active %d records %zu>",
                            static_cast<const void*>(this), m_callID, m_connectionActive ? 1 : 0,
                            m_connectionInfos.size());
}

void SVXSessionConnection::stopAllCalls() {
    for (const auto& info : m_connectionInfos) {
        info->setState(kSVXSessionConnectionInfoStateFinished);
        if (m_connection)
            m_connection->stopCallID(static_cast<std::int32_t>(info->callID()));
    }
}

void SVXSessionConnection::onQueue(std::function<void(SVXSessionConnection&)> work) {
    m_connectionQueue->async([weak = weak_from_this(), work = std::move(work)] {
        if (auto self = weak.lock())
            work(*self);
    });
}

void SVXSessionConnection::toDelegate(
    std::function<void(SVXSessionConnectionDelegate&, SVXSessionConnection&)> call) {
    platform::Queue::main().async([weak = weak_from_this(), delegate = m_delegate, call = std::move(call)] {
        auto connection = weak.lock();
        auto target = delegate.lock();
        if (connection && target)
            call(*target, *connection);
    });
}

std::shared_ptr<SVXSessionConnectionInfo> SVXSessionConnection::newConnectionInfo() const {
    return std::make_shared<SVXSessionConnectionInfo>(SVXPushIdentityCommonName(m_identity));
}

std::optional<Value::Dict> SVXSessionConnection::remoteInviteDictionary(
    const SVXSessionConnectionInfo& info) {
    if (!info.remoteSKEData() && !info.remoteICEData())
        return std::nullopt;
    Value::Dict dictionary;
    if (info.remoteSKEData())
        dictionary[platform::SendrikInviteDataSKEBlob] = Value(*info.remoteSKEData());
    if (info.remoteICEData())
        dictionary[platform::SendrikInviteDataConnectionBlob] = Value(*info.remoteICEData());
    return dictionary;
}

platform::VCCapabilities SVXSessionConnection::capabilities() const {
    return {.keyExchangeEnabled = true,
            .audioEnabled = m_connectionEnableAudio,
            .videoEnabled = false,
            .dtlsEnabled = true};
}

void SVXSessionConnection::createConnectionData(bool requiresWifi, ConnectionDataHandler handler) {
    SVX_LOG_DEFAULT(kLogCategory,
                    "createConnectionData: requiresWifi = %d, dataReadyHandler = %p, _connectionQueue = %p",
                    requiresWifi ? 1 : 0, handler ? static_cast<const void*>(&handler) : nullptr,
                    static_cast<const void*>(m_connectionQueue.get()));
    if (!handler)
        return;
    onQueue([requiresWifi, handler = std::move(handler)](SVXSessionConnection& self) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "_connectionQueue: createConnectionData: requiresWifi = %d, dataReadyHandler = %p, "
                        "_connection = %p",
                        requiresWifi ? 1 : 0, static_cast<const void*>(&handler),
                        static_cast<const void*>(self.m_connection.get()));
        auto info = self.connectionInfoWithState(kSVXSessionConnectionInfoStateNew);
        if (!info)
            info = self.newConnectionInfo();
        if (self.m_connection)
            info->setCallID(static_cast<std::uint32_t>(self.m_connection->initializeNewCall()));
        info->setState(kSVXSessionConnectionInfoStateCallOpened);
        if (std::find(self.m_connectionInfos.begin(), self.m_connectionInfos.end(), info) ==
            self.m_connectionInfos.end())
            self.m_connectionInfos.push_back(info);
        const auto remote = remoteInviteDictionary(*info);
        SVX_LOG_DEFAULT(
            kLogCategory,
            "_connectionQueue: calling inviteDictionaryForCallID for callID = %d, [connectionInfo "
            "peerCN] = %@ ",
            static_cast<std::int32_t>(info->callID()), info->peerCN() ? Value(*info->peerCN()) : Value());
        if (!self.m_connection)
            return;
        const auto callID = static_cast<std::int32_t>(info->callID());
        if (info->peerCN())
            self.m_connection->setPeerCN(*info->peerCN(), callID);
        self.m_connection->inviteDictionaryForCallID(
            callID, remote, 0.0,
            [weak = self.weak_from_this(), info, handler](const std::optional<Value::Dict>& inviteDictionary,
                                                          const std::optional<platform::Error>& error) {
                if (auto connection = weak.lock())
                    connection->finishInvite(info, inviteDictionary, error, handler);
            },
            *self.m_connectionQueue);
    });
}

void SVXSessionConnection::finishInvite(const std::shared_ptr<SVXSessionConnectionInfo>& info,
                                        const std::optional<Value::Dict>& inviteDictionary,
                                        const std::optional<platform::Error>& error,
                                        const ConnectionDataHandler& handler) {
    SVX_LOG_DEFAULT(kCallLogCategory, "   AV Response: %@   Error: %@", optionalValue(inviteDictionary),
                    optionalValue(error));
    auto blob = [&inviteDictionary](const char* key) -> OptionalData {
        if (!inviteDictionary)
            return std::nullopt;
        auto it = inviteDictionary->find(key);
        if (it == inviteDictionary->end() || !it->second.asData())
            return std::nullopt;
        return *it->second.asData();
    };
    const OptionalData connectionData = blob(platform::SendrikInviteDataConnectionBlob);
    SVX_LOG_DEFAULT(kCallLogCategory, "Got connection data: %p",
                    connectionData ? static_cast<const void*>(connectionData->data()) : nullptr);
    if (error)
        SVX_LOG_ERROR(kLogCategory, "Connection data error: %@", error->toValue());
    const OptionalData skeData = blob(platform::SendrikInviteDataSKEBlob);
    // Without the peer's key-exchange data beside its connection blob, none is expected back.
    if (!skeData && !(info->remoteICEData() && !info->remoteSKEData()))
        SVX_LOG_ERROR(kLogCategory, "skeData was nil");
    info->setLocalSKEData(skeData);
    info->setLocalICEData(connectionData);
    if (error) {
        info->setState(kSVXSessionConnectionInfoStateFinished);
        if (m_connection)
            m_connection->stopCallID(static_cast<std::int32_t>(info->callID()));
    }
    auto archive =
        archiveConnectionData({.connectionData = connectionData, .skeData = skeData, .cn = info->localCN()});
    platform::Queue::main().async(
        [handler, archive = std::move(archive), error] { handler(archive, error); });
}

void SVXSessionConnection::receivedRemoteConnectionData(const platform::Value::Data& data) {
    onQueue([data](SVXSessionConnection& self) {
        const auto peer = unarchiveConnectionData(data);
        if (!peer) {
            SVX_LOG_ERROR(kLogCategory,
                          "Ignoring remote connection data that is no readable archive (%zu bytes)",
                          data.size());
            return;
        }
        auto info = self.connectionInfoWithState(kSVXSessionConnectionInfoStateCallOpened);
        if (!info)
            info = self.connectionInfoWithState(kSVXSessionConnectionInfoStateNew);
        if (!info) {
            info = self.newConnectionInfo();
            self.m_connectionInfos.push_back(info);
        }
        info->setRemoteICEData(peer->connectionData);
        info->setRemoteSKEData(peer->skeData);
        info->setPeerCN(peer->cn);
    });
}

bool SVXSessionConnection::startConnectionAsInitiator(bool initiator, std::uint32_t peerProtocolVersion,
                                                      ErrorHandler errorHandler) {
    onQueue([initiator, peerProtocolVersion,
             errorHandler = std::move(errorHandler)](SVXSessionConnection& self) {
        auto info = self.connectionInfoWithState(kSVXSessionConnectionInfoStateCallOpened);
        if (!info)
            info = self.connectionInfoWithState(kSVXSessionConnectionInfoStateNew);
        if (!info) {
            // Nothing to start: the engine would get call 0 without invite data.
            SVX_LOG_ERROR(kLogCategory, "No call to start, connectionInfos = %zu",
                          self.m_connectionInfos.size());
            if (errorHandler)
                errorHandler(platform::Error::withDescription(kSVXSessionConnectionErrorDomain,
                                                              kSVXSessionConnectionErrorNoCall,
                                                              "No engine call to start"));
            return;
        }
        const auto remote = remoteInviteDictionary(*info);
        const auto capabilities = self.capabilities();
        SVX_LOG_DEFAULT(kCallLogCategory, "Calling startConnection");
        info->setState(kSVXSessionConnectionInfoStateConnecting);
        const auto callID = static_cast<std::int32_t>(info->callID());
        std::optional<platform::Error> startError;
        if (self.m_connection) {
            if (info->peerCN())
                self.m_connection->setPeerCN(*info->peerCN(), callID);
            self.m_connection->setPeerProtocolVersion(peerProtocolVersion <= 1 ? 0 : 1, callID);
            self.m_connection->startConnectionWithCallID(callID, remote, initiator, std::nullopt, false,
                                                         capabilities, startError);
        }
        if (startError && errorHandler)
            errorHandler(*startError);
        SVX_LOG_DEFAULT(
            kAVLogCategory,
            "Calling startConnectionWithCallID %p, %@, connectionInfo = %@, startError = %@, "
            "connectionInfos = %zu, [connectionInfo remoteInviteData] = %@",
            static_cast<const void*>(self.m_connection.get()),
            platform::format("key exchange %d audio %d video %d DTLS %d", capabilities.keyExchangeEnabled,
                             capabilities.audioEnabled, capabilities.videoEnabled, capabilities.dtlsEnabled),
            info->description(), optionalValue(startError), self.m_connectionInfos.size(),
            optionalValue(remote));
    });
    return true;
}

bool SVXSessionConnection::stopConnection() {
    onQueue([](SVXSessionConnection& self) { self.stopAllCalls(); });
    return true;
}

void SVXSessionConnection::sendData(const platform::Value::Data& data) {
    onQueue([data](SVXSessionConnection& self) {
        if (!self.m_connection) {
            SVX_LOG_ERROR(kLogCategory, "No connection, bailing...");
            return;
        }
        if (data.empty()) {
            SVX_LOG_ERROR(kLogCategory, "No data to send, bailing...");
            return;
        }
        self.m_connection->sendData(data, self.m_callID, false);
    });
}

std::uint32_t SVXSessionConnection::natType() const {
    return m_connection ? m_connection->natType() : 0;
}

std::int32_t SVXSessionConnection::bestCallID() const {
    std::shared_ptr<SVXSessionConnectionInfo> live, notStarted, notFinished;
    std::int32_t last = 0;
    for (const auto& info : m_connectionInfos) {
        if (!info->isFinished() && !info->isBeingHandedOff())
            live = info;
        if (info->state() <= kSVXSessionConnectionInfoStateConnecting)
            notStarted = info;
        if (!info->isFinished())
            notFinished = info;
        last = static_cast<std::int32_t>(info->callID());
    }
    for (const auto& chosen : {live, notStarted, notFinished}) {
        if (chosen)
            return static_cast<std::int32_t>(chosen->callID());
    }
    return last;
}

std::shared_ptr<SVXSessionConnectionInfo> SVXSessionConnection::connectionInfoWithState(
    std::int32_t state) const {
    for (const auto& info : m_connectionInfos) {
        if (info->state() == state)
            return info;
    }
    return nullptr;
}

std::shared_ptr<SVXSessionConnectionInfo> SVXSessionConnection::connectionInfoForCallID(
    std::int32_t callID) const {
    for (const auto& info : m_connectionInfos) {
        if (static_cast<std::int32_t>(info->callID()) == callID)
            return info;
    }
    return nullptr;
}

void SVXSessionConnection::conferenceDidStartSession(platform::Sendrik&, bool didStart,
                                                     const Value::Dict& userInfo) {
    onQueue([didStart, userInfo](SVXSessionConnection& self) {
        std::optional<platform::Error> error;
        if (auto it = userInfo.find(platform::LvqDidStartParameter_Error); it != userInfo.end())
            error = platform::Error::fromValue(it->second);
        self.m_callID = didStartValue(userInfo, platform::LvqDidStartParameter_CallID);
        auto info = self.connectionInfoForCallID(self.m_callID);
        self.m_connType = didStartValue(userInfo, platform::LvqDidStartParameter_ConnType);
        self.m_localCell = didStartValue(userInfo, platform::LvqDidStartParameter_localUseCell);
        self.m_remoteCell = didStartValue(userInfo, platform::LvqDidStartParameter_remoteUseCell);
        SVX_LOG_DEFAULT(kLogCategory, "didStartSession %d for callID %d, error = %@", didStart ? 1 : 0,
                        self.m_callID, optionalValue(error));
        if (!info) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "didStartSession returned a callID we do not recognize %d, what we have %zu",
                            self.m_callID, self.m_connectionInfos.size());
            return;
        }
        self.m_connectionActive = didStart;
        info->setState(didStart ? kSVXSessionConnectionInfoStateStarted
                                : kSVXSessionConnectionInfoStateFinished);
        if (didStart)
            error.reset();
        self.toDelegate(
            [didStart, error](SVXSessionConnectionDelegate& delegate, SVXSessionConnection& connection) {
                delegate.connectionDidStart(connection, didStart, error);
            });
    });
}

void SVXSessionConnection::conferenceDidStopWithCallID(platform::Sendrik&, std::int32_t callID,
                                                       const std::optional<platform::Error>& error) {
    onQueue([callID, error](SVXSessionConnection& self) {
        if (!self.connectionInfoForCallID(callID)) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "didStopWithCallID returned a callID we do not recognize %d, what we have %zu",
                            callID, self.m_connectionInfos.size());
            return;
        }
        self.m_connectionActive = false;
        self.toDelegate([error](SVXSessionConnectionDelegate& delegate, SVXSessionConnection& connection) {
            delegate.connectionDidStop(connection, error);
        });
    });
}

void SVXSessionConnection::conferenceDidReceiveData(platform::Sendrik&, const Value::Data& data,
                                                    std::int32_t) {
    onQueue([data](SVXSessionConnection& self) {
        self.toDelegate([data](SVXSessionConnectionDelegate& delegate, SVXSessionConnection& connection) {
            delegate.connectionReceivedData(connection, data);
        });
    });
}

}  // namespace svx
