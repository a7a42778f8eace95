// Stops a child process's main thread alone, as a main queue busy with other work stands still,
// while its other threads (a push connection's client among them) go on. ptrace stops the one
// thread it is attached to; the main thread's ID is the process's.
#pragma once

#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace svx::testing {

class HeldMainThread {
  public:
    explicit HeldMainThread(pid_t pid) : m_pid(pid) {
        if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) {
            m_failure = std::string("cannot trace the process: ") + std::strerror(errno);
            return;
        }
        m_attached = true;
        int status = 0;
        if (::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0 || ::waitpid(pid, &status, __WALL) != pid ||
            !WIFSTOPPED(status))
            m_failure = "the main thread did not stop";
    }
    // Lets the thread go on, unless the process was killed meanwhile.
    ~HeldMainThread() {
        if (m_attached)
            (void)::ptrace(PTRACE_DETACH, m_pid, nullptr, nullptr);
    }
    HeldMainThread(const HeldMainThread&) = delete;
    HeldMainThread& operator=(const HeldMainThread&) = delete;

    // Empty once the thread stands still; why not otherwise.
    const std::string& failure() const { return m_failure; }

  private:
    pid_t m_pid;
    bool m_attached = false;
    std::string m_failure;
};

}  // namespace svx::testing
