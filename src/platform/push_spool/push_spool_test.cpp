/*
 * Runs PushSpool against real directories: pushes are taken, the spool is destroyed and the same
 * path is opened again, which plays the part of a restart. The fixture gives each test its own
 * root, and the helpers turn sequences into file names and list, read or damage files behind the
 * spool's back. A push is followed from its ".push" file, replayed at open until it is released,
 * to the ".done" file that still marks a second copy as a duplicate. A spool must be gone before
 * its directory is opened again, hence the inner scopes and reset() calls.
 */
#include "platform/push_spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

namespace fs = std::filesystem;
using Outcome = PushSpool::Outcome;

struct Push {
    std::string topic;
    std::string payload;
};

bool operator==(const Push& a, const Push& b) {
    return a.topic == b.topic && a.payload == b.payload;
}

// GoogleTest finds this by name and uses it in failure messages. It gives the payload's size
// instead of its bytes, since payloads here may hold NULs.
void PrintTo(const Push& push, std::ostream* out) {
    *out << "\"" << push.topic << "\" with " << push.payload.size() << " bytes";
}

// Only a view: the string must outlive every use of the span. A temporary Push passed to take()
// lives until the end of that full expression, which is long enough.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string textOf(const Value::Data& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Twenty digits hold the largest 64-bit value, so names sort in the same order as their sequences.
// For example, 900 with ".push" gives 00000000000000000900.push.
std::string nameOf(std::uint64_t sequence, const char* suffix) {
    char name[64];
    std::snprintf(name, sizeof name, "%020llu%s", static_cast<unsigned long long>(sequence), suffix);
    return name;
}

// Not recursive: a subdirectory counts as one name, whatever it holds.
std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// A file that cannot be opened reads as an empty string, so compare with known bytes rather than
// treat empty as proof of an empty file.
std::string contentsOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Uses lstat, so a symbolic link is judged itself and not its target. A path that cannot be
// examined gives 0, which then fails the comparison with an expected mode.
mode_t modeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The umask belongs to the whole process, so it is put back on every way out of the scope, a
// failed ASSERT included. While one is alive, files made by any other thread are affected too.
class ScopedUmask {
  public:
    explicit ScopedUmask(mode_t mask) : m_previous(::umask(mask)) {}
    ~ScopedUmask() { ::umask(m_previous); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

  private:
    mode_t m_previous;
};

class PushSpoolTest : public ::testing::Test {
  protected:
    // Records a failure and returns null when the directory cannot be opened, so callers check the
    // pointer with ASSERT_TRUE before using it. A smaller rememberedDigests lets a test reach the
    // forgetting of old digests with a few pushes.
    std::unique_ptr<PushSpool> open(std::size_t rememberedDigests = PushSpool::kRememberedDigests) {
        auto spool = PushSpool::openForTesting(m_directory, rememberedDigests);
        EXPECT_TRUE(spool.ok()) << (spool.ok() ? "" : spool.error().description());
        return spool.ok() ? std::move(spool).value() : nullptr;
    }

    static PushSpool::Take take(PushSpool& spool, const Push& push) {
        return spool.take(push.topic, bytesOf(push.payload));
    }

    // Drops the sequences, so that entries can be compared with the pushes they came from; order
    // and repeats are kept.
    static std::vector<Push> pushesOf(const std::vector<PushSpool::Entry>& entries) {
        std::vector<Push> pushes;
        for (const auto& entry : entries) {
            pushes.push_back({entry.topic, textOf(entry.payload)});
        }
        return pushes;
    }

