#include "platform/process.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/file_util.h"
#include "platform/log_writer.h"
#include "platform/message_constants.h"
#include "platform/qlm_unique_fd.h"

extern char** environ;

namespace svx::platform {

void exitProcess(int status) {
    LogWriter::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

namespace {

Error posixError(int code, const std::string& what) {
    return Error::withDescription(kVroPOSIXErrorDomain, code, what + ": " + std::strerror(code));
}

// The argument vector of a program: its path as its name, then `arguments`.
class ArgumentVector {
  public:
    ArgumentVector(const std::filesystem::path& executable, const std::vector<std::string>& arguments) {
        m_words.reserve(arguments.size() + 1);
        m_words.push_back(executable.string());
        m_words.insert(m_words.end(), arguments.begin(), arguments.end());
        m_pointers.reserve(m_words.size() + 1);
        for (auto& word : m_words)
            m_pointers.push_back(word.data());
        m_pointers.push_back(nullptr);
    }
    ArgumentVector(const ArgumentVector&) = delete;  // the pointers point into this one's words
    ArgumentVector& operator=(const ArgumentVector&) = delete;
    char* const* get() const { return m_pointers.data(); }

  private:
    std::vector<std::string> m_words;
    std::vector<char*> m_pointers;
};

// A thread of its own waits for the child, so that no zombie is left behind.
void reapInBackground(pid_t child) {
    std::thread([child] {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

Result<void> spawnDetachedProcess(const std::filesystem::path& executable,
                                  const std::vector<std::string>& arguments) {
    const ArgumentVector argv(executable, arguments);

    posix_spawn_file_actions_t actions;
    if (int rc = ::posix_spawn_file_actions_init(&actions); rc != 0)
        return Error::withDescription(kVroPOSIXErrorDomain, rc, std::strerror(rc));
    // The helper has nothing to read from the daemon's input.
    int rc = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t child = -1;
    // posix_spawn, not posix_spawnp: the path is taken as it is, never looked up.
    if (rc == 0)
        rc = ::posix_spawn(&child, argv.get()[0], &actions, nullptr, argv.get(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return Error::withDescription(kVroPOSIXErrorDomain, rc, std::strerror(rc));
    reapInBackground(child);
    return {};
}

Result<void> spawnDetachedTrustedProgram(const std::filesystem::path& executable,
                                         const std::vector<std::string>& arguments) {
    const std::filesystem::path directory = executable.parent_path();
    const std::string name = executable.filename().string();
    if (!executable.is_absolute() || name.empty() || name == "." || name == "..")
        return posixError(EINVAL, "Not the absolute path of a program: " + executable.string());
    auto refuse = [](const std::string& what, const std::string& why) {
        return Error::withDescription(kVroPOSIXErrorDomain, EACCES, "Refusing " + what + ": " + why);
    };

    // O_PATH: nothing is opened for reading, so a device or FIFO put there has no say.
    const qlm::UniqueFd dir(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return posixError(errno, "Could not open " + directory.string());
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0)
        return posixError(errno, "Could not examine " + directory.string());
    // Whoever may write the directory may put another program under the name.
    if (auto why = files::whyOthersCanChange(st, false))
        return refuse(directory.string() + ", the directory of " + name, *why);
    // O_NOFOLLOW with O_PATH opens a link itself, which is then refused as no regular file.
    const qlm::UniqueFd program(::openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!program)
        return posixError(errno, "Could not open " + executable.string());
    if (::fstat(program.get(), &st) != 0)
        return posixError(errno, "Could not examine " + executable.string());
    if (S_ISLNK(st.st_mode))
        return refuse(executable.string(), "a symbolic link");
    if (!S_ISREG(st.st_mode))
        return refuse(executable.string(), "not a regular file");
    if (auto why = files::whyOthersCanChange(st, false))
        return refuse(executable.string(), *why);

    // Everything the child needs is made here: between fork and exec it may only make system calls.
    const ArgumentVector argv(executable, arguments);
    const qlm::UniqueFd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!devNull)
        return posixError(errno, "Could not open /dev/null");
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return posixError(errno, "Could not make a pipe");
    qlm::UniqueFd reportRead(report[0]);
    qlm::UniqueFd reportWrite(report[1]);
    const pid_t child = ::fork();
    if (child < 0)
        return posixError(errno, "Could not start " + executable.string());
    if (child == 0) {
        ::dup2(devNull.get(), STDIN_FILENO);
        ::fexecve(program.get(), argv.get(), environ);
        // A script's interpreter reads it through /proc/self/fd, which a close-on-exec descriptor
        // has left by then: the kernel says ENOENT. Such a program gets the descriptor.
        if (errno == ENOENT && ::fcntl(program.get(), F_SETFD, 0) == 0)
            ::fexecve(program.get(), argv.get(), environ);
        const int code = errno;
        (void)!::write(reportWrite.get(), &code, sizeof code);
        ::_exit(127);
    }
    reportWrite.reset();
    // The pipe closes unread when the exec succeeds; otherwise it carries the child's errno.
    int code = 0;
    ssize_t n = 0;
    while ((n = ::read(reportRead.get(), &code, sizeof code)) < 0 && errno == EINTR) {
    }
    if (n == static_cast<ssize_t>(sizeof code)) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
        return posixError(code, "Could not start " + executable.string());
    }
    reapInBackground(child);
    return {};
}

}  // namespace svx::platform
