// The system's application workspace: hands an address to the application that shows it (the
// account pages of the settings application). Only well-formed http and https addresses are
// handed over; anything else is refused.
//
// An address may carry a credential (the re-authorization page carries the account's auth
// token), so no workspace writes an address to a log line or puts it on a command line.
//
// Linux has no settings application: the process has no workspace unless a test installs one.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace svx::platform {

// Whether `address` is an absolute http or https address (scheme in any case) with a host, and
// holds no white space or control characters.
bool isOpenableWebAddress(std::string_view address);

class ApplicationWorkspace {
  public:
    virtual ~ApplicationWorkspace() = default;

    // The process's workspace, looked up at each call; none where the device has none.
    static std::shared_ptr<ApplicationWorkspace> shared();
    static void setSharedForTesting(std::shared_ptr<ApplicationWorkspace> workspace);

    // Whether the address was handed over: false, and nothing opened, for one that is not
    // openable (isOpenableWebAddress).
    bool openURL(std::string_view address);

  protected:
    // Shows an address that passed the check.
    virtual bool openCheckedURL(std::string_view address) = 0;
};

}  // namespace svx::platform