    // Must stay declared before m_directory, whose initializer calls path() on it.
    ScopedTestRoot m_root;
    // Only a path: the directory does not exist until the spool makes it, or a test does.
    const fs::path m_directory = m_root.path() / "spool";
};

TEST_F(PushSpoolTest, WhatIsTakenIsPendingAfterARestartInOrderWithPrivateModes) {
    // Covers the awkward contents: a NUL inside the payload (6 + 1 + 7 = 14 bytes, so the length
    // is given by hand), an empty payload and an empty topic.
    const std::vector<Push> pushes = {
        {"svx/production/aa/bb", std::string("binary\0payload", 14)},
        {"svx/production/aa/cc", ""},
        {"", "no topic"},
    };
    std::vector<std::uint64_t> sequences;
    {
        // Under this mask a plain mkdir with 0700 would give 0500 and a file made with 0600 would
        // give 0400, so the modes checked below must be set regardless of the umask.
        const ScopedUmask mask(0277);  // would narrow both the directory and the files
        auto spool = open();
        ASSERT_TRUE(spool);
        for (const auto& push : pushes) {
            const auto taken = take(*spool, push);
            ASSERT_EQ(taken.outcome, Outcome::Taken);
            if (!sequences.empty()) {
                EXPECT_GT(taken.sequence, sequences.back());
            }
            sequences.push_back(taken.sequence);
        }
        // pendingAtOpen() tells what was found when the spool was opened, not what has been taken
        // since.
        EXPECT_TRUE(spool->pendingAtOpen().empty());
    }
    EXPECT_EQ(modeOf(m_directory), 0700u);
    for (const auto& name : namesIn(m_directory)) {
        EXPECT_EQ(modeOf(m_directory / name), 0600u) << name;
    }

    auto reopened = open();
    ASSERT_TRUE(reopened);
    const auto pending = reopened->pendingAtOpen();
    EXPECT_EQ(pushesOf(pending), pushes);
    for (std::size_t i = 0; i < pending.size() && i < sequences.size(); ++i) {
        EXPECT_EQ(pending[i].sequence, sequences[i]);
    }
    // Numbering goes on across the restart instead of starting over, or a new entry could take the
    // name of a pending one.
    EXPECT_GT(take(*reopened, {"svx/production/aa/dd", "later"}).sequence, sequences.back());
}

TEST_F(PushSpoolTest, AReleasedEntryIsGoneAfterARestartAndItsCopyIsStillADuplicate) {
    const Push released{"svx/production/aa/bb", "handled"};
    const Push kept{"svx/production/aa/bb", "not yet handled"};
    std::uint64_t last = 0;
    {
        auto spool = open();
        ASSERT_TRUE(spool);
        const auto first = take(*spool, released);
        last = take(*spool, kept).sequence;
        ASSERT_EQ(first.outcome, Outcome::Taken);
        ASSERT_TRUE(spool->pendingEntry(first.sequence));
        // Compared by content, since the entry is read back from the spool and not from the Push
        // above.
        EXPECT_EQ(pushesOf({*spool->pendingEntry(first.sequence)}), std::vector<Push>{released});
        spool->release(first.sequence);
        spool->release(first.sequence);  // again: nothing
        spool->release(last + 100);      // unknown: nothing
        EXPECT_FALSE(spool->pendingEntry(first.sequence));
        EXPECT_FALSE(spool->pendingEntry(last + 100));
    }
    auto reopened = open();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(pushesOf(reopened->pendingAtOpen()), std::vector<Push>{kept});
    // Read back from its file, as it was written; a file damaged since reads as nothing.
    ASSERT_TRUE(reopened->pendingEntry(last));
    EXPECT_EQ(pushesOf({*reopened->pendingEntry(last)}), std::vector<Push>{kept});
    const std::string intact = contentsOf(m_directory / nameOf(last, ".push"));
    std::string damaged = intact;
    // Flips one bit of the last byte, leaving the length right, so only a check of the contents
    // can notice.
    damaged.back() ^= 1;
    writeFile(m_directory / nameOf(last, ".push"), damaged);
    EXPECT_FALSE(reopened->pendingEntry(last));
    // Puts the good bytes back, because the steps below need the entry to be whole again.
    writeFile(m_directory / nameOf(last, ".push"), intact);
    // The broker sending either again, since its acknowledgement never left.
    EXPECT_EQ(take(*reopened, released).outcome, Outcome::Duplicate);
    EXPECT_EQ(take(*reopened, kept).outcome, Outcome::Duplicate);

    reopened->release(last);
    reopened.reset();
    auto third = open();
    ASSERT_TRUE(third);
    EXPECT_TRUE(third->pendingAtOpen().empty());
    // Both entries are released by now, so the next sequence can only come from what the spool
    // keeps about released ones.
    const auto next = take(*third, {"svx/production/aa/bb", "new"});
    EXPECT_EQ(next.outcome, Outcome::Taken);
    EXPECT_GT(next.sequence, last);  // nothing pending any more, yet no sequence comes back
}

TEST_F(PushSpoolTest, ACopyWithinOneRunIsADuplicateAndNothingIsWrittenForIt) {
    // Pairs whose topic and payload run together the same: the digest must tell them apart.
    const std::vector<Push> distinct = {
        {"ab", "c"}, {"a", "bc"}, {"abc", ""}, {"", "abc"}, {"t", std::string(1, '\0')}, {"t", ""},
    };
    auto spool = open();
    ASSERT_TRUE(spool);
    for (const auto& push : distinct) {
        EXPECT_EQ(take(*spool, push).outcome, Outcome::Taken) << push.topic << "|" << push.payload;
    }
    // Taken after the first round, so that any file added by the second round shows up as a
    // difference.
    const auto files = namesIn(m_directory);
    for (const auto& push : distinct) {
        const auto again = take(*spool, push);
        EXPECT_EQ(again.outcome, Outcome::Duplicate) << push.topic << "|" << push.payload;
        // A duplicate gets no entry of its own, and 0 stands for that.
        EXPECT_EQ(again.sequence, 0u);
    }
    EXPECT_EQ(namesIn(m_directory), files);

    // Handled, it is still known for a while.
    const auto handled = take(*spool, {"x", "y"});
    spool->release(handled.sequence);
    EXPECT_EQ(take(*spool, {"x", "y"}).outcome, Outcome::Duplicate);
}

TEST_F(PushSpoolTest, UnreadableFilesAreMovedAsideUntouchedAndTheOthersReplayed) {
    std::vector<std::uint64_t> sequences;
    {
        auto spool = open();
        ASSERT_TRUE(spool);
        for (const char* payload : {"one", "two", "three", "four"}) {
            sequences.push_back(take(*spool, {"svx/production/aa/bb", payload}).sequence);
        }
    }
    const fs::path first = m_directory / nameOf(sequences[0], ".push");
    // Kept to be written under another sequence's name below: the bytes are whole, but they belong
    // to sequences[0].
    const std::string firstBytes = contentsOf(first);
    std::string truncated = contentsOf(m_directory / nameOf(sequences[1], ".push"));
    truncated.pop_back();
    std::string flipped = contentsOf(m_directory / nameOf(sequences[2], ".push"));
    // Same length, one bit changed: unlike the truncated copy, its size gives nothing away.
    flipped.back() ^= 0x01;

    // One bad directory entry: the name it gets and how to make it at that path. The lambdas
    // capture locals by reference, so they must run within this test.
    struct Damage {
        std::string name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Damage> damages = {
        {nameOf(sequences[1], ".push"), [&](const fs::path& p) { writeFile(p, truncated); }},
        {nameOf(sequences[2], ".push"), [&](const fs::path& p) { writeFile(p, flipped); }},
        // A whole entry under another entry's name.
        {nameOf(900, ".push"), [&](const fs::path& p) { writeFile(p, firstBytes); }},
        {nameOf(901, ".push"), [&](const fs::path& p) { fs::create_symlink(first, p); }},
        {nameOf(902, ".push"), [&](const fs::path& p) { fs::create_directory(p); }},
        {nameOf(903, ".done"), [&](const fs::path& p) { writeFile(p, "short"); }},
        {nameOf(5000, ".push"),
         [&](const fs::path& p) {
             // Extending the empty file goes one byte past the limit without writing the contents
             // out. Its number, 5000, is also the highest one here, which the last check relies
             // on.
             writeFile(p, "");
             fs::resize_file(p, PushSpool::kMaxEntrySize + 1);
         }},
        {"stray-file", [&](const fs::path& p) { writeFile(p, "x"); }},
    };
    for (const auto& damage : damages) {
        damage.make(m_directory / damage.name);
    }
    // Unlike the damaged entries, a leftover temporary is deleted and not moved aside, so it is
    // kept out of the damages list.
    const fs::path leftover = m_directory / (".tmp-" + nameOf(904, ""));
    writeFile(leftover, "a write a killed run never finished");

    // Must exist before open(), which is when the names of the moved files are logged.
    CapturedLog log;
    auto spool = open();
    ASSERT_TRUE(spool);
    // The second and third entries were overwritten with bad bytes, so only the first and fourth
    // come back, still in order.
    const std::vector<Push> replayed = {{"svx/production/aa/bb", "one"}, {"svx/production/aa/bb", "four"}};
    EXPECT_EQ(pushesOf(spool->pendingAtOpen()), replayed);
    for (const auto& damage : damages) {
        // symlink_status looks at the link itself; plain exists() would follow it and say nothing
        // about where the link is.
        EXPECT_TRUE(fs::exists(fs::symlink_status(m_directory / "unreadable" / damage.name))) << damage.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(m_directory / damage.name))) << damage.name;
        EXPECT_TRUE(log.contains(damage.name)) << damage.name;
    }
    EXPECT_EQ(contentsOf(m_directory / "unreadable" / damages[0].name), truncated);
    EXPECT_FALSE(fs::exists(leftover));

