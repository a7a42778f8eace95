// What the proximity link manager tells its delegate (the link manager), on the main queue.
#pragma once

#include "daemon/links/link.h"

namespace svx {

class SVXHxqLinkManager;

class SVXHxqLinkManagerDelegate {
  public:
    virtual ~SVXHxqLinkManagerDelegate() = default;
    virtual void managerDidPowerStateChange(SVXHxqLinkManager& manager, bool on) = 0;
    // A new link whose device key is the peer's Bluetooth identifier.
    virtual void managerLinkDidConnect(SVXHxqLinkManager& manager, const SVXLinkPtr& link) = 0;
    virtual void managerLinkDidDisconnect(SVXHxqLinkManager& manager, const SVXLinkPtr& link) = 0;
};

}  // namespace svx
