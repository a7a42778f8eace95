/*
 * Tests binary patching, manifest parsing and the staged rebuild of a bundle, partly against the
 * real bsdiff and bspatch and partly on patches and manifests built by hand. Small helpers encode
 * a patch byte by byte, and an in-memory adapter feeds it to patchFile through callbacks, so
 * malformed input needs no files. One fixture supplies directories and runs patch_file on real
 * files; a second derives from it and lays out an installed bundle before each walk test. Failure
 * cases check both the false result and a piece of the logged message, which ties each refusal to
 * its intended cause.
 */
#include "installhelper/delta_update.h"

#include <bzlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "installhelper/delta_manifest.h"
#include "platform/log.h"
#include "platform/scoped_test_root.h"

namespace svx::installhelper {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, the same as an empty file, so tests that
// care about absence ask fs::exists instead.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the contents of an existing file, which lets the table-driven tests reuse one path for
// case after case. The parent directory must already exist.
void writeFile(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The standard fixes the mt19937 sequence, so a seed gives the same bytes on each run and a
// failure can be repeated. Tests pass different seeds where they need unrelated data.
std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(generator());
    return bytes;
}

// Both tools must be on the shell's path; the tests that need them as a reference skip themselves
// otherwise.
bool haveBsdiff() {
    return std::system("command -v bsdiff >/dev/null 2>&1 && command -v bspatch >/dev/null 2>&1") == 0;
}

// True only when the shell reports exit status 0. The command goes through a shell, so callers put
// paths in single quotes.
bool run(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// Patches made by hand: the blocks bzip2-compressed, the tuples as given.
std::string bzip2(const std::string& raw) {
    // libbz2 asks for room of the input size plus 1% plus 600 bytes, because data that does not
    // compress grows. An empty input gets 600 bytes and still yields a complete, short stream, so
    // an empty block is not zero bytes long.
    unsigned int length = static_cast<unsigned int>(raw.size() + raw.size() / 100 + 600);
    std::string out(length, '\0');
    // The cast only satisfies the C signature; the input is not modified. On entry `length` is the
    // room available, and on return it is the size used.
    if (BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char*>(raw.data()),
                                 static_cast<unsigned int>(raw.size()), 9, 0, 0) != BZ_OK)
        return {};
    // The block lengths in the patch header come from size(), so the unused tail has to go.
    out.resize(length);
    return out;
}

// Puts the low byte first whatever the host's byte order: 258 becomes 02 01 followed by six zero
// bytes.
std::string le64(std::uint64_t value) {
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>(value >> (8 * i));
    return bytes;
}

// One control entry: x bytes of old data summed with the diff block, then y bytes from the extra
// block, then a move of the old position by z. The first two are unsigned so that a test can ask
// for absurdly large lengths.
struct Tuple {
    std::uint64_t x;
    std::uint64_t y;
    std::int64_t z;
};

// Lays out the 32-byte header as magic at 0, compressed control length at 8, compressed diff
// length at 16 and new size at 24, followed by the three blocks. Nothing checks `newSize` or the
// block contents against the tuples, which is what lets tests build contradictory patches.
std::string makePatch(const std::vector<Tuple>& tuples, const std::string& diff, const std::string& extra,
                      std::uint64_t newSize) {
    std::string control;
    for (const Tuple& t : tuples) {
        // The format stores a negative number as its magnitude with the top bit set, not in two's
        // complement: -70000 is written as 70000 with bit 63 on.
        const std::uint64_t z =
            t.z < 0 ? (std::uint64_t(-t.z) | (std::uint64_t(1) << 63)) : std::uint64_t(t.z);
        control += le64(t.x) + le64(t.y) + le64(z);
    }
    const std::string c = bzip2(control), d = bzip2(diff), e = bzip2(extra);
    return "BSDIFF40" + le64(c.size()) + le64(d.size()) + le64(newSize) + c + d + e;
}

// patchFile over bytes in memory; the new file grows as it is written.
struct MemoryPatch {
    std::string old;
    std::string patch;
    std::string written;
    // Set once patchFile asks for control data, so a test can prove that the control block was
    // left alone.
    bool controlRead = false;