    // Damaged again under the same name: the earlier copy aside is kept.
    spool.reset();
    writeFile(m_directory / damages[0].name, "again");
    spool = open();
    ASSERT_TRUE(spool);
    EXPECT_EQ(contentsOf(m_directory / "unreadable" / damages[0].name), truncated);
    // The name was already in use under "unreadable", so the newcomer gets ".1" and the first copy
    // stays as it was.
    EXPECT_EQ(contentsOf(m_directory / "unreadable" / (damages[0].name + ".1")), "again");
    // The sequences of what was moved aside are not given out again.
    EXPECT_GT(take(*spool, {"svx/production/aa/bb", "five"}).sequence, 5000u);
}

TEST_F(PushSpoolTest, AWriteThatFailsGivesFailedLeavesNothingAndIsNotRemembered) {
    const Push push{"svx/production/aa/bb", "payload"};
    auto spool = open();
    ASSERT_TRUE(spool);
    const auto before = take(*spool, {"svx/production/aa/bb", "earlier"});

    // The next entry's name is taken by a directory, so the rename fails after the write.
    const fs::path obstacle = m_directory / nameOf(before.sequence + 1, ".push");
    fs::create_directories(obstacle / "inside");
    // Includes the obstacle, so an equal listing later means that the failed take neither added
    // nor removed anything.
    const auto files = namesIn(m_directory);
    {
        CapturedLog log;
        const auto failed = take(*spool, push);
        EXPECT_EQ(failed.outcome, Outcome::Failed);
        EXPECT_TRUE(log.contains("Could not take push entry"));
    }
    EXPECT_EQ(namesIn(m_directory), files);  // no temporary left behind
    fs::remove_all(obstacle);
    // The same push as the failed one: had its digest been remembered, this would be a Duplicate
    // and the push would be lost.
    EXPECT_EQ(take(*spool, push).outcome, Outcome::Taken);

    // The directory gone from under the spool.
    fs::remove_all(m_directory);
    EXPECT_EQ(take(*spool, {"svx/production/aa/bb", "after"}).outcome, Outcome::Failed);
    // The failed take must not bring the directory back by itself.
    EXPECT_FALSE(fs::exists(m_directory));
}

