// One real-time session's connection to the media-conferencing engine: it opens engine calls,
// produces this side's connection data (an archive of the engine's connection and key-exchange
// blobs with this device's common name) for the session's signalling, takes in the peer's, starts
// the engine connection as caller or callee, sends the session's datagrams and stops the calls.
// It keeps one record per engine call.
//
// Public operations may be called from any thread; their work runs on the connection's serial
// queue, where the records live. The engine's reports hop to that queue too. The delegate and the
// connection data completion are called on the main queue, the start error callback on the
// connection's queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/sessions/session_connection_info.h"
#include "platform/error.h"
#include "platform/push_identity.h"
#include "platform/queue.h"
#include "platform/sendrik.h"
#include "platform/value.h"

namespace svx {

inline constexpr const char* kSVXSessionConnectionQueueName = "com.orvale.svx.connection.queue";
// Keys of the connection data archive.
inline constexpr const char* kSVXConnectionDataKey = "connectionData";
inline constexpr const char* kSVXConnectionDataSKEKey = "skeData";
inline constexpr const char* kSVXConnectionDataCNKey = "cn";
inline constexpr const char* kSVXSessionConnectionErrorDomain = "SVXSessionConnectionErrorDomain";
inline constexpr std::int64_t kSVXSessionConnectionErrorNoCall = 1;

class SVXSessionConnection;

class SVXSessionConnectionDelegate {
  public:
    virtual ~SVXSessionConnectionDelegate() = default;
    virtual void connectionDidStart(SVXSessionConnection& connection, bool didStart,
                                    const std::optional<platform::Error>& error) = 0;
    virtual void connectionDidStop(SVXSessionConnection& connection,
                                   const std::optional<platform::Error>& error) = 0;
    // Datagrams of the peer; the default drops them.
    virtual void connectionReceivedData(SVXSessionConnection&, const platform::Value::Data&) {}
};

class SVXSessionConnection : public platform::SendrikDelegate,
                             public std::enable_shared_from_this<SVXSessionConnection> {
  public:
    using OptionalData = std::optional<platform::Value::Data>;
    using ConnectionDataHandler =
        std::function<void(const OptionalData& connectionData, const std::optional<platform::Error>& error)>;
    using ErrorHandler = std::function<void(const platform::Error& error)>;

    // What the two sides exchange; each entry may be absent.
    struct ConnectionData {
        OptionalData connectionData;
        OptionalData skeData;
        std::optional<std::string> cn;
    };
    // A binary property list of the present entries; none when both blobs are absent.
    static OptionalData archiveConnectionData(const ConnectionData& data);
    // None for bytes that are no such archive or hold an entry of the wrong kind.
    static std::optional<ConnectionData> unarchiveConnectionData(std::span<const std::uint8_t> bytes);

    // On `queue`, or a new serial queue of its own; records take this device's common name from
    // `identity` (the shared push identity when none).
    static std::shared_ptr<SVXSessionConnection> create(std::shared_ptr<platform::Queue> queue = nullptr,
                                                        platform::PushIdentitySource* identity = nullptr);
    ~SVXSessionConnection() override;
    SVXSessionConnection(const SVXSessionConnection&) = delete;
    SVXSessionConnection& operator=(const SVXSessionConnection&) = delete;

    // `requiresWifi` is only logged. Nothing happens without a handler.
    void createConnectionData(bool requiresWifi, ConnectionDataHandler handler);
    void receivedRemoteConnectionData(const platform::Value::Data& data);
    // Always true; failures reach `errorHandler`.
    bool startConnectionAsInitiator(bool initiator, std::uint32_t peerProtocolVersion,
                                    ErrorHandler errorHandler);
    bool stopConnection();
    void sendData(const platform::Value::Data& data);

    // Audio and mute have no effect on these connections.
    void setAudioEnabled(bool) {}
    void setMuted(bool) {}
    bool getAudioEnabled() const { return false; }
    bool muted() const { return false; }

    std::uint32_t natType() const;
    // From the engine's latest did-start report.
    std::int32_t callID() const { return m_callID; }
    std::int32_t connectionType() const { return m_connType; }
    std::int32_t localCell() const { return m_localCell; }
    std::int32_t remoteCell() const { return m_remoteCell; }
    bool connectionActive() const { return m_connectionActive; }

    // The call to use: the last one neither finished nor being handed off, else the last not yet
    // started, else the last not finished, else the last; 0 without records. On the queue.
    std::int32_t bestCallID() const;
    std::shared_ptr<SVXSessionConnectionInfo> connectionInfoWithState(std::int32_t state) const;
    std::shared_ptr<SVXSessionConnectionInfo> connectionInfoForCallID(std::int32_t callID) const;
    const std::vector<std::shared_ptr<SVXSessionConnectionInfo>>& connectionInfos() const {
        return m_connectionInfos;
    }

    std::weak_ptr<SVXSessionConnectionDelegate> delegate() const { return m_delegate; }
    void setDelegate(std::weak_ptr<SVXSessionConnectionDelegate> delegate) {
        m_delegate = std::move(delegate);
    }
    platform::Queue& connectionQueue() const { return *m_connectionQueue; }

    // --- the engine's reports ---
    void conferenceDidStartSession(platform::Sendrik& conference, bool didStart,
                                   const platform::Value::Dict& userInfo) override;
    void conferenceDidStopWithCallID(platform::Sendrik& conference, std::int32_t callID,
                                     const std::optional<platform::Error>& error) override;
    void conferenceDidReceiveData(platform::Sendrik& conference, const platform::Value::Data& data,
                                  std::int32_t callID) override;

    std::string description() const;

  private:
    SVXSessionConnection(std::shared_ptr<platform::Queue> queue, platform::PushIdentitySource& identity);

    std::shared_ptr<SVXSessionConnectionInfo> newConnectionInfo() const;
    // The peer's invite dictionary of the record; none when it holds neither blob.
    static std::optional<platform::Value::Dict> remoteInviteDictionary(const SVXSessionConnectionInfo& info);
    platform::VCCapabilities capabilities() const;
    void finishInvite(const std::shared_ptr<SVXSessionConnectionInfo>& info,
                      const std::optional<platform::Value::Dict>& inviteDictionary,
                      const std::optional<platform::Error>& error, const ConnectionDataHandler& handler);
    // Runs `work` on the queue while the connection lives.
    void onQueue(std::function<void(SVXSessionConnection&)> work);
    void stopAllCalls();
    // Calls the delegate on the main queue, while both it and the connection live.
    void toDelegate(std::function<void(SVXSessionConnectionDelegate&, SVXSessionConnection&)> call);

    std::shared_ptr<platform::Sendrik> m_connection;
    std::vector<std::shared_ptr<SVXSessionConnectionInfo>> m_connectionInfos;
    std::shared_ptr<platform::Queue> m_connectionQueue;
    std::weak_ptr<SVXSessionConnectionDelegate> m_delegate;
    std::int32_t m_callID = 0;
    std::int32_t m_connType = 0;
    std::int32_t m_localCell = 0;
    std::int32_t m_remoteCell = 0;
    bool m_connectionActive = false;
    bool m_connectionEnableAudio = false;
    platform::PushIdentitySource& m_identity;
};

}  // namespace svx
