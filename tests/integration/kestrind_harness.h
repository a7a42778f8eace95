// kestrind as its socket unit starts it, on a test's own root: the activator holds both of its
// sockets under one name and runs the daemon at the first client. Clients are named to the
// entitlement registry by their executables.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/scoped_test_root.h"
#include "platform/value.h"
#include "process_runner.h"
#include "socket_activation.h"

namespace svx::testing {

// The activator's arguments for kestrind with its sockets in `qlm`, passing this environment on.
std::vector<std::string> kestrindActivatorArguments(const std::filesystem::path& qlm);

class KestrindHarness {
  public:
    // Why kestrind cannot run here (not root, no activator), or empty.
    static std::string whyUnavailable();

    KestrindHarness();  // a fresh root with the runtime and registry directories
    ~KestrindHarness();

    const std::filesystem::path& root() const { return m_root->path(); }
    // An entry granting `entitlements` to `executable` run as root, with its signing identifier.
    void entitle(const std::string& name, const std::filesystem::path& executable,
                 const std::string& identifier, platform::Value::Dict entitlements);
    // Starts (or starts again) the activator; false with the output when it did not listen in time.
    bool start();
    void kill();
    ProcessRunner& daemon() { return *m_daemon; }
    std::string output() const { return m_daemon ? m_daemon->output() : std::string(); }

  private:
    std::unique_ptr<platform::ScopedTestRoot> m_root;
    std::filesystem::path m_qlm;
    std::unique_ptr<ProcessRunner> m_daemon;
};

}  // namespace svx::testing
