// Opening a web address in the system's browser, on behalf of the user (a support page that a
// server's alert points at).
//
// Only http and https addresses are opened: an address comes from outside, and any other scheme
// could start a local handler. Linux opens an address through xdg-open, started directly (no
// shell), with the address as its one argument; a host without a desktop session opens nothing
// and says so. Tests install a recording workspace (application_workspace_fake.h).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace svx::platform {

// Whether `address` is an http or https address (scheme in any case) with a host, and holds no
// white space or control character.
bool isOpenableWebAddress(std::string_view address);

class ApplicationWorkspace {
  public:
    // Where a checked address is handed on. Each none: looked up at every call (xdg-open on the
    // search path; a desktop when DISPLAY or WAYLAND_DISPLAY is set).
    struct Options {
        std::optional<std::filesystem::path> opener;
        std::optional<bool> hasDesktop;
    };

    ApplicationWorkspace() = default;
    explicit ApplicationWorkspace(Options options) : m_options(std::move(options)) {}
    virtual ~ApplicationWorkspace() = default;
    ApplicationWorkspace(const ApplicationWorkspace&) = delete;
    ApplicationWorkspace& operator=(const ApplicationWorkspace&) = delete;

    // The process's workspace; a test may replace it (nullptr restores the default).
    static ApplicationWorkspace& defaultWorkspace();
    static void setDefaultForTesting(std::shared_ptr<ApplicationWorkspace> workspace);

    // Opens the address when isOpenableWebAddress() accepts it; anything else opens nothing and
    // is logged. Whether the address was handed to the browser.
    bool openURL(std::string_view address);
    // The same for an address that carries a credential (a re-authorization page carries the
    // account's auth token): it reaches no log line and no command line, where every local user
    // could read it, so a workspace that can only open through a command line opens nothing.
    bool openURLCarryingCredential(std::string_view address);

  protected:
    // Hands on an address that passed the check.
    virtual bool openCheckedURL(const std::string& address);
    // Hands on a checked address that carries a credential; the Linux workspace has no way to
    // hand it over privately and opens nothing.
    virtual bool openCheckedURLCarryingCredential(const std::string& address);

  private:
    Options m_options;
};

}  // namespace svx::platform
