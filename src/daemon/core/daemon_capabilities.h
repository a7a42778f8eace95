// The daemon's capability flags (the carrier's permission among them). Only its existence matters
// to the start-up so far.
#pragma once

namespace svx {

class SVXDaemonCapabilities {
  public:
    SVXDaemonCapabilities() = default;
    SVXDaemonCapabilities(const SVXDaemonCapabilities&) = delete;
    SVXDaemonCapabilities& operator=(const SVXDaemonCapabilities&) = delete;

    static SVXDaemonCapabilities& sharedInstance();
};

}  // namespace svx
