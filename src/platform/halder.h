// Bluetooth: a peripheral manager that advertises this device and a scalable pipe manager that
// registers an endpoint and reports the pipes a central opens to it.
//
// There is no radio here. The managers keep their state and report what the code asked for; their
// states and pipes are driven from outside (a test, or the daemon's loopback stand-in), and every
// report is delivered on the queue a manager was created with. A pipe is a connected stream socket
// with the peer's identifier and its "hostState" value.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/queue.h"

namespace svx::platform {

// Manager states as the managers report them.
enum HzqManagerState : std::int64_t {
    kHzqManagerStateUnknown = 0,
    kHzqManagerStateResetting = 1,
    kHzqManagerStateUnsupported = 2,
    kHzqManagerStateUnauthorized = 3,
    kHzqManagerStatePoweredOff = 4,
    kHzqManagerStatePoweredOn = 5,
};

// The remote device of a pipe. "hostState": 0 unknown, 1 asleep, anything else awake.
class HzqPeer {
  public:
    explicit HzqPeer(std::optional<std::string> identifier) : m_identifier(std::move(identifier)) {}
    const std::optional<std::string>& identifier() const { return m_identifier; }

    std::int64_t hostState() const;
    // Changes the value and tells every observer, on the calling thread.
    void setHostState(std::int64_t hostState);
    // The observer runs after every change until removed; returns its token.
    int addHostStateObserver(std::function<void()> observer);
    void removeHostStateObserver(int token);

  private:
    const std::optional<std::string> m_identifier;
    mutable std::mutex m_mutex;
    std::int64_t m_hostState = 0;
    int m_nextToken = 1;
    std::vector<std::pair<int, std::function<void()>>> m_observers;
};

class HzqScalablePipe {
  public:
    // Takes the socket (closed with the pipe); -1 stands for an output stream without a socket.
    HzqScalablePipe(std::string name, std::shared_ptr<HzqPeer> peer, int socket);
    ~HzqScalablePipe();
    HzqScalablePipe(const HzqScalablePipe&) = delete;
    HzqScalablePipe& operator=(const HzqScalablePipe&) = delete;

    const std::string& name() const { return m_name; }
    // The remote device; none when the platform does not know it.
    const std::shared_ptr<HzqPeer>& peer() const { return m_peer; }
    // The native socket of the pipe's output stream, none when it has none.
    std::optional<int> outputStreamNativeSocket() const;
    std::string description() const;

  private:
    const std::string m_name;
    const std::shared_ptr<HzqPeer> m_peer;
    const int m_socket;
};
using HzqScalablePipePtr = std::shared_ptr<HzqScalablePipe>;

class HzqPeripheralManager;
class HzqPeripheralManagerDelegate {
  public:
    virtual ~HzqPeripheralManagerDelegate() = default;
    virtual void peripheralManagerDidUpdateState(HzqPeripheralManager& manager) = 0;
    virtual void peripheralManagerDidStartAdvertising(HzqPeripheralManager& manager,
                                                      const std::optional<Error>& error) = 0;
};

class HzqScalablePipeManager;
class HzqScalablePipeManagerDelegate {
  public:
    virtual ~HzqScalablePipeManagerDelegate() = default;
    virtual void scalablePipeManagerDidUpdateState(HzqScalablePipeManager& manager) = 0;
    virtual void scalablePipeManagerDidRegisterEndpoint(HzqScalablePipeManager& manager,
                                                        const std::string& identifier,
                                                        const std::optional<Error>& error) = 0;
    virtual void scalablePipeManagerDidUnregisterEndpoint(HzqScalablePipeManager& manager,
                                                          const std::string& identifier) = 0;
    virtual void scalablePipeManagerPipeDidConnect(HzqScalablePipeManager& manager,
                                                   const HzqScalablePipePtr& pipe) = 0;
    virtual void scalablePipeManagerPipeDidDisconnect(HzqScalablePipeManager& manager,
                                                      const HzqScalablePipePtr& pipe,
                                                      const std::optional<Error>& error) = 0;
};

class HzqPeripheralManager : public std::enable_shared_from_this<HzqPeripheralManager> {
  public:
    HzqPeripheralManager(std::weak_ptr<HzqPeripheralManagerDelegate> delegate, std::shared_ptr<Queue> queue);

