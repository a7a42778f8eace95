// Metrics of the daemon's events, submitted to the diagnostics service. Only its existence matters
// to the start-up so far.
#pragma once

namespace svx {

class SVXQldLogging {
  public:
    SVXQldLogging() = default;
    SVXQldLogging(const SVXQldLogging&) = delete;
    SVXQldLogging& operator=(const SVXQldLogging&) = delete;

    static SVXQldLogging& sharedInstance();
};

}  // namespace svx
