// For tests that need a network of their own: runs a check in a forked child that has left for a
// new, empty network namespace (as root), so that interfaces it makes touch nothing outside and
// vanish with it. Header-only, for tests.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace svx::platform {

class NetworkNamespaceChild {
  public:
    struct Outcome {
        // Set when the check could not run here, with the reason.
        std::string skipReason;
        // What the check answered: empty when it passed, else what failed.
        std::string failure;
    };

    // Runs `check` in the child and waits for it. The check answers "" or what failed; it must not
    // rely on the parent's other threads (they are not in the child).
    static Outcome run(const std::function<std::string()>& check) {
        Outcome outcome;
        if (::geteuid() != 0) {
            outcome.skipReason = "needs root to make a network namespace and a TUN device";
            return outcome;
        }
        int fds[2];
        if (::pipe(fds) != 0) {
            outcome.failure = std::string("pipe: ") + std::strerror(errno);
            return outcome;
        }
        const pid_t pid = ::fork();
        if (pid < 0) {
            outcome.failure = std::string("fork: ") + std::strerror(errno);
            ::close(fds[0]);
            ::close(fds[1]);
            return outcome;
        }
        if (pid == 0) {
            ::close(fds[0]);
            std::string message;
            char kind = 'F';
            if (::unshare(CLONE_NEWNET) != 0) {
                kind = 'S';
                message =
                    std::string("no new network namespace here (unshare: ") + std::strerror(errno) + ")";
            } else if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
                kind = 'S';
                message = "no TUN device (/dev/net/tun) here";
            } else {
                message = check();
                kind = message.empty() ? 'P' : 'F';
            }
            const std::string report = kind + message;
            [[maybe_unused]] const ssize_t written = ::write(fds[1], report.data(), report.size());
            ::_exit(0);
        }
        ::close(fds[1]);
        std::string report;
        char buffer[512];
        for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            report.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (report.empty())
            outcome.failure = "the child ended without a report (status " + std::to_string(status) + ")";
        else if (report[0] == 'S')
            outcome.skipReason = report.substr(1);
        else if (report[0] == 'F')
            outcome.failure = report.substr(1);
        return outcome;
    }
};

}  // namespace svx::platform