    std::int64_t state() const;
    void setDelegate(std::weak_ptr<HzqPeripheralManagerDelegate> delegate);
    void startAdvertising();
    void stopAdvertising();
    bool isAdvertising() const;
    std::string description() const;

    // --- driven from outside ---
    // Sets the state and reports it to the delegate on the queue.
    void setState(std::int64_t state);
    // The next start of advertising reports this error.
    void failNextAdvertising(Error error);
    std::size_t advertisingStarts() const;

  private:
    std::shared_ptr<HzqPeripheralManagerDelegate> delegateNow() const;
    const std::shared_ptr<Queue> m_queue;
    mutable std::mutex m_mutex;
    std::weak_ptr<HzqPeripheralManagerDelegate> m_delegate;
    std::int64_t m_state = kHzqManagerStateUnknown;
    bool m_advertising = false;
    std::size_t m_advertisingStarts = 0;
    std::optional<Error> m_nextAdvertisingError;
};

class HzqScalablePipeManager : public std::enable_shared_from_this<HzqScalablePipeManager> {
  public:
    HzqScalablePipeManager(std::weak_ptr<HzqScalablePipeManagerDelegate> delegate,
                           std::shared_ptr<Queue> queue);

    std::int64_t state() const;
    void setDelegate(std::weak_ptr<HzqScalablePipeManagerDelegate> delegate);
    // Registration is reported on the queue.
    void registerEndpoint(const std::string& identifier, std::int64_t type, std::int64_t priority);
    void unregisterEndpoint(const std::string& identifier);
    struct LinkRequirements {
        std::optional<std::string> peer;
        std::uint32_t packetsPerSecond = 0;
        std::uint32_t inputBytesPerSecond = 0;
        std::uint32_t outputBytesPerSecond = 0;
    };
    void setLinkRequirementsForPeer(const LinkRequirements& requirements);
    std::string description() const;

    // --- driven from outside ---
    void setState(std::int64_t state);
    // Reports the pipe as connected / disconnected on the queue.
    void connectPipe(HzqScalablePipePtr pipe);
    void disconnectPipe(HzqScalablePipePtr pipe, std::optional<Error> error = std::nullopt);
    // The platform dropped the endpoint: reported on the queue.
    void reportEndpointUnregistered(const std::string& identifier);
    std::vector<std::string> registrations() const;  // every registerEndpoint, in order
    std::set<std::string> registeredEndpoints() const;
    std::vector<LinkRequirements> linkRequirements() const;

  private:
    std::shared_ptr<HzqScalablePipeManagerDelegate> delegateNow() const;
    void post(std::function<void(HzqScalablePipeManagerDelegate&, HzqScalablePipeManager&)> call);
    const std::shared_ptr<Queue> m_queue;
    mutable std::mutex m_mutex;
    std::weak_ptr<HzqScalablePipeManagerDelegate> m_delegate;
    std::int64_t m_state = kHzqManagerStateUnknown;
    std::vector<std::string> m_registrations;
    std::set<std::string> m_registered;
    std::vector<LinkRequirements> m_linkRequirements;
};

// Where the managers come from. The process's form makes in-process managers and remembers the
// last of each, so that whoever drives the radio's stand-in can reach them.
class Halder {
  public:
    virtual ~Halder() = default;
    static Halder& shared();

    virtual std::shared_ptr<HzqPeripheralManager> createPeripheralManager(
        std::weak_ptr<HzqPeripheralManagerDelegate> delegate, std::shared_ptr<Queue> queue);
    virtual std::shared_ptr<HzqScalablePipeManager> createScalablePipeManager(
        std::weak_ptr<HzqScalablePipeManagerDelegate> delegate, std::shared_ptr<Queue> queue);

    std::shared_ptr<HzqPeripheralManager> lastPeripheralManager() const;
    std::shared_ptr<HzqScalablePipeManager> lastPipeManager() const;
    // Called with each new pipe manager, on the creating thread (the daemon's loopback stand-in).
    void setPipeManagerObserver(std::function<void(const std::shared_ptr<HzqScalablePipeManager>&)> observer);

  private:
    mutable std::mutex m_mutex;
    std::weak_ptr<HzqPeripheralManager> m_lastPeripheral;
    std::weak_ptr<HzqScalablePipeManager> m_lastPipeManager;
    std::function<void(const std::shared_ptr<HzqScalablePipeManager>&)> m_observer;
};

}  // namespace svx::platform
