// For tests of programs that act on paths another user can change: a child process that runs as
// that user and, while the test makes its requests, keeps exchanging pairs of directory entries
// (renameat2 with RENAME_EXCHANGE): a directory of the request's path against a link planted
// beside it, so that every lookup of the path may meet the link instead. Bounded in tries and in
// time; stopped (and reaped) when the tool goes away.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <utility>
#include <vector>

namespace svx::platform::testing {

class PathRacer {
  public:
    // Two entries whose places are exchanged, again and again (both must exist), relative to the
    // working directory.
    struct Exchange {
        std::filesystem::path first;
        std::filesystem::path second;
    };

    // Starts the child as `uid`/`gid` (no supplementary groups) in `workingDirectory`, entered
    // before it drops its rights (the parents of a test's root are not the user's to pass). It
    // stops by itself after `maxTries` exchanges of each pair or `maxSeconds`, whichever comes
    // first.
    PathRacer(uid_t uid, gid_t gid, const std::filesystem::path& workingDirectory, std::vector<Exchange> exchanges,
              long maxTries = 1'000'000, int maxSeconds = 20) {
        m_child = ::fork();
        if (m_child != 0) {
            return;
        }
        // The child: only system calls from here on (the parent's threads are gone).
        if (::chdir(workingDirectory.c_str()) != 0 || ::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
            ::_exit(2);
        }
        struct timespec start {};
        ::clock_gettime(CLOCK_MONOTONIC, &start);
        for (long i = 0; i < maxTries; ++i) {
            for (const Exchange& e : exchanges) {
                ::renameat2(AT_FDCWD, e.first.c_str(), AT_FDCWD, e.second.c_str(), RENAME_EXCHANGE);
            }
            if ((i & 255) == 0) {
                struct timespec now {};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                if (now.tv_sec - start.tv_sec >= maxSeconds) {
                    break;
                }
            }
        }
        ::_exit(0);
    }
    ~PathRacer() { stop(); }
    PathRacer(const PathRacer&) = delete;
    PathRacer& operator=(const PathRacer&) = delete;

    bool started() const { return m_child > 0; }

    // Ends the child and waits for it; the entries are then wherever the last exchange left them.
    void stop() {
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            int status = 0;
            ::waitpid(m_child, &status, 0);
            m_child = -1;
        }
    }

  private:
    pid_t m_child = -1;
};

}  // namespace svx::platform::testing
