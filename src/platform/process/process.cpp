#include "platform/process.h"

#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/message_constants.h"

extern char** environ;

namespace svx::platform {

void exitProcess(int status) {
    // The log writes straight to the descriptor; this covers anything printed through stdio.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

Result<void> spawnDetachedProcess(const std::filesystem::path& executable,
                                  const std::vector<std::string>& arguments) {
    std::vector<std::string> words;
    words.reserve(arguments.size() + 1);
    words.push_back(executable.string());
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0)
        return Error::withDescription(kVroPOSIXErrorDomain, rc, std::strerror(rc));
    // The helper has nothing to read from the daemon's input.
    int rc = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t child = -1;
    // posix_spawn, not posix_spawnp: the path is taken as it is, never looked up.
    if (rc == 0)
        rc = ::posix_spawn(&child, words.front().c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return Error::withDescription(kVroPOSIXErrorDomain, rc, std::strerror(rc));

    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace svx::platform
