#include <fcntl.h>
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
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/brimmond.h"
#include "platform/log.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

namespace fs = std::filesystem;

// A forked child that waits until released, runs `body` and exits with its result. It is forked
// when constructed, before the test starts any thread.
class ChildProcess {
  public:
    explicit ChildProcess(const std::function<int()>& body) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            std::abort();
        m_pid = ::fork();
        if (m_pid < 0)
            std::abort();
        if (m_pid == 0) {
            ::close(fds[1]);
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
    ~ChildProcess() {
        if (m_pid > 0)
            wait();
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void release() {
        if (m_release >= 0 && ::write(m_release, "x", 1) != 1)
            std::abort();
        closeRelease();
    }
    // The child's exit status (a child never released exits with 100).
    int wait() {
        closeRelease();
        int status = 0;
        pid_t rc;
        do {
            rc = ::waitpid(m_pid, &status, 0);
        } while (rc < 0 && errno == EINTR);
        m_pid = -1;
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

class FileBrimmondTest : public ::testing::Test {
  protected:
    ScopedTestRoot root;

    static fs::path notifyDir() { return Roots::runtimeDir() / "notify"; }
    static fs::path fileOf(std::string_view name) {
        return notifyDir() / FileBrimmond::fileNameForName(name);
    }

    // The on-disk record: state then post count, 8 bytes little-endian each.
    static std::array<std::uint64_t, 2> readRaw(std::string_view name) {
        std::ifstream in(fileOf(name), std::ios::binary);
        std::array<unsigned char, 17> bytes{};
        in.read(reinterpret_cast<char*>(bytes.data()), bytes.size());
        EXPECT_EQ(in.gcount(), 16);
        std::array<std::uint64_t, 2> fields{};
        for (int i = 0; i < 16; ++i)
            fields[i / 8] |= std::uint64_t{bytes[i]} << (8 * (i % 8));
        return fields;
    }
};

constexpr const char* kPairingName = "com.example.pairing/state:changed";

TEST_F(FileBrimmondTest, StateAndPostFromAnotherProcessReachTheObserver) {
    constexpr std::uint64_t kState = 0x0123'4567'89AB'CDEFull;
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
    auto queue = Queue::createSerial("test.notify");
    FileBrimmond brimmond;
    auto token = brimmond.registerDispatch(kPairingName, *queue, [&](int) {
        std::lock_guard lock(mutex);
        ++calls;
        posted.notify_all();
    });
    ASSERT_TRUE(token.ok()) << token.error().description();
    auto checkToken = brimmond.registerCheck(kPairingName);
    ASSERT_TRUE(checkToken.ok());
    ASSERT_EQ(brimmond.check(*checkToken).valueOr(false), true);

    child.release();
    {
        std::unique_lock lock(mutex);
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
    FileBrimmond brimmond;
    auto token = brimmond.registerCheck(kName);
    ASSERT_TRUE(token.ok());
    child.release();
    for (int i = 1; i <= kRounds; ++i) {
        ASSERT_TRUE(brimmond.setState(*token, i).ok());
        ASSERT_TRUE(brimmond.post(kName).ok());
    }
    ASSERT_EQ(child.wait(), 0);
    const auto [state, posts] = readRaw(kName);
    EXPECT_EQ(state, std::uint64_t{kRounds});
    EXPECT_EQ(posts, std::uint64_t{2 * kRounds});
}

TEST_F(FileBrimmondTest, HostileNamesMapToDistinctFilesInsideTheNotifyDirectory) {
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
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto token = brimmond.registerCheck(names[i]);
        ASSERT_TRUE(token.ok());
        ASSERT_TRUE(brimmond.setState(*token, i + 1).ok()) << i;
        tokens.push_back(*token);
    }
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(brimmond.getState(tokens[i]).valueOr(0), i + 1) << i;

    std::set<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root.path())) {
        if (entry.is_directory()) {
            EXPECT_TRUE(entry.path() == Roots::runtimeDir() || entry.path() == notifyDir()) << entry.path();
            continue;
        }
        EXPECT_EQ(entry.path().parent_path(), notifyDir());
        const std::string fileName = entry.path().filename();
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
    const Case cases[] = {
        {"short file", [](const fs::path& p) { std::ofstream(p) << "abc"; }, true},
        {"long file", [](const fs::path& p) { std::ofstream(p) << std::string(40, 'x'); }, true},
        {"symbolic link", [&](const fs::path& p) { fs::create_symlink(outside, p); }, false},
        {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
        {"directory", [](const fs::path& p) { fs::create_directory(p); }, false},
    };
    FileBrimmond brimmond;
    CapturedLog log;
    fs::create_directories(notifyDir());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = std::string("com.example.damaged.") + c.what;
        c.make(fileOf(name));
        auto token = brimmond.registerCheck(name);
        ASSERT_TRUE(token.ok());
        auto state = brimmond.getState(*token);
        ASSERT_FALSE(state.ok());
        EXPECT_EQ(state.error().code(), static_cast<std::int64_t>(NotifyErrorCode::IOError));
        EXPECT_FALSE(brimmond.check(*token).ok());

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

}  // namespace
}  // namespace svx::platform