    bool apply() {
        // The returned callback holds a reference to the string, not a copy, so it must be given
        // something that outlives it. The members passed below do, since they last as long as the
        // object.
        auto reader = [](const std::string& bytes) {
            return [&bytes](int, void* buffer, std::size_t length, std::uint64_t offset) -> ssize_t {
                // Reading at or past the end gives 0, as pread does at end of file. The test also
                // keeps the subtraction below from wrapping around.
                if (offset >= bytes.size())
                    return 0;
                // A read that crosses the end is cut short rather than refused: asking a 20-byte
                // patch for its 32-byte header moves 20 bytes.
                const std::size_t n = std::min<std::size_t>(length, bytes.size() - offset);
                std::memcpy(buffer, bytes.data() + offset, n);
                return static_cast<ssize_t>(n);
            };
        };
        auto oldReader = reader(old);
        auto patchReader = reader(patch);
        const PatchIOCallback patchCallback = [&](int op, void* buffer, std::size_t length,
                                                  std::uint64_t offset) {
            controlRead |= op == kPatchIOReadControl;
            return patchReader(op, buffer, length, offset);
        };
        const PatchIOCallback newCallback = [&](int, void* buffer, std::size_t length, std::uint64_t offset) {
            // Grows the output only when a write reaches past its end, so its final size shows how
            // far patchFile really wrote, not what the header declared.
            if (written.size() < offset + length)
                written.resize(offset + length);
            std::memcpy(written.data() + offset, buffer, length);
            return static_cast<ssize_t>(length);
        };
        return patchFile(oldReader, old.size(), patchCallback, patch.size(), newCallback);
    }
};

class DeltaUpdateTest : public ::testing::Test {
  protected:
    platform::ScopedTestRoot root;
    // Creates missing parents as well, and accepts a directory that is already there.
    fs::path dir(const std::string& name) {
        const fs::path path = root.path() / name;
        fs::create_directories(path);
        return path;
    }
    // patch_file's result in a new file, or none when it fails.
    std::optional<std::string> patchFileResult(const fs::path& old, const fs::path& patch) {
        const fs::path out = root.path() / "ours.out";
        // Truncation keeps the result of an earlier call in the same test from showing through
        // when the new output is shorter.
        const int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int rc = patch_file(old.c_str(), patch.c_str(), fd);
        ::close(fd);
        // The empty optional separates a failed patch from a successful one whose output is empty.
        if (rc != 0)
            return std::nullopt;
        return readFile(out);
    }
};

TEST_F(DeltaUpdateTest, PatchesFromBsdiffGiveWhatBspatchGives) {
    if (!haveBsdiff())
        GTEST_SKIP() << "bsdiff and bspatch make the reference";
    const std::string base = randomBytes(300000, 1);
    std::string edited = base;
    // The 50 bytes become 80, so the size goes from 300000 to 300030, and the erase below brings
    // it to 230030. Everything after each edit now sits at a different offset in the old file.
    edited.replace(1000, 50, randomBytes(80, 2));  // grows
    edited.erase(150000, 70000);                   // a run longer than one buffer moves
    // Flips bits in 57 scattered bytes, so the stretches that match the old file still need diff
    // bytes other than zero.
    for (std::size_t i = 200; i < edited.size(); i += 4099)
        edited[i] = static_cast<char>(edited[i] ^ 0x5a);
    // The pairs cover edits in place, a long new tail, an old file with almost nothing to reuse,
    // and a result that is a small slice from the middle of the old file.
    struct Case {
        const char* name;
        std::string old;
        std::string updated;
    } cases[] = {
        {"edited", base, edited},
        {"appended", base.substr(0, 70000), base.substr(0, 70000) + randomBytes(140000, 3)},
        {"from one byte", "x", randomBytes(5000, 4)},
        {"shrunk", base.substr(0, 1000), base.substr(500, 10)},
    };
    const fs::path work = dir("bsdiff");
    for (const Case& c : cases) {
        writeFile(work / "old", c.old);
        writeFile(work / "new", c.updated);
        ASSERT_TRUE(run("bsdiff '" + (work / "old").string() + "' '" + (work / "new").string() + "' '" +
                        (work / "patch").string() + "'"))
            << c.name;
        // bspatch takes the output path before the patch, whereas bsdiff above takes the patch
        // last after both inputs.
        ASSERT_TRUE(run("bspatch '" + (work / "old").string() + "' '" + (work / "reference").string() +
                        "' '" + (work / "patch").string() + "'"))
            << c.name;
        const auto ours = patchFileResult(work / "old", work / "patch");
        ASSERT_TRUE(ours) << c.name;
        EXPECT_EQ(*ours, readFile(work / "reference")) << c.name;
        // Compared with the intended bytes too, so that agreeing with bspatch on a wrong result
        // would not pass.
        EXPECT_EQ(*ours, c.updated) << c.name;
    }
}

// The new size is 70000 + 3 + 10 = 70013, while the diff block holds 70010 bytes because extra
// bytes need no diff. After the first tuple the old position is 70000, and the move of -70000
// brings it back to 0, so the last ten bytes repeat the start of the old file.
TEST_F(DeltaUpdateTest, ControlTuplesSeekBothWaysAndRunsSpanBuffers) {
    // 70000 bytes taken from the old file plus diff, 3 extra bytes, back 70000 and 10 more copied.
    const std::string old = randomBytes(70010, 5);
    std::string diff(70010, '\0');
    diff[0] = 1;  // the first byte changed
    MemoryPatch p{old, makePatch({{70000, 3, -70000}, {10, 0, 0}}, diff, "abc", 70013)};
    ASSERT_TRUE(p.apply());
    std::string expected = old.substr(0, 70000) + "abc" + old.substr(0, 10);
    // A diff byte is added modulo 256, so the cast makes an old value of 255 wrap to 0 here as
    // well.
    expected[0] = static_cast<char>(expected[0] + 1);
    EXPECT_EQ(p.written, expected);
}

// Starts from one valid patch, 10 diff bytes and 2 extra bytes for a new size of 12, and breaks
// one thing at a time. The valid patch is itself a case, which shows that the failures come from
// the damage.
TEST_F(DeltaUpdateTest, BadPatchesFail) {
    const std::string old = randomBytes(100, 6);
    const std::string good = makePatch({{10, 2, 0}}, std::string(10, '\0'), "zz", 12);
    std::string badMagic = good;
    badMagic[7] = '1';
    // Reads back a little-endian length from the header, highest byte first, undoing le64. The
    // block positions have to be computed because compressed sizes are not known in advance.
    auto lengthAt = [&](std::size_t at) {
        std::uint64_t value = 0;
        for (int i = 7; i >= 0; --i)
            value = (value << 8) | static_cast<std::uint8_t>(good[at + i]);
        return value;
    };
    // The control block starts right after the 32-byte header, so adding its length gives the
    // start of the diff block. The cut cases keep just 6 bytes of a block, too few for a whole
    // bzip2 stream.
    const std::size_t diffStart = 32 + lengthAt(8);
    const std::size_t extraStart = diffStart + lengthAt(16);
    // "Huge extra" asks for 2^64 - 6 bytes after 10 were written; a sum that wrapped would give 4,
    // which is under 12 and would look acceptable. In "old file too short" the first tuple leaves
    // the old position at 10 + 95 = 105, past the 100 old bytes, so the second tuple has nothing
    // to read. "Control runs out" produces 5 of 12 bytes and then finds no further tuple.
    struct Case {
        const char* name;
        std::string patch;
        bool ok;
        const char* line;
    } cases[] = {
        {"good", good, true, nullptr},
        {"short header", good.substr(0, 20), false, "failed to read header"},
        {"bad magic", badMagic, false, "bad magic"},
        {"diff past the new size", makePatch({{13, 0, 0}}, std::string(13, '\0'), "", 12), false,
         "corrupt patch"},
        {"extra past the new size", makePatch({{10, 3, 0}}, std::string(10, '\0'), "zzz", 12), false,
         "corrupt patch"},
        {"huge extra", makePatch({{10, ~std::uint64_t(0) - 5, 0}}, std::string(10, '\0'), "zz", 12), false,
         "corrupt patch"},
        {"cut diff block", good.substr(0, diffStart + 6), false, "BZ2_bzRead failed"},
        {"cut extra block", good.substr(0, extraStart + 6), false, "BZ2_bzRead failed"},
        {"control runs out", makePatch({{5, 0, 0}}, std::string(5, '\0'), "", 12), false,
         "failed to read control block"},
        {"old file too short", makePatch({{10, 2, 95}, {10, 0, 0}}, std::string(20, '\0'), "zz", 22), false,
         "from orig file"},
    };
    for (const Case& c : cases) {
        // A new capture for each case keeps a message logged by an earlier one from satisfying the
        // check.
        platform::CapturedLog log;
        MemoryPatch p{old, c.patch};
        EXPECT_EQ(p.apply(), c.ok) << c.name;
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.name;
        }
    }
    // A new size of 0 needs no control block.
    MemoryPatch empty{old, "BSDIFF40" + le64(0) + le64(0) + le64(0)};
    EXPECT_TRUE(empty.apply());
    EXPECT_FALSE(empty.controlRead);
    EXPECT_TRUE(empty.written.empty());
}

