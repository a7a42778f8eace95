// The single sender of identity-server registration requests.
#pragma once

#include <functional>

namespace svx {

class SVXOrvaleSVXRegistrationCenter {
  public:
    SVXOrvaleSVXRegistrationCenter() = default;
    SVXOrvaleSVXRegistrationCenter(const SVXOrvaleSVXRegistrationCenter&) = delete;
    SVXOrvaleSVXRegistrationCenter& operator=(const SVXOrvaleSVXRegistrationCenter&) = delete;

    static SVXOrvaleSVXRegistrationCenter& sharedInstance();

    // Writes the center's state (its queued requests) to the log.
    void logState();

    // Drops every queued request and deregisters all of the device's registrations; `completion`
    // runs once on the main queue when that is over, successful or not.
    void sendHardDeregisterCompletionBlock(std::function<void()> completion);
};

}  // namespace svx
