// What the local delivery controller asks of its delegate (the daemon).
#pragma once

namespace svx {

class SVXUTunDeliveryControllerDelegate {
  public:
    virtual ~SVXUTunDeliveryControllerDelegate() = default;
};

}  // namespace svx