TEST_F(DeltaUpdateTest, PatchFileRefusesLinksAndMissingFiles) {
    const fs::path work = dir("links");
    writeFile(work / "old", "old");
    writeFile(work / "patch", makePatch({{0, 3, 0}}, "", "new", 3));
    // Shows that the patch works under its real name, so the refusal below is due to the link. Its
    // three bytes all come from the extra block.
    EXPECT_EQ(patchFileResult(work / "old", work / "patch"), "new");
    fs::create_symlink(work / "patch", work / "patch-link");
    platform::CapturedLog log;
    EXPECT_FALSE(patchFileResult(work / "old", work / "patch-link"));
    EXPECT_FALSE(patchFileResult(work / "missing", work / "patch"));
    EXPECT_TRUE(log.contains("open("));
}

// --- manifests ---

struct ManifestCase {
    const char* name;
    std::string text;
    DeltaManifestExpectations expected;
    bool ok;
    const char* line;
};

// The header lines are the magic, the format version and two source versions split by a space;
// version 2 adds a hash line, and version 3 also a line of devices. With no version expected the
// manifest must say "0", and a lone first version leaves the part after the space empty. A newline
// in an expected version matches a space, since a header line cannot contain one.
TEST_F(DeltaUpdateTest, ManifestHeadersAreCheckedAgainstTheInstalledBundle) {
    const std::vector<std::string> devices{"a1", "b2"};
    const std::vector<std::string> reordered{"b2", "a1"};
    const std::vector<std::string> more{"a1", "b2", "c3"};
    const std::string hash(40, 'f');
    // Device lists compare as sets: order is ignored, but a device missing on either side fails
    // with its own message. The wrong hash is the right one plus a character, so matching only a
    // prefix is not enough.
    const ManifestCase cases[] = {
        {"v1", "Wemd\n1\n0 \nxEOF\n", {}, true, nullptr},
        {"v1 versions", "Wemd\n1\n1.0 2.0\nxEOF\n", {"1.0", "2.0"}, true, nullptr},
        {"first version only", "Wemd\n1\n1.0 \nxEOF\n", {"1.0"}, true, nullptr},
        {"newline in expected", "Wemd\n1\n1 0 \nxEOF\n", {"1\n0"}, true, nullptr},
        {"other version", "Wemd\n1\n1.1 \nxEOF\n", {"1.0"}, false, "Got manifest for version"},
        {"v2 hash", "Wemd\n2\n0 \n" + hash + "\nxEOF\n", {nullptr, nullptr, hash.c_str()}, true, nullptr},
        {"v2 other hash",
         "Wemd\n2\n0 \n" + hash + "0\nxEOF\n",
         {nullptr, nullptr, hash.c_str()},
         false,
         "compare of info plist hash failed"},
        {"v2 no hash expected",
         "Wemd\n2\n0 \n" + hash + "\nxEOF\n",
         {},
         false,
         "expected_infoplisthash is NULL"},
        {"v3 no devices", "Wemd\n3\n0 \nh\n\nxEOF\n", {nullptr, nullptr, "h"}, true, nullptr},
        {"v3 devices", "Wemd\n3\n0 \nh\nb2 a1\nxEOF\n", {nullptr, nullptr, "h", &devices}, true, nullptr},
        {"v3 reordered", "Wemd\n3\n0 \nh\na1 b2\nxEOF\n", {nullptr, nullptr, "h", &reordered}, true, nullptr},
        {"v3 none in manifest",
         "Wemd\n3\n0 \nh\n\nxEOF\n",
         {nullptr, nullptr, "h", &devices},
         false,
         "there were none in the manifest"},
        {"v3 none expected",
         "Wemd\n3\n0 \nh\na1\nxEOF\n",
         {nullptr, nullptr, "h"},
         false,
         "Target app had no supported devices"},
        {"v3 missing",
         "Wemd\n3\n0 \nh\na1 b2\nxEOF\n",
         {nullptr, nullptr, "h", &more},
         false,
         "Expected supported devices had devices that were not in patch"},
        {"v3 extra",
         "Wemd\n3\n0 \nh\na1 b2 c3\nxEOF\n",
         {nullptr, nullptr, "h", &devices},
         false,
         "Patch listed devices that were not in expected"},
        {"v4", "Wemd\n4\n0 \nxEOF\n", {}, false, "Manifest had invalid version: 4"},
        {"bad magic", "Wemx\n1\n0 \nxEOF\n", {}, false, "Stream had invalid magic"},
        {"long magic", "Wemdxxxxx\n1\n", {}, false, "Failed to read magic"},
        {"cut header", "Wemd\n1\n0 ", {}, false, "Failed to read manifest source version"},
        {"empty", "", {}, false, "Failed to map file"},
    };
    const fs::path file = root.path() / "manifest";
    for (const ManifestCase& c : cases) {
        writeFile(file, c.text);
        platform::CapturedLog log;
        const auto manifest = DeltaManifest::open_delta_manifest(file.c_str(), c.expected);
        EXPECT_EQ(manifest != nullptr, c.ok) << c.name;
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.name;
        }
    }
    // create_symlink fails if the name exists, so the file goes first. The link's target then gets
    // a manifest already accepted above, which leaves the link as the only reason to refuse.
    fs::remove(file);
    fs::create_symlink(root.path() / "elsewhere", file);
    writeFile(root.path() / "elsewhere", "Wemd\n1\n0 \nxEOF\n");
    EXPECT_FALSE(DeltaManifest::open_delta_manifest(file.c_str(), {}));
}

