// What the proximity link manager tells each of its connectivity delegates (the local-link peers)
// about a peer's Bluetooth UUID, on the main queue.
#pragma once

#include <string>

namespace svx {

class SVXHxqLinkManager;

class SVXHxqLinkManagerConnectivityDelegate {
  public:
    virtual ~SVXHxqLinkManagerConnectivityDelegate() = default;
    virtual void managerHzquuidDidConnect(SVXHxqLinkManager& manager, const std::string& hzquuid,
                                          bool isAlwaysConnected) = 0;
    virtual void managerHzquuidDidDisconnect(SVXHxqLinkManager& manager, const std::string& hzquuid) = 0;
    // True when the delegate claims the peer: no later delegate is asked.
    virtual bool managerHzquuidDidDiscover(SVXHxqLinkManager& manager, const std::string& hzquuid) = 0;
    virtual void managerHzquuidDidFailToConnect(SVXHxqLinkManager& manager, const std::string& hzquuid) = 0;
};

}  // namespace svx
