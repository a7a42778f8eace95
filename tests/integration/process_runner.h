// Starts a program of ours as a child process with its stderr captured, for integration tests.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace svx::testing {

// How many times `part` occurs in `text`, not overlapping.
std::size_t occurrences(const std::string& text, const std::string& part);
// Whether one line of `text` holds every one of `parts`.
bool hasLineWith(const std::string& text, const std::vector<std::string>& parts);

class ProcessRunner {
  public:
    // Where the child's network lives: the test's own, a new, empty namespace of its own whose
    // loopback is up, or the namespace at `networkNamespace` (a file such as /run/netns/NAME, which
    // outlives the child; needs root; a child that cannot enter ends with status 126 and says why).
    enum class Network { Shared, OwnNamespace, Given };

    ProcessRunner(std::string path, std::vector<std::string> args, std::vector<std::string> env,
                  Network network = Network::Shared, std::string networkNamespace = {});
    ~ProcessRunner();  // kills the child if it still runs

    // Waits until `text` was seen `count` times in the child's stderr or `seconds` pass; true when
    // seen.
    bool waitForOutput(const std::string& text, double seconds, std::size_t count = 1);
    // Kept for callers that read between waits: the child's stderr is read all the time on a thread
    // of its own, so a chatty child never blocks on a full pipe while a test waits elsewhere.
    void drain() {}
    void signal(int sig);
    // Waits up to `seconds` for the child to end; its exit status, or -1 on a time-out or a death by signal.
    int waitForExit(double seconds);
    // What the child has written so far (since the last forgetOutput()).
    std::string output() const;
    // How many bytes the child has written so far, those forgotten included.
    std::size_t outputBytes() const;
    // Lets go of what the child has written so far, for a run so long that its output would not fit
    // in memory: output() and the waits see only what comes after.
    void forgetOutput();
    pid_t pid() const { return m_pid; }
    // Whether the child still runs, without waiting (an ended child is reaped: see endSignal()).
    bool running();
    // The signal that ended the child once it was reaped; 0 while it runs or when it exited.
    int endSignal() const { return m_endSignal; }

  private:
    void readUntilEnd();
    // Keeps how the reaped child ended.
    void reaped(int status);
    pid_t m_pid = -1;
    int m_endSignal = 0;
    int m_stderr = -1;
    int m_wake[2] = {-1, -1};  // ends the reader early
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_output;         // guarded by m_mutex
    std::size_t m_forgotten = 0;  // guarded by m_mutex: bytes of output let go
    bool m_ended = false;         // guarded by m_mutex: end of file (or the reader stopped)
    std::thread m_reader;
};

}  // namespace svx::testing