TEST_F(PushSpoolTest, OpenRefusesWhatIsNotADirectoryOfItsOwn) {
    writeFile(m_root.path() / "file", "");
    fs::create_directory(m_root.path() / "target");
    fs::create_symlink(m_root.path() / "target", m_root.path() / "link");
    // The second path runs through a regular file, so its parent is no directory; the third leads
    // to a real directory, but by way of a link.
    std::vector<fs::path> refused = {m_root.path() / "file", m_root.path() / "file" / "spool",
                                     m_root.path() / "link"};
    // Another user's directory, already of the right mode; only root can make one.
    const fs::path foreign = m_root.path() / "foreign";
    fs::create_directory(foreign);
    fs::permissions(foreign, fs::perms::owner_all, fs::perm_options::replace);
    // Without the privilege to change owners the call fails and the case is left out, so the test
    // passes for ordinary users as well.
    if (::chown(foreign.c_str(), ::geteuid() + 4242, ::getegid()) == 0) {
        refused.push_back(foreign);
    }
    for (const auto& path : refused) {
        EXPECT_FALSE(PushSpool::open(path).ok()) << path;
    }

    // One spool per directory at a time: a second would replay the first one's entries.
    auto spool = PushSpool::open(m_directory);
    ASSERT_TRUE(spool.ok());
    EXPECT_FALSE(PushSpool::open(m_directory).ok());
}

