/*
 * Runs the file-backed notifier against real files in a test root, and against real second
 * processes where sharing between processes matters. ChildProcess forks a peer early and holds it
 * at a pipe until the test releases it; LockHolder forks one that sits on file locks until it is
 * ended. The fixture turns names into paths and decodes records by itself, so the on-disk format
 * is checked without the reading code under test. Children report through exit codes, because a
 * failed expectation in a forked process would not reach the parent's test run.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/brimmond.h"
#include "platform/log.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

namespace fs = std::filesystem;

// Makes a pipe (close-on-exec) and forks; gives the pid as fork() does.
pid_t forkWithPipe(int (&fds)[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0)
        std::abort();
    const pid_t pid = ::fork();
    if (pid < 0)
        std::abort();
    return pid;
}

// A forked child that waits until released, runs `body` and exits with its result. It is forked
// when constructed, before the test starts any thread.
class ChildProcess {
  public:
    explicit ChildProcess(const std::function<int()>& body) {
        int fds[2];
        m_pid = forkWithPipe(fds);
        // The child drops its copy of the write end first. With it open, the read below would
        // never see end of file when the parent closes the pipe without releasing.
        if (m_pid == 0) {
            ::close(fds[1]);
            // The value of the byte does not matter, only whether one came: one byte means go,
            // zero bytes mean that the parent closed the pipe unreleased.
            char go = 0;
            ssize_t n;
            do {
                n = ::read(fds[0], &go, 1);
            } while (n < 0 && errno == EINTR);
            // _exit: the parent's test root and test state must not be torn down from here.
            ::_exit(n == 1 ? body() : 100);
        }
        ::close(fds[0]);
        m_release = fds[1];
    }
    // A test that stops early at a failed assertion still reaps its child here: wait() closes the
    // pipe, so a child that was never released exits too.
    ~ChildProcess() {
        if (m_pid > 0)
            wait();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // A second call does nothing, since the first one leaves m_release at -1.
    void release() {
        if (m_release >= 0 && ::write(m_release, "x", 1) != 1)
            std::abort();
        closeRelease();
    }
    // The child's exit status (a child never released exits with 100).
    int wait() {
        // Must come before waitpid: a child that was never released is still blocked in its read
        // and would otherwise never exit.
        closeRelease();
        int status = 0;
        pid_t rc;
        do {
            rc = ::waitpid(m_pid, &status, 0);
        } while (rc < 0 && errno == EINTR);
        // Marks the child as reaped, so the destructor does not wait again; waitpid with -1 would
        // wait for any child of the process.
        m_pid = -1;
        // A child ended by a signal gives -1, which no exit status (0 to 255) can be mistaken for.
        return rc > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    void closeRelease() {
        if (m_release >= 0)
            ::close(m_release);
        m_release = -1;
    }
    pid_t m_pid = -1;
    int m_release = -1;
};

// A process that holds LOCK_EX on each of `paths`, opened read-only as any reader could, until it
// is ended. It only opens and locks, so forking it from a process with threads is safe.
class LockHolder {
  public:
    // Returns only after the child has reported its count, so the locks are already in place when
    // the test goes on.
    explicit LockHolder(const std::vector<std::string>& paths) {
        int fds[2];
        m_pid = forkWithPipe(fds);
        if (m_pid == 0) {
            ::close(fds[0]);
            int locked = 0;
            for (const std::string& path : paths) {
                // The descriptor is deliberately kept open: a flock lives as long as its open file
                // description, so closing it would drop the lock.
                const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
                // LOCK_NB makes a path that is locked elsewhere count as not held, instead of
                // blocking the child and, with it, the waiting parent.
                if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
                    ++locked;
            }
            if (::write(fds[1], &locked, sizeof locked) != sizeof locked)
                ::_exit(1);
            for (;;)
                ::pause();
        }
        ::close(fds[1]);
        ssize_t n;
        do {
            // If the child dies before it reports, this reads nothing and m_locked stays -1, which
            // a test expecting a count then sees.
            n = ::read(fds[0], &m_locked, sizeof m_locked);
        } while (n < 0 && errno == EINTR);
        ::close(fds[0]);
    }
    ~LockHolder() { end(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // How many of the paths it holds.
    int locked() const { return m_locked; }
    // Kills and reaps the child, which releases its locks. Safe to repeat: the guard on m_pid also
    // keeps kill() from getting -1, which would signal every process it may reach.
    void end() {
        if (m_pid <= 0)
            return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }

  private:
    pid_t m_pid = -1;
    int m_locked = -1;
};

class FileBrimmondTest : public ::testing::Test {
  protected:
    ScopedTestRoot root;

    // Must name the same directory as the default constructor of FileBrimmond, or the tests would
    // plant and inspect files that it never touches.
    static fs::path notifyDir() { return Roots::runtimeDir() / "notify"; }
    static fs::path fileOf(std::string_view name) {
        return notifyDir() / FileBrimmond::fileNameForName(name);
    }

    // Sets the state of `name` to 1, 2, ... `rounds`, posting after each.
    static void countUp(std::string_view name, std::uint64_t rounds) {
        // After setState in round i the record holds state i and i - 1 posts from here; after the
        // post, i and i. A failed ASSERT only leaves this function, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        FileBrimmond brimmond;
        auto token = brimmond.registerCheck(name);
        ASSERT_TRUE(token.ok());
        for (std::uint64_t i = 1; i <= rounds; ++i) {
            ASSERT_TRUE(brimmond.setState(*token, i).ok());
            ASSERT_TRUE(brimmond.post(name).ok());
        }
    }

    // The on-disk record: state then post count, 8 bytes little-endian each.
    static std::array<std::uint64_t, 2> readRaw(std::string_view name) {
        std::ifstream in(fileOf(name), std::ios::binary);
        // One byte more than a record, so that an overlong file shows as a count of 17 rather than
        // passing for 16.
        std::array<unsigned char, 17> bytes{};
        in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
        EXPECT_EQ(in.gcount(), 16);
        std::array<std::uint64_t, 2> fields{};
        // Bytes 0 to 7 make up the state and 8 to 15 the post count. Byte 9, for instance, lands
        // in fields[1] shifted left by 8 bits.
        for (int i = 0; i < 16; ++i)
            fields[i / 8] |= std::uint64_t{bytes[i]} << (8 * (i % 8));
        return fields;
    }
};

// The slash and the colon need escaping: the file is called
// n_com.example.pairing%2Fstate%3Achanged.
constexpr const char* kPairingName = "com.example.pairing/state:changed";

TEST_F(FileBrimmondTest, StateAndPostFromAnotherProcessReachTheObserver) {
    // Eight different bytes, so one that is dropped or swapped in encoding changes the value.
    constexpr std::uint64_t kState = 0x0123'4567'89AB'CDEFull;
    // Forked before the queue and the observer exist, as both may bring threads.
    ChildProcess child([] {
        FileBrimmond brimmond;
        auto token = brimmond.registerCheck(kPairingName);
        if (!token || !brimmond.setState(*token, kState) || !brimmond.post(kPairingName))
            return 1;
        return 0;
    });

    std::mutex mutex;
    std::condition_variable posted;
    int calls = 0;
    // A registration keeps only a plain pointer to its queue, so the queue is declared before the
    // notifier and outlives it.
    auto queue = Queue::createSerial("test.notify");
    FileBrimmond brimmond;
    // Registered before the child is released. The baseline is then 0 and the child's post, which
    // makes it 1, counts as new; registered after the post, the baseline would be 1 and no call
    // would come.
    auto token = brimmond.registerDispatch(kPairingName, *queue, [&](int) {
        std::lock_guard lock(mutex);
        ++calls;
        posted.notify_all();
    });
    ASSERT_TRUE(token.ok()) << token.error().description();
    auto checkToken = brimmond.registerCheck(kPairingName);
    ASSERT_TRUE(checkToken.ok());
    // The first check is true even though no file exists yet. It also records post count 0,
    // against which the check after the child's post compares.
    ASSERT_EQ(brimmond.check(*checkToken).valueOr(false), true);

    child.release();
    {
        std::unique_lock lock(mutex);
        // The child's setState also replaces the file and wakes the observer, but leaves the post
        // count alone, so it brings no call. A call therefore means that the post, and the state
        // set before it, are on disk.
        ASSERT_TRUE(posted.wait_for(lock, std::chrono::seconds(30), [&] { return calls > 0; }));
    }
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(brimmond.getState(*token).valueOr(0), kState);
    EXPECT_EQ(brimmond.check(*checkToken).valueOr(false), true);
    EXPECT_TRUE(brimmond.cancel(*token).ok());
}

TEST_F(FileBrimmondTest, ConcurrentWritersInTwoProcessesLoseNoUpdate) {
    constexpr int kRounds = 300;
    constexpr const char* kName = "com.example.busy";
    ChildProcess child([] {
        FileBrimmond brimmond;
        for (int i = 0; i < kRounds; ++i) {
            if (!brimmond.post(kName))
                return 1;
        }
        return 0;
    });
    // Released just before the parent starts its own rounds, so that the two writers overlap.
    child.release();
    ASSERT_NO_FATAL_FAILURE(countUp(kName, kRounds));
    ASSERT_EQ(child.wait(), 0);
    // Read only after both writers are done. Only the parent sets the state, so it ends at 300;
    // the counter has 300 posts from each side, 600 in all. A change made from a stale record
    // would lose a post or bring back an older state.
    const auto [state, posts] = readRaw(kName);
    EXPECT_EQ(state, std::uint64_t{kRounds});
    EXPECT_EQ(posts, std::uint64_t{2 * kRounds});
}

TEST_F(FileBrimmondTest, HostileNamesMapToDistinctFilesInsideTheNotifyDirectory) {
    // Several entries try to collide: "/" becomes n_%2F, while "%2F" becomes n_%252F and "n_%2F"
    // becomes n_n_%252F. The 300 slashes would escape to 900 characters and so get a digest name.
    // The explicit length of 8 keeps the bytes after the NUL. The last two differ only in their
    // final character, which a truncated file name would lose.
    const std::vector<std::string> names = {
        "/",
        "..",
        ".",
        "../../escape",
        "a/../../b",
        ".hidden",
        "x:y/z",
        "%2F",
        "n_%2F",
        "n_",
        "h_",
        "\xC3\xBC",
        std::string("nul\0byte", 8),
        std::string(300, '/'),
        std::string(kMaxNotifyNameLength, '.'),
        std::string(kMaxNotifyNameLength - 1, '.') + "x",
    };
    FileBrimmond brimmond;
    std::vector<int> tokens;
    // States start at 1, because 0 is what an unused name and a failed read below would both give.
    // All are written before any is read back, so two names sharing a file would show the later
    // number.
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto token = brimmond.registerCheck(names[i]);
        ASSERT_TRUE(token.ok());
        ASSERT_TRUE(brimmond.setState(*token, i + 1).ok()) << i;
        tokens.push_back(*token);
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(brimmond.getState(tokens[i]).valueOr(0), i + 1) << i;

    std::set<fs::path> files;
    // Walks the whole test root rather than the notify directory, to find files that a name placed
    // elsewhere in it.
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
        if (entry.is_directory()) {
            EXPECT_TRUE(entry.path() == Roots::runtimeDir() || entry.path() == notifyDir()) << entry.path();
            continue;
        }
        EXPECT_EQ(entry.path().parent_path(), notifyDir());
        if (entry.path() == notifyDir() / ".lock")
            continue;  // the writers' lock
        const std::string fileName = entry.path().filename();
        // Also catches a temporary record left behind, since its name starts with a dot.
        EXPECT_NE(fileName.front(), '.') << fileName;
        EXPECT_LE(fileName.size(), 255u) << fileName;
        files.insert(entry.path());
    }
    EXPECT_EQ(files.size(), names.size());
    for (const std::string& name : names)
        EXPECT_TRUE(files.count(fileOf(name))) << name;
}

TEST_F(FileBrimmondTest, DamagedOrForeignFilesGiveErrorsAndAreNeverFollowed) {
    const fs::path outside = root.path() / "outside";
    std::ofstream(outside) << "keep me";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        bool repairable;  // rewritten by the next change
    };
    // The short file reads as 3 bytes and the long one as 17 of its 40; neither is 16, but both
    // are regular files, so a change starts them over from zero. The other three are refused when
    // opened, before anything could be renamed over them.
    const Case cases[] = {
        {"short file", [](const fs::path& p) { std::ofstream(p) << "abc"; }, true},
        {"long file", [](const fs::path& p) { std::ofstream(p) << std::string(40, 'x'); }, true},
        {"symbolic link", [&](const fs::path& p) { fs::create_symlink(outside, p); }, false},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, false},
    };
    FileBrimmond brimmond;
    CapturedLog log;
    // The files are planted before the notifier has written anything, so the directory must be
    // made here.
    fs::create_directories(notifyDir());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("com.example.damaged.") + c.what;
        c.make(fileOf(name));
        // Succeeds even on a damaged file, because registering a check token does not read the
        // record.
        auto token = brimmond.registerCheck(name);
        ASSERT_TRUE(token.ok());
        auto state = brimmond.getState(*token);
        ASSERT_FALSE(state.ok());
        EXPECT_EQ(state.error().code(), static_cast<std::int64_t>(NotifyErrorCode::IOError));
        EXPECT_FALSE(brimmond.check(*token).ok());

        // This call does the repair and logs the message; the post after it already finds a whole
        // record and must keep the 7.
        EXPECT_EQ(brimmond.setState(*token, 7).ok(), c.repairable);
        EXPECT_EQ(brimmond.post(name).ok(), c.repairable);
        if (c.repairable) {
            EXPECT_TRUE(log.contains("Malformed notify file"));
            log.clear();
            EXPECT_EQ(brimmond.getState(*token).valueOr(0), 7u);
            EXPECT_EQ(fs::file_size(fileOf(name)), 16u);
        }
    }
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

// Anyone who can read a record can lock it; that must stop no writer and no reader, and the umask
// must not keep other users from reading.
TEST_F(FileBrimmondTest, LocksOthersHoldOnTheRecordsStopNeitherWritersNorReaders) {
    constexpr const char* kWatched = "com.example.watched";
    // This mask would cut a new 0644 file down to 0600. It applies to the whole process, so it is
    // restored before the first assertion that could leave the test; the result is kept in
    // `created` until then.
    const mode_t oldMask = ::umask(077);
    bool created;
    {
        FileBrimmond writer;
        created = writer.post(kPairingName).ok() && writer.post(kWatched).ok();
    }
    ::umask(oldMask);
    ASSERT_TRUE(created);
    auto modeOf = [](const fs::path& path) {
        struct stat st {};
        // lstat looks at the entry itself, not at a link's target; on failure ~0u matches no mode.
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : ~0u;
    };
    EXPECT_EQ(modeOf(fileOf(kPairingName)), 0644u);
    EXPECT_EQ(modeOf(fileOf(kWatched)), 0644u);
    EXPECT_EQ(modeOf(notifyDir() / ".lock"), 0600u);

    // The first change to a name renames a new, unlocked file into place. The locked ones are met
    // by the baseline read of registerDispatch and by the read inside setState.
    LockHolder holder({fileOf(kPairingName), fileOf(kWatched)});
    ASSERT_EQ(holder.locked(), 2);

    std::mutex mutex;
    std::condition_variable posted;
    int calls = 0;
    auto queue = Queue::createSerial("test.notify");
    FileBrimmond brimmond;
    std::promise<void> done;
    // The calls run on their own thread so that one stuck on a lock shows up as a timeout instead
    // of hanging the test.
    std::thread worker([&] {
        auto watched = brimmond.registerDispatch(kWatched, *queue, [&](int) {
            std::lock_guard lock(mutex);
            ++calls;
            posted.notify_all();
        });
        EXPECT_TRUE(watched.ok());
        const int token = brimmond.registerCheck(kPairingName).valueOr(-1);
        EXPECT_TRUE(brimmond.setState(token, 42).ok());
        EXPECT_EQ(brimmond.getState(token).valueOr(0), 42u);
        EXPECT_EQ(brimmond.check(token).valueOr(false), true);
        EXPECT_TRUE(brimmond.post(kWatched).ok());
        done.set_value();
    });
    const bool inTime = done.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!inTime)
        holder.end();  // lets a call that waits for the holder's lock return
    // The join comes before the assertion: leaving the test with the thread still joinable would
    // terminate the process.
    worker.join();
    ASSERT_TRUE(inTime) << "a notify call waited for a lock that another process held";
    std::unique_lock lock(mutex);
    EXPECT_TRUE(posted.wait_for(lock, std::chrono::seconds(30), [&] { return calls > 0; }));
}

// Readers take no lock, so what they read must always be one whole record: here the state runs one
// ahead of the post count or equals it, and neither goes back.
TEST_F(FileBrimmondTest, ReadersInAnotherProcessSeeOnlyWholeRecords) {
    constexpr std::uint64_t kRounds = 500;
    constexpr const char* kName = "com.example.counted";
    const std::string path = fileOf(kName);
    ChildProcess reader([&] {
        // Bounds the child's life if the writer fails and the last post never comes; it then exits
        // with 2.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::uint64_t lastState = 0;
        std::uint64_t lastPosts = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            // Opens the file directly, so that the test judges what is on disk at any moment and
            // not how the notifier reads it.
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                if (errno == ENOENT)
                    continue;  // not written yet
                return 3;
            }
            std::array<unsigned char, 17> bytes{};
            const ssize_t n = ::pread(fd, bytes.data(), bytes.size(), 0);
            ::close(fd);
            if (n != 16)
                return 4;
            std::uint64_t fields[2] = {};
            for (int i = 0; i < 16; ++i)
                fields[i / 8] |= std::uint64_t{bytes[i]} << (8 * (i % 8));
            const auto [state, posts] = fields;
            // In round 3 the record goes from (2, 2) to (3, 2) and then to (3, 3). A mix of an old
            // and a new record could break this relation.
            if (posts != state && posts + 1 != state)
                return 5;
            // Values may be skipped between two reads, but each rename puts a later record in
            // place, so neither field may shrink.
            if (state < lastState || posts < lastPosts)
                return 6;
            lastState = state;
            lastPosts = posts;
            if (posts == kRounds)
                return 0;
        }
        return 2;
    });
    reader.release();
    ASSERT_NO_FATAL_FAILURE(countUp(kName, kRounds));
    EXPECT_EQ(reader.wait(), 0);
}

// The writers' lock is only used when no other user can open it, so that none can hold it.
TEST_F(FileBrimmondTest, AWritersLockOthersCouldOpenIsRefused) {
    const fs::path outside = root.path() / "outside";
    std::ofstream(outside) << "keep me";
    const fs::path lock = notifyDir() / ".lock";
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // The modes are set explicitly after creation, since the umask affects what the stream
    // creates. 0644 and 0620 each leave a bit within 077 set, which is enough to be refused; the
    // link and the FIFO already fail at opening.
    std::vector<Case> cases = {
        {"readable by others",
         [&] {
             std::ofstream(lock).put('\0');
             fs::permissions(lock, fs::perms(0644));
         }},
        {"writable by the group",
         [&] {
             std::ofstream(lock).put('\0');
             fs::permissions(lock, fs::perms(0620));
         }},
        {"symbolic link", [&] { fs::create_symlink(outside, lock); }},
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
    };
    // Only root can give a file away. Its mode is a private 0600, so nothing but the owner check
    // can refuse it.
    if (::geteuid() == 0) {
        cases.push_back({"another user's", [&] {
                             std::ofstream(lock).put('\0');
                             fs::permissions(lock, fs::perms(0600));
                             ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
                         }});
    }
    FileBrimmond brimmond;
    fs::create_directories(notifyDir());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        auto posted = brimmond.post(kPairingName);
        ASSERT_FALSE(posted.ok());
        EXPECT_EQ(posted.error().code(), static_cast<std::int64_t>(NotifyErrorCode::IOError));
        // The lock is taken before the record is touched, so a refused post leaves no file.
        EXPECT_FALSE(fs::exists(fileOf(kPairingName)));
        // Clears the way for the next case; for the symbolic link this removes the link and not
        // its target.
        fs::remove(lock);
    }
    // With no lock file in the way, the post creates a private one of its own and succeeds.
    EXPECT_TRUE(brimmond.post(kPairingName).ok());
    std::ifstream in(outside);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");
}

}  // namespace
}  // namespace svx::platform

namespace svx::platform {
namespace {

// A batch sets each state and posts each name as the calls one by one would: the file-backed one
// in one record write a name, the in-process one call by call. A bad entry does not stop the rest.
TEST_F(FileBrimmondTest, APublishedBatchSetsEachStateAndPostsEachName) {
    FileBrimmond file;
    InProcessBrimmond inProcess;
    for (Brimmond* brimmond : {static_cast<Brimmond*>(&file), static_cast<Brimmond*>(&inProcess)}) {
        auto first = brimmond->registerCheck("com.example.first");
        auto second = brimmond->registerCheck("com.example.second");
        auto other = brimmond->registerCheck("com.example.other");
        ASSERT_TRUE(first && second && other);
        // Each token needs a baseline, or the checks after the batch would be true whether or not
        // a post arrived.
        for (int token : {*first, *second, *other})
            ASSERT_TRUE(brimmond->check(token).ok());  // the first check is always true
        const Brimmond::Publication batch[] = {
            {*first, 1, "com.example.first"},
            {std::nullopt, 0, "com.example.second"},  // a post alone
            {*other, 5, ""},                          // a bad name: its state is still set
            {-7, 9, "com.example.first"},             // an unknown token: its post still goes out
        };
        // The result reports that something failed, although every valid part of the batch has
        // taken effect, as the lines below show.
        EXPECT_FALSE(brimmond->publish(batch).ok());
        // The default of 99 keeps a failed read apart from a real state, including the 0 expected
        // for the second name.
        EXPECT_EQ(brimmond->getState(*first).valueOr(99), 1u);
        EXPECT_EQ(brimmond->getState(*second).valueOr(99), 0u);
        EXPECT_EQ(brimmond->getState(*other).valueOr(99), 5u);
        EXPECT_TRUE(brimmond->check(*first).valueOr(false));
        EXPECT_TRUE(brimmond->check(*second).valueOr(false));
        // Setting a state does not count as a post, so this token sees no change; the default of
        // true makes a failed check fail the test as well.
        EXPECT_FALSE(brimmond->check(*other).valueOr(true));
    }
    // Two posts of the first name (the second publication of it with an unknown token).
    EXPECT_EQ(readRaw("com.example.first"), (std::array<std::uint64_t, 2>{1, 2}));
}

}  // namespace
}  // namespace svx::platform
