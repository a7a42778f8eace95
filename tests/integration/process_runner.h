// Starts a program of ours as a child process with its stderr captured, for integration tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace svx::testing {

// How many times `part` occurs in `text`, not overlapping.
std::size_t occurrences(const std::string& text, const std::string& part);
// Whether one line of `text` holds every one of `parts`.
bool hasLineWith(const std::string& text, const std::vector<std::string>& parts);

class ProcessRunner {
  public:
    // Where the child's network lives: the test's own, or a new, empty namespace of its own whose
    // loopback is up (needs root; a child that cannot leave ends with status 126 and says why).
    enum class Network { Shared, OwnNamespace };

    ProcessRunner(std::string path, std::vector<std::string> args, std::vector<std::string> env,
                  Network network = Network::Shared);
    ~ProcessRunner();  // kills the child if it still runs

    // Reads the child's stderr until `text` was seen `count` times in all or `seconds` pass; true
    // when seen.
    bool waitForOutput(const std::string& text, double seconds, std::size_t count = 1);
    // Reads what the child has written so far without waiting (keeps its stderr pipe from filling
    // while a test waits on another process).
    void drain();
    void signal(int sig);
    // Waits up to `seconds` for the child to end; its exit status, or -1 on a time-out or a death by signal.
    int waitForExit(double seconds);
    const std::string& output() const { return m_output; }
    pid_t pid() const { return m_pid; }

  private:
    bool readSome(double seconds);
    pid_t m_pid = -1;
    int m_stderr = -1;
    std::string m_output;
};

}  // namespace svx::testing
