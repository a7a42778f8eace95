// The Bluetooth side of the link to the default paired device: advertises, registers the pipe
// endpoint, accepts the pipe the paired device (the central) opens when it comes from the paired
// identifier, and wraps each accepted pipe in a Bluetooth pipe link for its delegate.
//
// All work and every platform callback run on its own serial queue "SVXBTLinkManager"; the public
// operations queue a block and return at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/links/bt_link.h"
#include "daemon/links/bt_link_manager_delegate.h"
#include "platform/halder.h"
#include "platform/queue.h"
#include "platform/transport_thread.h"
#include "platform/value.h"

namespace svx {

// Endpoint identifier, pipe name and settings domain.
inline constexpr const char* kSVXBTLinkManagerEndpoint = "com.orvale.svx";
// The paired identifier while a local set-up has not named the phone yet.
inline constexpr const char* kSVXBTLinkManagerLocalSetupStarted = "LOCAL-SETUP-STARTED";

// Names of the Bluetooth managers' states for logs.
const char* SVXBTManagerStateName(std::int64_t state);

class SVXBTLinkManager : public platform::HzqPeripheralManagerDelegate,
                         public platform::HzqScalablePipeManagerDelegate,
                         public std::enable_shared_from_this<SVXBTLinkManager> {
  public:
    struct Collaborators {
        // Where the links it makes live.
        std::shared_ptr<platform::TransportThread> transportThread;
        // The Bluetooth platform; the process's when none.
        platform::Halder* halder = nullptr;
        SVXBTLinkEnvironment linkEnvironment = SVXBTLinkEnvironment::production();
    };

    // None when no identifier is given and none is stored.
    static std::shared_ptr<SVXBTLinkManager> initWithDelegate(
        std::weak_ptr<SVXBTLinkManagerDelegate> delegate, const std::optional<std::string>& pairedDevice,
        Collaborators collaborators);
    ~SVXBTLinkManager() override;

    void start();
    void stop();
    // The paired device opens the pipe: nothing to do.
    void connect();
    void removeLink(const std::shared_ptr<SVXBTLink>& link);
    void updatePairedDevice(const std::optional<std::string>& pairedDevice);
    void obliterateConnectionInfo();
    void setLinkPreferences(const platform::Value::Dict& preferences);

    // Any thread.
    std::optional<std::string> pairedDevice() const;
    bool isPoweredOn() const;
    const std::shared_ptr<platform::Queue>& managerQueue() const { return m_managerQueue; }
    std::string description() const;

    // On the manager's queue (tests read them there).
    std::size_t pendingPipeCount() const { return m_pendingPipes.size(); }
    std::map<std::string, std::shared_ptr<SVXBTLink>> links() const { return m_linkIDToLink; }
    bool isAdvertising() const { return m_isAdvertising; }
    bool pipeRegistered() const { return m_pipeRegistered; }

    // --- platform callbacks, on the manager's queue ---
    void peripheralManagerDidUpdateState(platform::HzqPeripheralManager& manager) override;
    void peripheralManagerDidStartAdvertising(platform::HzqPeripheralManager& manager,
                                              const std::optional<platform::Error>& error) override;
    void scalablePipeManagerDidUpdateState(platform::HzqScalablePipeManager& manager) override;
    void scalablePipeManagerDidRegisterEndpoint(platform::HzqScalablePipeManager& manager,
                                                const std::string& identifier,
                                                const std::optional<platform::Error>& error) override;
    void scalablePipeManagerDidUnregisterEndpoint(platform::HzqScalablePipeManager& manager,
                                                  const std::string& identifier) override;
    void scalablePipeManagerPipeDidConnect(platform::HzqScalablePipeManager& manager,
                                           const platform::HzqScalablePipePtr& pipe) override;
    void scalablePipeManagerPipeDidDisconnect(platform::HzqScalablePipeManager& manager,
                                              const platform::HzqScalablePipePtr& pipe,
                                              const std::optional<platform::Error>& error) override;

  private:
    SVXBTLinkManager(std::weak_ptr<SVXBTLinkManagerDelegate> delegate, std::string pairedDevice,
                     Collaborators collaborators);
    void onQueue(std::function<void(SVXBTLinkManager&)> work);
    void advertiseNow();
    void stopAdvertising();
    void registerEndpoint(platform::HzqScalablePipeManager& manager);
    // Wraps the pipe in a link, files it and tells the delegate.
    bool createLinkForPipe(const platform::HzqScalablePipePtr& pipe, const std::string& identifier);
    void logLinks() const;
    static std::optional<std::string> pipeIdentifier(const platform::HzqScalablePipe& pipe);

    const std::weak_ptr<SVXBTLinkManagerDelegate> m_delegate;
    const Collaborators m_collaborators;
    const std::shared_ptr<platform::Queue> m_managerQueue;
    mutable std::mutex m_pairedDeviceLock;
    std::string m_pipePeripheralUUIDString;  // m_pairedDeviceLock
    std::atomic<bool> m_isPoweredOn{false};
    std::shared_ptr<platform::HzqPeripheralManager> m_peripheralManager;
    std::shared_ptr<platform::HzqScalablePipeManager> m_pipeManager;
    std::vector<platform::HzqScalablePipePtr> m_pendingPipes;
    bool m_pipeRegistered = false;
    std::map<std::string, std::shared_ptr<SVXBTLink>> m_linkIDToLink;
    bool m_isAdvertising = false;
};

}  // namespace svx
