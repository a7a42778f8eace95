// The restrictions watcher: disables accounts of services the device's restrictions forbid.
#pragma once

namespace svx {

class SVXRestrictions {
  public:
    SVXRestrictions() = default;
    SVXRestrictions(const SVXRestrictions&) = delete;
    SVXRestrictions& operator=(const SVXRestrictions&) = delete;

    static SVXRestrictions& sharedInstance();
};

}  // namespace svx