TEST_F(DeltaUpdateTest, ManifestCommandsAreReadUntilTheirEnd) {
    const std::string text = "Wemd\n1\n0 \n+a\n-b/c\n=d\t1234\n^e\nxEOF\n";
    const auto manifest =
        DeltaManifest::openBytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), {});
    ASSERT_TRUE(manifest);
    // The command byte and the first character of its path. The end marker is handed out as a
    // command too, "x" with the path "EOF", so a reader has to recognise it to stop.
    const char expected[][2] = {{'+', 'a'}, {'-', 'b'}, {'=', 'd'}, {'^', 'e'}, {'x', 'E'}};
    for (const auto& e : expected) {
        DeltaManifestCommand command;
        ASSERT_TRUE(manifest->read_next_manifest_command(command));
        EXPECT_EQ(command.command, e[0]);
        EXPECT_EQ(command.path.front(), e[1]);
        if (command.command == '=') {
            EXPECT_EQ(command.touchTime, 1234);
        }
    }
    // The log names a command by its character code in decimal: 63 is "?", 61 is "=" and 43 is
    // "+".
    struct Case {
        const char* name;
        std::string commands;
        const char* line;
    } bad[] = {
        {"unknown command", "?a\n", "Stream had invalid command: 63"},
        {"zero touch time", "=a\t0\n", "Invalid touch time"},
        {"touch time missing", "=a\n", "Failed to read arg2 of command 61"},
        {"bad end marker", "xEND\n", "Got malformed EOF marker"},
        {"last byte", "+", "Failed to read command from manifest"},
        {"path too long", "+" + std::string(1024, 'p') + "\n", "Failed to read arg1 of command 43"},
    };
    for (const Case& c : bad) {
        const std::string all = "Wemd\n1\n0 \n" + c.commands;
        const auto m =
            DeltaManifest::openBytes(reinterpret_cast<const std::uint8_t*>(all.data()), all.size(), {});
        // The header is valid in each case, so the failure that follows belongs to reading the
        // command.
        ASSERT_TRUE(m) << c.name;
        platform::CapturedLog log;
        DeltaManifestCommand command;
        EXPECT_FALSE(m->read_next_manifest_command(command)) << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
    }
}