TEST_F(PushSpoolTest, OnlyTheNewestReleasedDigestsAreRemembered) {
    constexpr std::size_t kRemembered = 3;
    std::vector<Push> pushes;
    for (const char* payload : {"p1", "p2", "p3", "p4", "p5"}) {
        pushes.push_back({"svx/production/aa/bb", payload});
    }
    std::vector<std::uint64_t> sequences;
    {
        auto spool = open(kRemembered);
        ASSERT_TRUE(spool);
        // Each push is released at once, so with room for three digests p4 pushes out p1 and p5
        // pushes out p2, leaving p3 to p5.
        for (const auto& push : pushes) {
            sequences.push_back(take(*spool, push).sequence);
            spool->release(sequences.back());
        }
        EXPECT_EQ(take(*spool, pushes[2]).outcome, Outcome::Duplicate);
        const auto again = take(*spool, pushes[0]);  // forgotten already in this run
        EXPECT_EQ(again.outcome, Outcome::Taken);
        // The whole listing is compared: forgetting a digest must also delete its ".done" file,
        // and the Duplicate above must not have left a file.
        EXPECT_EQ(namesIn(m_directory),
                  (std::set<std::string>{nameOf(sequences[2], ".done"), nameOf(sequences[3], ".done"),
                                         nameOf(sequences[4], ".done"), nameOf(again.sequence, ".push")}));
    }
    auto spool = open(kRemembered);
    ASSERT_TRUE(spool);
    for (std::size_t i : {0u, 2u, 3u, 4u}) {  // p1 is pending, p3 to p5 remembered
        EXPECT_EQ(take(*spool, pushes[i]).outcome, Outcome::Duplicate) << pushes[i].payload;
    }
    // p2 was pushed out in the first run and not taken since, so it counts as new.
    EXPECT_EQ(take(*spool, pushes[1]).outcome, Outcome::Taken);
}

TEST_F(PushSpoolTest, TakeAndReleaseOnTwoThreads) {
    constexpr int kPushes = 40;
    // Sized up front: growing the vector while the other thread reads it would move its elements.
    std::vector<std::uint64_t> taken(kPushes, 0);
    {
        auto spool = open();
        ASSERT_TRUE(spool);
        std::atomic<int> ready{0};
        std::thread releaser([&] {
            // Releases whatever has been published so far: once ready is 3, indexes 0 to 2 may be
            // read. It ends by itself after kPushes releases.
            for (int released = 0; released < kPushes;) {
                const int upTo = ready.load();
                for (; released < upTo; ++released) {
                    spool->release(taken[released]);
                }
                std::this_thread::yield();
            }
        });
        for (int i = 0; i < kPushes; ++i) {
            taken[i] = take(*spool, {"svx/production/aa/bb", std::to_string(i)}).sequence;
            // Stored after taken[i] is written; this order is what lets the releaser read that
            // element without a lock.
            ready.store(i + 1);
        }
        // The releaser uses the spool, so it must finish before the scope destroys it.
        releaser.join();
    }
    auto spool = open();
    ASSERT_TRUE(spool);
    EXPECT_TRUE(spool->pendingAtOpen().empty());
    // Holds only while kPushes stays within the default number of remembered digests.
    for (int i = 0; i < kPushes; ++i) {
        EXPECT_EQ(take(*spool, {"svx/production/aa/bb", std::to_string(i)}).outcome, Outcome::Duplicate) << i;
    }
}

}  // namespace
}  // namespace svx::platform
