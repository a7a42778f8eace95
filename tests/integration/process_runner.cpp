#include "process_runner.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace svx::testing {

namespace {

// In the forked child: leaves for a new network namespace and brings its loopback up; what failed,
// or null.
const char* enterOwnNetworkNamespace() {
    if (::unshare(CLONE_NEWNET) != 0)
        return "unshare(CLONE_NEWNET)";
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return "socket";
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
    ::close(fd);
    return up ? nullptr : "bringing the loopback up";
}

// In the forked child: joins the network namespace at `path`; what failed, or null.
const char* enterNetworkNamespace(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "opening the network namespace";
    const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return entered ? nullptr : "setns(CLONE_NEWNET)";
}

}  // namespace

ProcessRunner::ProcessRunner(std::string path, std::vector<std::string> args, std::vector<std::string> env,
                             Network network, std::string networkNamespace) {
    // Everything the child needs is built before the fork: the parent's other threads may hold the
    // allocator's lock at that moment, and a child that allocates could wait on it for ever.
    std::vector<char*> argv{path.data()};
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    const auto overridden = [&env](const char* entry) {
        const char* equals = std::strchr(entry, '=');
        const std::size_t nameLength = equals ? static_cast<std::size_t>(equals - entry) : std::strlen(entry);
        for (const auto& e : env)
            if (e.size() > nameLength && e.compare(0, nameLength, entry, nameLength) == 0 &&
                e[nameLength] == '=')
                return true;
        return false;
    };
    for (char** entry = environ; *entry; ++entry)
        if (!overridden(*entry))
            envp.push_back(*entry);
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    m_pid = fork();
    if (m_pid == 0) {
        dup2(fds[1], STDERR_FILENO);
        if (network != Network::Shared) {
            const char* failed = network == Network::OwnNamespace
                                     ? enterOwnNetworkNamespace()
                                     : enterNetworkNamespace(networkNamespace.c_str());
            if (failed) {
                // Only plain writes here: the parent's other threads may hold the stdio locks.
                const char* parts[] = {"cannot run in a network namespace of its own: ", failed, ": ",
                                       std::strerror(errno), "\n"};
                for (const char* part : parts)
                    [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, part, std::strlen(part));
                _exit(126);
            }
        }
        execve(path.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(fds[1]);
    m_stderr = fds[0];
    if (pipe2(m_wake, O_CLOEXEC) != 0)
        m_wake[0] = m_wake[1] = -1;
    m_reader = std::thread([this] { readUntilEnd(); });
}

ProcessRunner::~ProcessRunner() {
    if (m_pid > 0) {
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    // A process the child started may still hold the pipe: the reader is told to stop.
    if (m_wake[1] >= 0) [[maybe_unused]]
        const ssize_t written = write(m_wake[1], "x", 1);
    if (m_reader.joinable())
        m_reader.join();
    for (const int fd : {m_stderr, m_wake[0], m_wake[1]})
        if (fd >= 0)
            close(fd);
}

void ProcessRunner::readUntilEnd() {
    for (;;) {
        pollfd p[2] = {{m_stderr, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (poll(p, m_wake[0] >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[1].revents != 0)
            break;
        char buf[4096];
        const ssize_t n = read(m_stderr, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        std::lock_guard lock(m_mutex);
        m_output.append(buf, static_cast<size_t>(n));
        m_changed.notify_all();
    }
    std::lock_guard lock(m_mutex);
    m_ended = true;
    m_changed.notify_all();
}

std::string ProcessRunner::output() const {
    std::lock_guard lock(m_mutex);
    return m_output;
}

std::size_t ProcessRunner::outputBytes() const {
    std::lock_guard lock(m_mutex);
    return m_forgotten + m_output.size();
}

void ProcessRunner::forgetOutput() {
    std::lock_guard lock(m_mutex);
    m_forgotten += m_output.size();
    std::string().swap(m_output);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

bool hasLineWith(const std::string& text, const std::vector<std::string>& parts) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        bool all = true;
        for (const auto& part : parts)
            all = all && line.find(part) != std::string::npos;
        if (all)
            return true;
    }
    return false;
}

bool ProcessRunner::waitForOutput(const std::string& text, double seconds, std::size_t count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] {
        return occurrences(m_output, text) >= count || m_ended;
    }) && occurrences(m_output, text) >= count;
}

void ProcessRunner::signal(int sig) {
    if (m_pid > 0)
        kill(m_pid, sig);
}

int ProcessRunner::waitForExit(double seconds) {
    if (m_pid <= 0)
        return -1;
    {
        // The child's stderr reaches end of file when it exits; only then wait for its status.
        std::unique_lock lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return m_ended; }))
            return -1;
    }
    int status = 0;
    if (waitpid(m_pid, &status, 0) != m_pid)
        return -1;
    reaped(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ProcessRunner::reaped(int status) {
    m_pid = -1;
    m_endSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

bool ProcessRunner::running() {
    if (m_pid <= 0)
        return false;
    int status = 0;
    if (waitpid(m_pid, &status, WNOHANG) != m_pid)
        return true;
    reaped(status);
    return false;
}

}  // namespace svx::testing