// --- the tree walk ---

class HardlinkCopyTest : public DeltaUpdateTest {
  protected:
    // Each entry has a part in the walks: files to link, patch and remove, a directory with its
    // own mode, one to drop whole, and a relative link whose text must survive unchanged.
    void SetUp() override {
        source = dir("installed/Old.app");
        writeFile(source / "a.txt", "alpha");
        writeFile(source / "bin", randomBytes(5000, 7));
        fs::create_directory(source / "dir");
        writeFile(source / "dir/inner.txt", "inner");
        ::chmod((source / "dir").c_str(), 0750);
        fs::create_directory(source / "gone");
        writeFile(source / "gone/x.txt", "x");
        fs::create_symlink("a.txt", source / "link");
        writeFile(source / "removed.txt", "removed");
    }
    // Adds up allocated space, as st_blocks counts units of 512 bytes, so a 5-byte file may count
    // for a whole disk block. lstat makes a symbolic link count for itself, not for its target.
    std::uint64_t blocksOf(const std::vector<const char*>& names) {
        std::uint64_t total = 0;
        for (const char* name : names) {
            struct stat status {};
            ::lstat((source / name).c_str(), &status);
            total += static_cast<std::uint64_t>(status.st_blocks) * 512;
        }
        return total;
    }
    // Equal inode numbers within one file system mean one file under two names, which is how the
    // tests tell a hard link from a copy with the same contents.
    static ino_t inode(const fs::path& path) {
        struct stat status {};
        ::lstat(path.c_str(), &status);
        return status.st_ino;
    }
    fs::path source;
};

