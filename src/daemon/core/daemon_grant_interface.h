// The client grant service: the named service through which client processes connect to the
// daemon. It also publishes whether the daemon accepts clients, as the state of a system
// notification (1 while accepting, 0 once stopped).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/qlm_listener.h"

namespace svx {

inline constexpr const char* kSVXDaemonAuthGrantPortName = "com.orvale.svx.daemon.auth";
inline constexpr const char* kSVXDaemonRunningNotifyToken = "_SVXDaemonRunningNotifyToken";

// Takes the grant decisions for the service (the daemon object).
class SVXDaemonGrantInterfaceDelegate {
  public:
    virtual ~SVXDaemonGrantInterfaceDelegate() = default;
};

// Main thread only.
class SVXDaemonGrantInterface {
  public:
    // Ends the process with a status; the service ends it with -1 when it cannot serve.
    using ExitFunction = std::function<void(int status)>;

    explicit SVXDaemonGrantInterface(std::string serviceName = kSVXDaemonAuthGrantPortName,
                                     ExitFunction exitProcess = {});
    SVXDaemonGrantInterface(const SVXDaemonGrantInterface&) = delete;
    SVXDaemonGrantInterface& operator=(const SVXDaemonGrantInterface&) = delete;
    ~SVXDaemonGrantInterface();

    static SVXDaemonGrantInterface& sharedInstance();

    void setDelegate(std::weak_ptr<SVXDaemonGrantInterfaceDelegate> delegate);
    std::shared_ptr<SVXDaemonGrantInterfaceDelegate> delegate() const;

    // Opens the service and sets the running state to 1. Only the first call in the life of the
    // object does anything, also after denyIncomingGrantRequests(): a stopped service stays closed.
    void acceptIncomingGrantRequests();
    // Closes the service (when open) and sets the running state to 0.
    void denyIncomingGrantRequests();

  private:
    void setupServer();
    void publishRunningState(std::uint64_t state);

    const std::string m_serviceName;
    const ExitFunction m_exitProcess;
    std::shared_ptr<platform::qlm::Listener> m_server;
    int m_notifyToken = 0;
    std::weak_ptr<SVXDaemonGrantInterfaceDelegate> m_delegate;
    bool m_started = false;
    bool m_shuttingDown = false;
};

}  // namespace svx
