// Command 23 (disk usage) of a data container holding 10,000 files (100 directories of 100 files
// of different sizes), through its handler as the command service calls it, beside `du -s -B1` of
// the same container. Both count the same allocated bytes, except that du adds the directories'
// own blocks, which the container manager leaves out: the row is "failed" unless the two agree
// once those are added.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "comparison.h"
#include "containers/client/command_protocol.h"
#include "containers/client_connection.h"
#include "containers/command_handlers.h"
#include "containers/test_environment.h"
#include "platform/qlm.h"

// Before timing anything, the program takes one count from each side and goes on only if they
// match once directory blocks are added to ours. Both sides read the one container that the shared
// setup creates and fills on first use. Our count is a request message given straight to the
// handler in this process, while the other starts a process and parses what it writes to a pipe.
// Either count is then passed to the same timing template, which averages a batch.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace Key = svx::containers::KqmContainerManagerQLMMessage;
using svx::platform::Value;

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 100;
constexpr int kCountsPerRound = 5;
constexpr std::uint32_t kMobile = 501;

void makeTree(const fs::path& top) {
    for (int d = 0; d < kDirectories; ++d) {
        const fs::path dir = top / ("dir" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < kFilesPerDirectory; ++f) {
            // Sizes run from 100 to 100 + 97 * 99 = 9,703 bytes, so with 4 KiB blocks a file takes
            // one, two or three of them.
            std::ofstream(dir / ("file" + std::to_string(f))) << std::string(100 + 97 * f, 'x');
        }
    }
}

// The blocks of the directories below and at `top`, which du counts and the daemon does not.
std::uint64_t directoryBytes(const fs::path& top) {
    std::uint64_t total = 0;
    auto add = [&](const fs::path& dir) {
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0) {
            // st_blocks counts units of 512 bytes whatever the filesystem's block size, so 8
            // blocks are 4,096 bytes.
            total += static_cast<std::uint64_t>(st.st_blocks) * 512;
        }
    };
    // The iterator below does not yield its starting directory, so top is added by hand.
    add(top);
    for (const auto& entry : fs::recursive_directory_iterator(top)) {
        // is_directory follows symbolic links, so links to directories have to be ruled out
        // separately.
        if (entry.is_directory() && !entry.is_symlink()) {
            add(entry.path());
        }
    }
    return total;
}

struct Setup {
    svx::platform::ScopedTestRoot root;
    svx::containers::KqmTestInstances instances;
    svx::containers::KqmClientConnection client{instances.environment, std::string("com.orvale.installer"), 0,
                                                true, std::nullopt};
    std::shared_ptr<svx::containers::KqmMetadata> container;
};

// The lambda runs once and its object is not freed, so the container outlasts all rounds.
// container stays null if creation fails.
Setup& setup() {
    static Setup* made = [] {
        auto* s = new Setup;
        std::uint64_t error = 1;
        s->container = s->client.createOrLookupContainerForUser(kMobile, std::string("com.example.measured"),
                                                                true, 2, false, true, &error);
        if (s->container) {
            makeTree(s->container->url() / "Documents");
        }
        return s;
    }();
    return *made;
}

std::optional<std::uint64_t> command23() {
    Setup& s = setup();
    if (!s.container) {
        return std::nullopt;
    }
    // The class and user must repeat the values setup() created the container with, 2 and kMobile.
    // The UUID travels as its 16 raw bytes.
    svx::platform::qlm::Message message(
        Value::Dict{{Key::ContainerClass, Value(2)},
                    {Key::UserID, Value(kMobile)},
                    {Key::Identifier, Value(s.container->identifier())},
                    {Key::UUID, Value::data(s.container->uuid().bytes().data(), 16)}});
    svx::platform::qlm::Message reply;
    svx::containers::KqmRequest request{message, reply, nullptr};
    // Starts at 1, the value tested as success below, so the count is refused only when the
    // handler stores something else.
    std::uint64_t result = 1;
    svx::containers::KqmHandleDiskUsage(request, s.client, &result);
    if (result != 1) {
        return std::nullopt;
    }
    return reply[svx::containers::KqmContainerManagerQLMReply::ReplyDiskUsage].asUInt();
}

std::optional<std::uint64_t> du() {
    std::string path = setup().container->url().native();
    char name[] = "du", summary[] = "-s", bytes[] = "-B1";
    char* argv[] = {name, summary, bytes, path.data(), nullptr};
    int out[2];
    if (::pipe(out) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's stdout becomes the pipe's write end; the read end is of no use to the child and
    // is closed there.
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "du", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[256];
    // read returns 0 only when no write end is open, so the parent has to close its own copy
    // before this loop or it would wait forever. Reading to the end before waitpid also keeps the
    // child from blocking on a full pipe.
    for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    if (spawned != 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    // du prints the total, a tab and the path; strtoull stops at the tab.
    return std::strtoull(text.c_str(), nullptr, 10);
}

// Gives the mean time of one count over a batch of five. A single failed count discards the whole
// round.
template <class Count>
std::optional<double> round(Count count) {
    const double start = svxbench::now();
    for (int i = 0; i < kCountsPerRound; ++i) {
        if (!count()) {
            return std::nullopt;
        }
    }
    return (svxbench::now() - start) / kCountsPerRound;
}

}  // namespace

int main() {
    const char* what = "command 23 disk usage of 10,000 files";
    const std::optional<std::uint64_t> ours = command23();
    const std::optional<std::uint64_t> theirs = du();
    // The match must be exact to the byte. In the message below, a count that failed shows as 0.
    if (!ours || !theirs || *ours + directoryBytes(setup().container->url()) != *theirs) {
        std::fprintf(stderr, "the counts differ: ours %llu, du %llu\n",
                     static_cast<unsigned long long>(ours.value_or(0)),
                     static_cast<unsigned long long>(theirs.value_or(0)));
        svxbench::printRow(what, "-", "du -s -B1", "failed", "-");
        return 1;
    }
    svxbench::run({what, "du -s -B1", [] { return round(command23); }, [] { return round(du); }});
    return 0;
}
