// Emptying death row of a tree of 10,000 files (100 directories of 100 small files) on the death-row
// queue, from asking for the run to its completion, beside `rm -rf` of the same tree.
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>

#include "comparison.h"
#include "containers/client_connection.h"
#include "containers/test_environment.h"

// Each round of either side builds a fresh tree before its clock starts, because the timed work
// destroys that tree. One side hands the deletion to a client connection and sleeps until the
// completion handler delivers a code; the other spawns a process and waits for it to exit. Both
// then look at the disk and give no time if anything is left, so a fast failure cannot pass for a
// fast deletion.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 100;

void makeTree(const fs::path& top) {
    for (int d = 0; d < kDirectories; ++d) {
        const fs::path dir = top / ("dir" + std::to_string(d));
        fs::create_directories(dir);
        for (int f = 0; f < kFilesPerDirectory; ++f) {
            std::ofstream(dir / ("file" + std::to_string(f))) << "content of a file in a container\n";
        }
    }
}

struct Setup {
    svx::platform::ScopedTestRoot root;
    svx::containers::KqmTestInstances instances;
    // Must stay declared after instances: members are initialized in declaration order, and this
    // initializer reads instances.environment.
    svx::containers::KqmClientConnection client{instances.environment,
                                                std::string("com.orvale.kestrind.internal"), true};
};

Setup& setup() {
    static Setup* made = new Setup;
    return *made;
}

std::optional<double> ours() {
    Setup& s = setup();
    makeTree(s.instances.configuration.deathrowDirectory() / "container");
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::uint64_t> code;
    const double start = svxbench::now();
    s.client.deleteContainersOnDeathRowWithCompletion([&](std::uint64_t result) {
        // Notifying with the lock held keeps the waiter from returning, and so destroying done and
        // mutex on its stack, while notify_all is still running.
        std::lock_guard lock(mutex);
        code = result;
        done.notify_all();
    });
    std::unique_lock lock(mutex);
    // The predicate covers a completion that arrives before the wait begins, as well as spurious
    // wakeups.
    done.wait(lock, [&] { return code.has_value(); });
    const double seconds = svxbench::now() - start;
    if (*code != 1 || !fs::is_empty(s.instances.configuration.deathrowDirectory())) {
        std::fprintf(stderr, "death row not emptied: %llu\n", static_cast<unsigned long long>(*code));
        return std::nullopt;
    }
    return seconds;
}

std::optional<double> rmRf() {
    const fs::path top = setup().root.path() / "reference";
    makeTree(top);
    const double start = svxbench::now();
    std::string path = top.native();
    char rm[] = "rm", flags[] = "-rf";
    char* argv[] = {rm, flags, path.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "rm", nullptr, nullptr, argv, environ) != 0) {
        return std::nullopt;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double seconds = svxbench::now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::exists(top)) {
        return std::nullopt;
    }
    return seconds;
}

}  // namespace

int main() {
    svxbench::run({"death row emptied of 10,000 files", "rm -rf", ours, rmRf});
    return 0;
}
