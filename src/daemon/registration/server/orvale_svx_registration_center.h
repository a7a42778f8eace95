// The single sender of identity-server registration requests.
#pragma once

namespace svx {

class SVXOrvaleSVXRegistrationCenter {
  public:
    SVXOrvaleSVXRegistrationCenter() = default;
    SVXOrvaleSVXRegistrationCenter(const SVXOrvaleSVXRegistrationCenter&) = delete;
    SVXOrvaleSVXRegistrationCenter& operator=(const SVXOrvaleSVXRegistrationCenter&) = delete;

    static SVXOrvaleSVXRegistrationCenter& sharedInstance();

    // Writes the center's state (its queued requests) to the log.
    void logState();
};

}  // namespace svx
