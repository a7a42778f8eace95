// The proximity (Bluetooth LE) service: one client per user, which advertises and scans for
// proximity types, connects to peers named by UUID and carries one data item at a time to each.
//
// There is no radio here. A client reports what it was asked on the queue it was made with, and
// two clients joined with join() stand for two devices in range of each other: a connect from one
// to the other connects both sides, data sent on one is received by the other, and what one
// advertises the other discovers while it scans for that type. Whatever is asked of a peer that is
// not joined stays pending: whoever drives the stand-in (a test) reports its outcome with the
// report...() calls. Advertising and scanning answer at once: started when powered on, a failure
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx::platform {

// Power states as the service reports them.
enum HxqLurvaneState : std::int32_t {
    kHxqLurvaneStateUnknown = 0,
    kHxqLurvaneStateResetting = 1,
    kHxqLurvaneStatePoweredOff = 2,
    kHxqLurvaneStatePoweredOn = 3,
};

// The error domain of the stand-in's failures.
inline constexpr const char* kHxqLurvaneErrorDomain = "HxqLurvaneErrorDomain";
// Advertising, scanning or a send while the service is not powered on, or to a peer not connected.
inline constexpr std::int64_t kHxqLurvaneErrorNotReady = 1;

class HxqLurvane;

// Every call runs on the client's queue.
class HxqLurvaneDelegate {
  public:
    virtual ~HxqLurvaneDelegate() = default;
    virtual void lurvaneDidUpdateState(HxqLurvane& lurvane) = 0;
    virtual void lurvaneDidStartAdvertisingOfType(HxqLurvane& lurvane, std::int32_t type) = 0;
    virtual void lurvaneDidStopAdvertisingOfType(HxqLurvane& lurvane, std::int32_t type) = 0;
    virtual void lurvaneDidFailToStartAdvertisingOfType(HxqLurvane& lurvane, std::int32_t type,
                                                        const Error& error) = 0;
    virtual void lurvaneDidStartScanningForType(HxqLurvane& lurvane, std::int32_t type) = 0;
    virtual void lurvaneDidStopScanningForType(HxqLurvane& lurvane, std::int32_t type) = 0;
    virtual void lurvaneDidFailToStartScanningForType(HxqLurvane& lurvane, std::int32_t type,
                                                      const Error& error) = 0;
    virtual void lurvaneDidDiscoverType(HxqLurvane& lurvane, std::int32_t type, const Value::Data& data,
                                        const UUID& peer) = 0;
    virtual void lurvaneDidConnectToPeer(HxqLurvane& lurvane, const UUID& peer,
                                         const std::optional<Error>& error) = 0;
    virtual void lurvaneDidDisconnectFromPeer(HxqLurvane& lurvane, const UUID& peer,
                                              const std::optional<Error>& error) = 0;
    // The service has room for the next item to that peer.
    virtual void lurvaneDidSendData(HxqLurvane& lurvane, const Value::Data& data, const UUID& peer,
                                    const std::optional<Error>& error) = 0;
    virtual void lurvaneDidReceiveData(HxqLurvane& lurvane, const Value::Data& data, const UUID& peer) = 0;
};

class HxqLurvane : public std::enable_shared_from_this<HxqLurvane> {
  public:
    // `queue` must outlive the client.
    HxqLurvane(std::weak_ptr<HxqLurvaneDelegate> delegate, Queue& queue);

    // Any thread.
    std::int32_t state() const;
    void startAdvertisingOfType(std::int32_t type, const Value::Data& data);
    void stopAdvertisingOfType(std::int32_t type);
    // No peer list: any peer.
    void startScanningForType(std::int32_t type, const Value::Data& data,
                              const std::optional<std::vector<UUID>>& peers);
    void stopScanningForType(std::int32_t type);
    void connectToPeer(const UUID& peer);
    void disconnectFromPeer(const UUID& peer);
    // Any thread; the bytes are copied before it returns.
    void sendData(const std::uint8_t* bytes, std::size_t length, const UUID& toPeer);
    std::string description() const;

    // --- driven from outside ---
    // `a` knows `b` as the peer `bIdentifier`, and `b` knows `a` as `aIdentifier`.
    static void join(const std::shared_ptr<HxqLurvane>& a, const UUID& aIdentifier,
                     const std::shared_ptr<HxqLurvane>& b, const UUID& bIdentifier);
    // Sets the state and reports it on the queue. Leaving the powered-on state drops the joined
    // connection: the other side hears of the disconnection.
    void setState(std::int32_t state);
    void reportConnection(const UUID& peer, const std::optional<Error>& error = std::nullopt);
    void reportDisconnection(const UUID& peer, const std::optional<Error>& error = std::nullopt);
    void reportSendResult(const Value::Data& data, const UUID& peer,
                          const std::optional<Error>& error = std::nullopt);
    void reportReceivedData(const Value::Data& data, const UUID& peer);
    void reportDiscovery(std::int32_t type, const Value::Data& data, const UUID& peer);

    // What was asked of the client, in order: "connect <UUID>", "disconnect <UUID>",
    // "startAdvertising <type>", "stopAdvertising <type>", "startScanning <type> [<UUID>...]",
    // "stopScanning <type>".
    std::vector<std::string> calls() const;
    // The items handed to sendData, in order.
    std::vector<std::pair<UUID, Value::Data>> sentData() const;

  private:
    struct Join {
        std::weak_ptr<HxqLurvane> other;
        UUID otherIdentifier;  // how this side names the other
        UUID ownIdentifier;    // how the other side names this one
        bool connected = false;
    };
    std::shared_ptr<HxqLurvaneDelegate> delegateNow() const;
    void post(std::function<void(HxqLurvaneDelegate&, HxqLurvane&)> call);
    // The joined peer when it is `peer`; m_mutex held.
    Join* joinedPeer(const UUID& peer);
    // The other side learns that this one connected or left.
    static void tellOther(const std::shared_ptr<HxqLurvane>& other, bool connected);
    // Reports the advertisement when this side scans for its type (and for that peer); m_mutex
    // not held.
    void discoverIfScanning(std::int32_t type, const Value::Data& data, const UUID& advertiser);
    void record(std::string call);
    // When powered on: the type's entry becomes `entry` and `join` the join, if any.
    template <class Entries, class Entry>
    bool enterIfPoweredOn(Entries& entries, std::int32_t type, Entry entry, std::optional<Join>& join);

    Queue& m_queue;
    mutable std::mutex m_mutex;
    std::weak_ptr<HxqLurvaneDelegate> m_delegate;
    std::int32_t m_state = kHxqLurvaneStateUnknown;
    std::optional<Join> m_join;
    std::vector<std::pair<std::int32_t, Value::Data>> m_advertising;
    std::vector<std::pair<std::int32_t, std::optional<std::vector<UUID>>>> m_scanning;
    std::vector<std::string> m_calls;
    std::vector<std::pair<UUID, Value::Data>> m_sent;
};

// Where the clients come from. The process's form remembers the last client it made, so that
// whoever drives the stand-in can reach it.
class Fendrasil {
  public:
    virtual ~Fendrasil() = default;
    static Fendrasil& shared();

    virtual std::shared_ptr<HxqLurvane> createLurvane(std::weak_ptr<HxqLurvaneDelegate> delegate,
                                                      Queue& queue);
    std::shared_ptr<HxqLurvane> lastLurvane() const;

  private:
    mutable std::mutex m_mutex;
    std::weak_ptr<HxqLurvane> m_last;
};

}  // namespace svx::platform