TEST_F(HardlinkCopyTest, AManifestRebuildsTheUpdateInItsStagingDirectory) {
    if (!haveBsdiff())
        GTEST_SKIP() << "bsdiff makes the patch";
    // Before the walk, staging holds what an update delivers: the patch under the name of the file
    // it will become, carrying the final mode, and a file the installed bundle lacks.
    const fs::path staging = dir("staging/New.app");
    std::string updated = readFile(source / "bin");
    updated.replace(100, 10, "0123456789abcdef");
    writeFile(root.path() / "bin.new", updated);
    ASSERT_TRUE(run("bsdiff '" + (source / "bin").string() + "' '" + (root.path() / "bin.new").string() +
                    "' '" + (staging / "bin").string() + "'"));
    ::chmod((staging / "bin").c_str(), 0755);
    writeFile(staging / "new.txt", "new");
    const fs::path manifest = root.path() / "manifest";
    // The commands follow the order in which the walk meets the entries. Source entries not named
    // here, such as a.txt and the link, are carried over as they are.
    writeFile(manifest, "Wemd\n1\n1.0 \n^bin\n=dir/inner.txt\t1700000000\n+gone\n-removed.txt\nxEOF\n");

    std::uint64_t bytes = 0;
    ASSERT_TRUE(hardlink_copy_hierarchy(source.c_str(), staging.c_str(), manifest.c_str(), "1.0", nullptr,
                                        nullptr, nullptr, nullptr, &bytes));
    EXPECT_EQ(readFile(staging / "bin"), updated);
    EXPECT_EQ(fs::status(staging / "bin").permissions(), fs::perms(0755));
    EXPECT_EQ(inode(staging / "a.txt"), inode(source / "a.txt"));
    EXPECT_EQ(inode(staging / "dir/inner.txt"), inode(source / "dir/inner.txt"));
    EXPECT_EQ(fs::status(staging / "dir").permissions(), fs::perms(0750));
    EXPECT_FALSE(fs::exists(staging / "gone"));
    EXPECT_FALSE(fs::exists(staging / "removed.txt"));
    EXPECT_EQ(fs::read_symlink(staging / "link"), "a.txt");
    EXPECT_EQ(readFile(staging / "new.txt"), "new");
    // removed.txt is counted although it does not reach staging, while gone/x.txt is not, because
    // its directory is dropped whole. new.txt did not come from the source, so it adds nothing.
    EXPECT_EQ(bytes, blocksOf({"a.txt", "bin", "dir/inner.txt", "link", "removed.txt"}));
    // The updated file has 5006 bytes, so a patch applied through a shared inode would show up as
    // a changed size here.
    EXPECT_EQ(readFile(source / "bin").size(), 5000u) << "the installed file is left as it was";
    for (const auto& entry : fs::directory_iterator(staging))
        EXPECT_EQ(entry.path().filename().string().find(".XXXXXX"), std::string::npos);
}

