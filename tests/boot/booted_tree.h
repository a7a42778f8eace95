// The installed tree booted as a machine of its own: a root that is an overlay of the host's, the
// build installed into it, set up by the README's commands, and systemd as PID 1 on it in new PID,
// mount, network, UTS, IPC and cgroup namespaces. Nothing of it outlives the object, nor the test
// process: its mounts live in a mount namespace of its own, the container's processes die with it,
// and its cgroup is removed (a run killed outright leaves that empty cgroup to the next run).
//
// Where it differs from a machine's boot: systemd knows it is in a container, so units for real
// hardware or the clock are skipped; there is no udev (a unit a udev rule would start is started
// by hand), no login console (console-getty is masked; the console is a file of the test's), only
// a minimal /dev and a network namespace with loopback alone; the unified cgroup hierarchy has no
// controllers on a host that keeps them in the older ones, so resource limits are not enforced;
// the root is an overlay whose upper layer is a tmpfs; the host's own enabled services boot with
// it; and the installed programs are this build's, sanitized, with leak checking off in services.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process_runner.h"

namespace svx::boottest {

// What a command printed (standard output and error together) and how it ended.
struct CommandResult {
    int status = -1;  // its exit status; -1 when it was killed (a time-out) or could not start
    std::string output;
    bool ok() const { return status == 0; }
};

// Runs `argv` with at most `seconds`, killed after that; no shell sees its words.
CommandResult runCommand(const std::vector<std::string>& argv, double seconds = 60);

class BootedTree {
  public:
    // Makes the overlay root below `scratch` (a directory of the test's own). Check ready().
    explicit BootedTree(std::filesystem::path scratch);
    ~BootedTree();
    BootedTree(const BootedTree&) = delete;
    BootedTree& operator=(const BootedTree&) = delete;

    // Whether the overlay root was made; what went wrong otherwise.
    bool ready() const { return m_ready; }
    const std::string& failure() const { return m_failure; }

    // Boots systemd on the root with `unit` as its goal and waits, at most `seconds`, until the
    // boot ended (is-system-running --wait). Empty when it booted, what went wrong otherwise.
    std::string boot(const std::string& unit, double seconds);
    // Powers the booted system off and waits for its PID 1 to end.
    bool powerOff(double seconds);
    bool booted() const { return m_init > 0; }

    // Runs `argv` inside the booted system (all its namespaces), as root, with a clean environment.
    CommandResult inside(std::vector<std::string> argv, double seconds = 60) const;
    // The same as the user `uid`:`gid` without supplementary groups or capabilities.
    CommandResult insideAs(uid_t uid, gid_t gid, std::vector<std::string> argv, double seconds = 60) const;
    // Starts `argv` inside the booted system as root (as inside()), running beside the test.
    std::unique_ptr<testing::ProcessRunner> startInside(std::vector<std::string> argv) const;
    // The booted system's journal of this boot, whole.
    std::string journal() const;
    // Whether the user (or group) exists in the root's passwd (group) file; its number.
    std::optional<uid_t> userID(const std::string& name) const;
    std::optional<gid_t> groupID(const std::string& name) const;

    // Where this process sees `path` of the root (the overlay is mounted only in a namespace of
    // its own), for reading what the system wrote.
    std::filesystem::path seen(const std::filesystem::path& path) const;

  private:
    void shutDown();

    std::filesystem::path m_scratch;
    std::filesystem::path m_root;
    std::filesystem::path m_cgroup;
    bool m_ready = false;
    std::string m_failure;
    std::unique_ptr<testing::ProcessRunner> m_holder;  // holds the mount namespace of the overlay
    std::unique_ptr<testing::ProcessRunner> m_machine;
    pid_t m_init = -1;  // the booted systemd, as the host numbers it
    int m_boots = 0;
};

}  // namespace svx::boottest
