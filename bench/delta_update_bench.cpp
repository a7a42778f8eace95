// Delta updates: applying a BSDIFF40 patch to a 50 MiB file beside Debian's bspatch applying the
// same patch, and the hard-link copy of a tree of 20,000 files beside `cp -al`.

#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "comparison.h"
#include "installhelper/delta_update.h"
#include "installhelper/logging.h"

namespace {

namespace fs = std::filesystem;
namespace ih = svx::installhelper;

// Writes the lowest byte first, as BSDIFF40 stores its integers: 65536 becomes 00 00 01 00 00 00
// 00 00. The format keeps the sign in the top bit, so this form holds only for values below 2^63.
std::string le64(std::uint64_t value) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// The output gets the room bzip2 asks for in the worst case, the input plus 1% plus 600 bytes.
// length goes in as that capacity and comes back as the compressed size, to which the string is
// then cut. Sizes are narrowed to unsigned int, so the input must stay below 4 GiB.
std::optional<std::string> bzip2(const std::string& raw) {
    unsigned int length = static_cast<unsigned int>(raw.size() + raw.size() / 100 + 600);
    std::string out(length, '\0');
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(raw.data()),
                                 static_cast<unsigned int>(raw.size()), 9, 0, 0) != BZ_OK)
        return std::nullopt;
    out.resize(length);
    return out;
}

// A 50 MiB old file and a patch that keeps it with a changed byte every 4 KiB and 64 KiB of new
// bytes after every 5 MiB: the shape of an update to a large executable.
bool writePatchFixture(const fs::path& old, const fs::path& patch) {
    const std::size_t size = 50 * 1024 * 1024;
    const std::size_t run = 5 * 1024 * 1024;
    const std::size_t inserted = 64 * 1024;
    // The fixed seed gives the same old file, and so the same patch, in every run.
    std::mt19937 generator(7);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    std::ofstream(old, std::ios::binary) << bytes;
    std::string control, diff(size, '\0'), extra;
    // Applying a patch adds each diff byte to the old byte at the same place, so a 1 changes that
    // byte and a 0 keeps it.
    for (std::size_t i = 0; i < size; i += 4096)
        diff[i] = 1;
    // Each control entry has three numbers: how many diff bytes to add to old bytes, how many
    // extra bytes to insert, and how far to move in the old file afterwards. Ten entries of 5 MiB
    // use up the old file exactly, with no seek between them.
    for (std::size_t at = 0; at < size; at += run) {
        control += le64(run) + le64(inserted) + le64(0);
        extra += bytes.substr(at, inserted);
    }
    const auto c = bzip2(control), d = bzip2(diff), e = bzip2(extra);
    if (!c || !d || !e)
        return false;
    // The 32-byte header holds the magic, the compressed sizes of the control and diff blocks, and
    // the size of the new file: 52,428,800 + 10 * 65,536 = 53,084,160. The extra block needs no
    // size, since it runs to the end of the patch.
    std::ofstream(patch, std::ios::binary) << "BSDIFF40" << le64(c->size()) << le64(d->size())
                                           << le64(size + (size / run) * inserted) << *c << *d << *e;
    return true;
}

fs::path makeTree(const fs::path& dir) {
    const fs::path tree = dir / "tree";
    for (int d = 0; d < 20; ++d) {
        const fs::path sub = tree / std::to_string(d);
        fs::create_directories(sub);
        for (int f = 0; f < 1000; ++f)
            std::ofstream(sub / std::to_string(f)) << "x";
    }
    return tree;
}

// The closure copies both arguments because it outlives this call. Removing the output comes
// before the clock starts, and it also matters for the result: cp given an existing directory
// would place the tree inside it instead of creating it. The time includes the shell that
// std::system starts.
svxbench::Round timedCommand(const std::string& command, const fs::path& cleanup) {
    return [command, cleanup]() -> std::optional<double> {
        fs::remove_all(cleanup);
        const double start = svxbench::now();
        if (std::system(command.c_str()) != 0)
            return std::nullopt;
        return svxbench::now() - start;
    };
}

}  // namespace

int main() {
    // As the helper's start-up opens it: debug lines are not formatted.
    ih::gLogHandle = svx::platform::AqmLogOpen("com.orvale.Grandevel", svx::platform::kAqmLogLevelNotice);
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/delta-update-bench.XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const fs::path dir = pattern;
    const fs::path old = dir / "old", patch = dir / "patch", ours = dir / "ours", theirs = dir / "theirs";
    const bool haveBspatch = std::system("command -v bspatch >/dev/null 2>&1") == 0;
    if (writePatchFixture(old, patch) && haveBspatch) {
        svxbench::run(
            {"patchFile of 50 MiB", "bspatch",
             [&]() -> std::optional<double> {
                 // Unlinking the last round's output here keeps the freeing of its 50 MiB out of
                 // the timed part; otherwise O_TRUNC would do it after the clock starts.
                 fs::remove(ours);
                 const double start = svxbench::now();
                 const int fd = ::open(ours.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                 const bool applied = fd >= 0 && ih::patch_file(old.c_str(), patch.c_str(), fd) == 0;
                 if (fd >= 0)
                     ::close(fd);
                 return applied ? std::optional(svxbench::now() - start) : std::nullopt;
             },
             timedCommand("bspatch '" + old.string() + "' '" + theirs.string() + "' '" + patch.string() + "'",
                          theirs)});
    } else {
        svxbench::printRow("patchFile of 50 MiB", "-", "bspatch", "skipped", "-");
    }
    const fs::path tree = makeTree(dir);
    const fs::path linked = dir / "linked", copied = dir / "copied";
    svxbench::run({"hardlink_copy_hierarchy of 20k files", "cp -al",
                   [&]() -> std::optional<double> {
                       fs::remove_all(linked);
                       const double start = svxbench::now();
                       if (!ih::hardlink_copy_hierarchy(tree.c_str(), linked.c_str(), nullptr, nullptr,
                                                        nullptr, nullptr, nullptr, nullptr, nullptr))
                           return std::nullopt;
                       return svxbench::now() - start;
                   },
                   timedCommand("cp -al '" + tree.string() + "' '" + copied.string() + "'", copied)});
    fs::remove_all(dir);
    return 0;
}
