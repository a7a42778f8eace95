// The platform's account framework: it keeps, per identity service, the numeric directory ID of
// the user's account and whether the account is in use. Callers look its authentication
// controller up by name when they need it, and create a fresh one for each update.
//
// Linux has no such framework: the lookup finds nothing unless a test installed one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace svx::platform {

class SelvaneAuthenticationController {
  public:
    virtual ~SelvaneAuthenticationController() = default;
    // The result is not reported.
    virtual void setOrvaleIDWithVqdID(std::int64_t vqdID, bool inUse, std::int64_t forService) = 0;
};

using SelvaneAuthenticationControllerFactory =
    std::function<std::unique_ptr<SelvaneAuthenticationController>()>;

// Creates authentication controllers, or is empty when the platform has no account framework.
// Any thread.
SelvaneAuthenticationControllerFactory lookUpSelvaneAuthenticationController();

// Makes the lookup find `factory` (empty: nothing again). Tests only.
void setSelvaneAuthenticationControllerForTesting(SelvaneAuthenticationControllerFactory factory);

}  // namespace svx::platform
