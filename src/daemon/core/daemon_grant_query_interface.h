// The identity-status query service: the second named service of the daemon, through which
// processes ask for identity statuses without becoming clients.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/qlm_listener.h"

namespace svx {

inline constexpr const char* kSVXDaemonQueryAuthGrantPortName = "com.orvale.svx.daemon.query";

class SVXDaemonGrantQueryInterfaceDelegate {
  public:
    virtual ~SVXDaemonGrantQueryInterfaceDelegate() = default;
};

// Main thread only.
class SVXDaemonGrantQueryInterface {
  public:
    using ExitFunction = std::function<void(int status)>;

    explicit SVXDaemonGrantQueryInterface(std::string serviceName = kSVXDaemonQueryAuthGrantPortName,
                                          ExitFunction exitProcess = {});
    SVXDaemonGrantQueryInterface(const SVXDaemonGrantQueryInterface&) = delete;
    SVXDaemonGrantQueryInterface& operator=(const SVXDaemonGrantQueryInterface&) = delete;
    ~SVXDaemonGrantQueryInterface();

    static SVXDaemonGrantQueryInterface& sharedInstance();

    void setDelegate(std::weak_ptr<SVXDaemonGrantQueryInterfaceDelegate> delegate);
    std::shared_ptr<SVXDaemonGrantQueryInterfaceDelegate> delegate() const;

    // Opens the service; only the first call in the life of the object does anything.
    void acceptIncomingGrantRequests();
    // Closes the service for good.
    void denyIncomingGrantRequests();

  private:
    void setupServer();

    const std::string m_serviceName;
    const ExitFunction m_exitProcess;
    std::shared_ptr<platform::qlm::Listener> m_server;
    std::weak_ptr<SVXDaemonGrantQueryInterfaceDelegate> m_delegate;
    bool m_started = false;
    bool m_shuttingDown = false;
};

}  // namespace svx
