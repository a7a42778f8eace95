// Feeds hostile bytes to the push spool as a file a killed run left in it: the first byte picks
// whether it lies there as a pending entry or as a released one, the rest is its content. Opening
// must not crash, must either keep the file pending or move it aside whole (never delete what it
// could not read), a pending entry must read back the same, and the spool must still take, release
// and reopen.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "platform/push_spool.h"

namespace {

namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void fail(const char* what) {
    std::fprintf(stderr, "push_spool_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using svx::platform::PushSpool;
    if (size == 0)
        return 0;
    const fs::path directory = fs::temp_directory_path() / ("push_spool_fuzz." + std::to_string(::getpid()));
    fs::remove_all(directory);
    fs::create_directories(directory);
    const std::string name = std::string("00000000000000000001") + ((data[0] & 1) ? ".done" : ".push");
    const std::string written(reinterpret_cast<const char*>(data + 1), size - 1);
    std::ofstream(directory / name, std::ios::binary) << written;
    {
        auto spool = PushSpool::open(directory);
        if (!spool)
            fail("a spool with one file of ours in it did not open");
        const bool kept = fs::exists(directory / name);
        bool asideWhole = false;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(directory / "unreadable", ec))
            asideWhole = asideWhole || contents(entry.path()) == written;
        if (!kept && !asideWhole)
            fail("a file it could not read was neither kept nor moved aside whole");
        for (const PushSpool::Entry& entry : (*spool)->pendingAtOpen()) {
            // Read back from its file as a sender's outbox reads what it sends again.
            const auto again = (*spool)->pendingEntry(entry.sequence);
            if (!again || again->topic != entry.topic || again->payload != entry.payload)
                fail("a pending entry did not read back as it was opened");
        }
        const std::uint8_t payload[] = {1, 2, 3};
        const PushSpool::Take taken = (*spool)->take("svx/production/fuzz/server", payload);
        if (taken.outcome == PushSpool::Outcome::Taken)
            (*spool)->release(taken.sequence);
    }
    if (!PushSpool::open(directory))
        fail("the spool did not open again");
    fs::remove_all(directory);
    return 0;
}