TEST_F(HardlinkCopyTest, ManifestsFromTheirMakerRebuildTheUpdate) {
    if (std::system("command -v python3 >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 writes the manifests";
    const std::vector<std::string> devices{"a1", "b2"};
    // The JSON uses double quotes inside, so it can pass through the shell within single quotes.
    const std::string commands = R"({"bin": "^", "dir/inner.txt": "=", "gone": "+", "removed.txt": "-"})";
    struct Case {
        const char* name;
        const char* version;
        const char* devicesLine;
        const char* leftover;
        const char* line;  // none: the walk succeeds
    } cases[] = {
        {"version 1", "1", "", nullptr, nullptr},
        {"version 2", "2", "", nullptr, nullptr},
        {"version 3", "3", "b2 a1", nullptr, nullptr},
        {"version 3, a device missing", "3", "a1", nullptr, "Expected supported devices had devices"},
        {"a command left over", "1", "", "^nothere", "there were still commands remaining"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path staging = dir("made" + std::to_string(++n));
        // All three bytes come from the extra block, so the patch applies whatever the installed
        // file holds and bsdiff is not needed.
        writeFile(staging / "bin", makePatch({{0, 3, 0}}, "", "new", 3));
        const fs::path manifest = root.path() / ("manifest" + std::to_string(n));
        std::string command = "python3 " SVX_TESTDATA_DIR "/make_manifest.py '" + source.string() + "' '" +
                              manifest.string() + "' " + c.version + " '2.0 1.0' infohash '" + c.devicesLine +
                              "' '" + commands + "'";
        if (c.leftover)
            command += std::string(" '") + c.leftover + "'";
        ASSERT_TRUE(run(command)) << c.name;
        platform::CapturedLog log;
        // The same hash and devices are passed for all manifest versions; a version 1 header
        // carries neither, and expecting them must not make it fail.
        const bool ok = hardlink_copy_hierarchy(source.c_str(), staging.c_str(), manifest.c_str(), "2.0",
                                                "1.0", "infohash", nullptr, &devices, nullptr);
        EXPECT_EQ(ok, c.line == nullptr) << c.name;
        if (c.line) {
            EXPECT_TRUE(log.contains(c.line)) << c.name;
            // After a failed walk nothing is promised about the contents of staging, so only the
            // message is checked.
            continue;
        }
        EXPECT_EQ(readFile(staging / "bin"), "new") << c.name;
        EXPECT_EQ(inode(staging / "dir/inner.txt"), inode(source / "dir/inner.txt")) << c.name;
        EXPECT_FALSE(fs::exists(staging / "gone")) << c.name;
        EXPECT_FALSE(fs::exists(staging / "removed.txt")) << c.name;
        EXPECT_EQ(fs::read_symlink(staging / "link"), "a.txt") << c.name;
    }
}

// Commands are matched one at a time as the walk advances. With "-removed.txt" listed first,
// "gone" has already been passed by the time that command is used up, so "+gone" stays unmatched
// and the walk fails.
TEST_F(HardlinkCopyTest, ManifestMismatchesFailTheWalk) {
    struct Case {
        const char* name;
        std::string manifest;
        const char* line;
    } cases[] = {
        {"not in the tree", "Wemd\n1\n0 \n^nothere\nxEOF\n", "there were still commands remaining"},
        {"out of order", "Wemd\n1\n0 \n-removed.txt\n+gone\nxEOF\n", "there were still commands remaining"},
        {"no end", "Wemd\n1\n0 \n+gone\n", "Failed to read next manifest command"},
        {"bad header", "Wemd\n1\n9 \nxEOF\n", "Failed to open manifest"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path staging = dir("staging" + std::to_string(++n));
        writeFile(root.path() / "manifest", c.manifest);
        platform::CapturedLog log;
        EXPECT_FALSE(hardlink_copy_hierarchy(source.c_str(), staging.c_str(),
                                             (root.path() / "manifest").c_str(), nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr))
            << c.name;
        EXPECT_TRUE(log.contains(c.line)) << c.name;
    }
}

TEST_F(HardlinkCopyTest, WithoutAManifestTheTreeIsCopiedByLinks) {
    // A directory its owner may not write still gets its entries, then its own mode.
    fs::create_directory(source / "sealed");
    // Written before the mode is taken down to 0555, since an ordinary owner could not add an
    // entry afterwards.
    writeFile(source / "sealed/s.txt", "s");
    ::chmod((source / "sealed").c_str(), 0555);
    const fs::path into = dir("copies/empty");
    std::uint64_t bytes = 0;
    ASSERT_TRUE(hardlink_copy_hierarchy(source.c_str(), into.c_str(), nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, &bytes));
    EXPECT_EQ(inode(into / "gone/x.txt"), inode(source / "gone/x.txt"));
    EXPECT_EQ(fs::read_symlink(into / "link"), "a.txt");
    EXPECT_EQ(fs::status(into / "dir").permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(into / "sealed").permissions(), fs::perms(0555));
    EXPECT_EQ(readFile(into / "sealed/s.txt"), "s");
    // Files and the symbolic link count, directories do not. gone/x.txt is included this time, as
    // no manifest drops its directory.
    EXPECT_EQ(bytes, blocksOf({"a.txt", "bin", "dir/inner.txt", "gone/x.txt", "link", "removed.txt",
                               "sealed/s.txt"}));

    // The destination itself does not exist yet, only its parent, so the walk has to create it.
    // This call also passes no byte count.
    const fs::path absent = root.path() / "copies/absent";
    EXPECT_TRUE(hardlink_copy_hierarchy(source.c_str(), absent.c_str(), nullptr, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, nullptr));
    EXPECT_EQ(readFile(absent / "a.txt"), "alpha");

    platform::CapturedLog log;
    writeFile(root.path() / "copies/file", "f");
    EXPECT_FALSE(hardlink_copy_hierarchy(source.c_str(), (root.path() / "copies/file").c_str(), nullptr,
                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_TRUE(log.contains("but it's not a directory"));
}

TEST_F(HardlinkCopyTest, LinksAtTheDestinationAreNeverFollowed) {
    const fs::path outside = dir("outside");
    platform::CapturedLog log;
    // A link planted in the staging tree where a directory goes.
    const fs::path staging = dir("staging-planted");
    // The source has a real directory under this name, so a walk that followed the link would put
    // inner.txt outside staging.
    fs::create_directory_symlink(outside, staging / "dir");
    EXPECT_FALSE(hardlink_copy_hierarchy(source.c_str(), staging.c_str(), nullptr, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr));
    EXPECT_TRUE(log.contains("Found symlink at destination path"));
    // The false result alone would not show that nothing was written through the link before the
    // failure.
    EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
}  // namespace svx::installhelper
