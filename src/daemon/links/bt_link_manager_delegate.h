// What the Bluetooth pipe link manager tells its delegate (the link manager), on its own queue.
#pragma once

#include <memory>

namespace svx {

class SVXBTLink;
class SVXBTLinkManager;

class SVXBTLinkManagerDelegate {
  public:
    virtual ~SVXBTLinkManagerDelegate() = default;
    virtual void managerDidPowerStateChange(SVXBTLinkManager& manager, bool on) = 0;
    virtual void managerLinkDidConnect(SVXBTLinkManager& manager, const std::shared_ptr<SVXBTLink>& link) = 0;
    virtual void managerLinkDidDisconnect(SVXBTLinkManager& manager,
                                          const std::shared_ptr<SVXBTLink>& link) = 0;
    // Optional; never called by the Bluetooth pipe link manager.
    virtual void managerDidPairedDeviceChange(SVXBTLinkManager&, bool) {}
};

}  // namespace svx
