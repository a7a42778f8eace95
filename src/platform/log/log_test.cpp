/*
 * Tests logging by examining what reaches its destinations: in-memory captures, stderr, a journal
 * socket and rotating disk files. The fixture's tests log in this process, where the minimum
 * level, the subsystem and descriptor 2 are shared by all threads, so what a test changes has to
 * be put back. Batched lines must be flushed before stderr is switched, or they land on the wrong
 * side of the switch. Whatever depends on how a process ends or on its environment runs in a
 * helper program: runChild forks and executes it, collects its stderr until the end and reaps it.
 * Small parsers then turn that text, or the journal's datagrams, into line numbers and fields to
 * compare.
 */
#include "platform/log.h"
#include "platform/log_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>

namespace svx::platform {
namespace {

// Leaves the process-wide settings as it found them.
class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The value is copied into a string because later setenv and unsetenv calls may invalidate
        // the pointer getenv returned. The optional stays empty when the variable is unset, which
        // is not the same as set to "".
        if (const char* v = std::getenv("SORVEX_LOG_DEBUG"))
            m_savedDebug = v;
        m_savedSubsystem = Log::subsystem();
        // Whoever runs the tests may have the variable set; without it and with Info as the
        // minimum, each test starts with Debug off.
        setDebugVariable(nullptr);
        Log::setMinimumLevel(LogLevel::Info);
    }
    void TearDown() override {
        // A null pointer removes the variable again if it was not there before SetUp.
        setDebugVariable(m_savedDebug ? m_savedDebug->c_str() : nullptr);
        Log::setMinimumLevel(LogLevel::Info);
        Log::setSubsystem(m_savedSubsystem);
    }
    static void setDebugVariable(const char* value) {
        if (value)
            setenv("SORVEX_LOG_DEBUG", value, 1);
        else
            unsetenv("SORVEX_LOG_DEBUG");
        // The level check does not look at the environment itself, so a changed variable has no
        // effect until this call.
        Log::reloadSettings();
    }

  private:
    std::optional<std::string> m_savedDebug;
    std::string m_savedSubsystem;
};

TEST_F(LogTest, LevelsFollowTheMinimumAndTheEnvironment) {
    EXPECT_FALSE(Log::isEnabled(LogLevel::Debug));
    EXPECT_TRUE(Log::isEnabled(LogLevel::Info));

    Log::setMinimumLevel(LogLevel::Fault);  // default and above stay on
    EXPECT_FALSE(Log::isEnabled(LogLevel::Info));
    for (LogLevel level : {LogLevel::Default, LogLevel::Error, LogLevel::Fault})
        EXPECT_TRUE(Log::isEnabled(level));
    Log::setMinimumLevel(LogLevel::Debug);
    EXPECT_TRUE(Log::isEnabled(LogLevel::Debug));
    Log::setMinimumLevel(LogLevel::Info);

    // Set directly rather than through setDebugVariable, so that no reload happens and the old
    // setting must still hold.
    setenv("SORVEX_LOG_DEBUG", "1", 1);
    EXPECT_FALSE(Log::isEnabled(LogLevel::Debug)) << "read only on reload";
    // Set is not enough to switch Debug on: "0" and the empty string both leave it off.
    const std::pair<const char*, bool> values[] = {{"1", true}, {"yes", true}, {"0", false}, {"", false}};
    for (const auto& [value, enabled] : values) {
        setDebugVariable(value);
        EXPECT_EQ(Log::isEnabled(LogLevel::Debug), enabled) << "SORVEX_LOG_DEBUG=" << value;
    }
}

// The counter rises only if the macro evaluates its argument, so it tells whether a dropped record
// cost anything.
TEST_F(LogTest, DisabledLevelsDoNotEvaluateTheirArguments) {
    int evaluated = 0;
    const auto next = [&] { return ++evaluated; };
    SVX_LOG_DEBUG("Test", "%d", next());
    SVX_LOG_WITH("com.orvale.other", "Test", LogLevel::Debug, "%d", next());
    EXPECT_EQ(evaluated, 0);

    CapturedLog capture;  // a capture wants every record
    SVX_LOG_DEBUG("Test", "value %d", next());
    // Exactly one: the argument is not evaluated again for a second destination.
    EXPECT_EQ(evaluated, 1);
    EXPECT_TRUE(capture.contains("value 1"));
}

TEST_F(LogTest, CapturesRecordEveryLevelWhileAlive) {
    Log::setSubsystem("com.orvale.test");
    SVX_LOG_DEFAULT("Before", "not captured");
    CapturedLog outer;
    SVX_LOG_DEBUG("Registration", "debug %@", Value("record"));
    SVX_LOG_INFO("UTun", "info");
    {
        // Captures nest: while both live, a record goes to each, so the outer one also holds the
        // two logged here.
        CapturedLog inner;
        SVX_LOG_ERROR("Delivery", "error %d", 1);
        // A capture takes records from other threads too. The join makes sure this one has arrived
        // before the count below, and fixes its place before the last record.
        std::thread([] {
            SVX_LOG_WITH("com.orvale.other", "SVXDaemon", LogLevel::Fault, "from a thread");
        }).join();
        EXPECT_EQ(inner.records().size(), 2u);
    }
    SVX_LOG_DEFAULT("Delivery", "error %d again", 1);

    const std::vector<LogRecord> records = outer.records();
    // An assertion that stops the test, because the checks below index records 0 to 4.
    ASSERT_EQ(records.size(), 5u);
    const auto expect = [&](std::size_t i, LogLevel level, const char* subsystem, const char* category,
                            const char* message) {
        EXPECT_EQ(records[i].level, level) << i;
        EXPECT_EQ(records[i].subsystem, subsystem) << i;
        EXPECT_EQ(records[i].category, category) << i;
        EXPECT_EQ(records[i].message, message) << i;
    };
    expect(0, LogLevel::Debug, "com.orvale.test", "Registration", "debug record");
    expect(1, LogLevel::Info, "com.orvale.test", "UTun", "info");
    expect(2, LogLevel::Error, "com.orvale.test", "Delivery", "error 1");
    expect(3, LogLevel::Fault, "com.orvale.other", "SVXDaemon", "from a thread");
    expect(4, LogLevel::Default, "com.orvale.test", "Delivery", "error 1 again");

    EXPECT_FALSE(outer.contains("not captured"));
    // The text may stand anywhere in a message: "error 1" matches both "error 1" and "error 1
    // again".
    EXPECT_EQ(outer.count("error 1"), 2u);
    outer.clear();
    EXPECT_TRUE(outer.records().empty());
}

TEST_F(LogTest, BacktraceIsLoggedAtDefaultLevel) {
    CapturedLog capture;
    Log::backtrace("SVXDaemon");
    const std::vector<LogRecord> records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, LogLevel::Default);
    EXPECT_EQ(records[0].category, "SVXDaemon");
    // rfind with position 0 can match only at the start, so this is a prefix test: the heading,
    // then a first frame numbered 0.
    EXPECT_EQ(records[0].message.rfind("Backtrace:\n0  ", 0), 0u) << records[0].message;
}

// Runs `body` with stderr going to a pipe and returns what was written.
std::string captureStderr(const std::function<void()>& body) {
    int fds[2];
    if (pipe(fds) != 0)
        return "pipe failed";
    std::string output;
    // The pipe must be emptied while the body runs. It holds 64 KiB by default on Linux, and a
    // body that logs more than that would block for good if the reading began afterwards.
    std::thread reader([&] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            // Zero means that every write end is closed; a negative result here is a real error,
            // since EINTR was handled above.
            if (n <= 0)
                break;
            output.append(buffer, static_cast<std::size_t>(n));
        }
    });
    const int saved = dup(STDERR_FILENO);
    LogWriter::flush();  // what earlier tests logged stays where it was going
    dup2(fds[1], STDERR_FILENO);
    // From here stderr is the only write end. Were this one left open, the reader would never see
    // the end and the join below would hang.
    close(fds[1]);
    body();
    // Lines still in the batch have to go into the pipe now; after the next dup2 they would go to
    // the original stderr.
    LogWriter::flush();
    dup2(saved, STDERR_FILENO);  // closes the last write end: the reader sees the end
    close(saved);
    // Only after the join may this thread use the string that the reader was appending to.
    reader.join();
    close(fds[0]);
    return output;
}

TEST_F(LogTest, StderrGetsOneWholeLinePerRecord) {
    constexpr int kThreads = 4, kLines = 100;
    const std::string output = captureStderr([] {
        SVX_LOG_INFO("Registration", "two\nlines");
        {
            CapturedLog capture;
            // The capture makes Debug records wanted, but only for itself: this line must not show
            // up on stderr.
            SVX_LOG_DEBUG("Registration", "captured only");
        }
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([t] {
                // Each thread repeats a letter of its own, 150 times, so a line mixed from two
                // threads shows up as a wrong payload.
                const std::string payload(150, static_cast<char>('a' + t));
                // Mostly batched lines, some written at once.
                for (int i = 0; i < kLines; ++i) {
                    if (i % 10 == 9)
                        SVX_LOG_ERROR("Delivery", "thread %d line %d %s", t, i, payload);
                    else
                        SVX_LOG_DEFAULT("Delivery", "thread %d line %d %s", t, i, payload);
                }
            });
        for (std::thread& thread : threads)
            thread.join();
    });

    const std::string pid = std::to_string(getpid());
    // The groups are 1 time, 2 program name, 3 process id, 4 a second number, 5 level, 6
    // subsystem, 7 category and 8 message. A dot does not match a newline, so the pattern fits a
    // single line only.
    const std::regex shape(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\+0000) ([^\[ ]+)\[(\d+):(\d+)\] (\w+) )"
                           R"(\[([^:\]]+):([^\]]+)\] (.*))");
    std::smatch m;

    // The multi-line message stays as it is: its second line follows the first unchanged.
    const std::size_t firstEnd = output.find("] two\nlines\n");
    ASSERT_NE(firstEnd, std::string::npos) << output;
    // "] two" has 5 characters, so the head ends just before the newline inside the message.
    const std::string head = output.substr(0, firstEnd + 5);
    ASSERT_TRUE(std::regex_match(head, m, shape)) << head;
    EXPECT_EQ(m[2].str(), program_invocation_short_name);
    EXPECT_EQ(m[3].str(), pid);
    EXPECT_EQ(m[5].str(), "Info");
    EXPECT_EQ(m[6].str(), Log::subsystem());
    EXPECT_EQ(m[7].str(), "Registration");

    EXPECT_EQ(output.find("captured only"), std::string::npos) << "debug is off for stderr";

    std::set<std::pair<int, int>> seen;
    std::vector<int> next(kThreads, 0);
    // "] two\nlines\n" has 12 characters, which puts the position at the start of the next record.
    // The record was logged before the threads began, so all their lines follow it.
    std::size_t pos = firstEnd + 12;
    while (pos < output.size()) {
        const std::size_t end = output.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << "unterminated line";
        const std::string line = output.substr(pos, end - pos);
        pos = end + 1;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        int t = -1, i = -1;
        // Room for the 199 characters the format below allows, plus the terminator.
        char rest[200] = {};
        ASSERT_EQ(std::sscanf(m[8].str().c_str(), "thread %d line %d %199s", &t, &i, rest), 3) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(std::string(rest), std::string(150, static_cast<char>('a' + t))) << line;
        EXPECT_EQ(m[5].str(), i % 10 == 9 ? "Error" : "Default") << line;
        // The insert reports false for a pair already there, so a line written twice fails here.
        EXPECT_TRUE(seen.insert({t, i}).second) << line;
        EXPECT_EQ(i, next[t]++) << "out of order: " << line;
    }
    // No pair was seen twice, so 4 * 100 = 400 distinct pairs mean that no line was lost.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLines));
}

TEST_F(LogTest, ErrorAndFaultLinesAreWrittenBeforeTheCallReturns) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With no reader thread here, reading an empty pipe must fail at once instead of blocking;
    // that failure also ends the loop in readWhatIsThere.
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    const int saved = dup(STDERR_FILENO);
    LogWriter::flush();
    dup2(fds[1], STDERR_FILENO);
    std::string written;
    const auto readWhatIsThere = [&] {
        char buffer[4096];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            written.append(buffer, static_cast<std::size_t>(n));
    };
    for (LogLevel level : {LogLevel::Error, LogLevel::Fault}) {
        // Otherwise the lines of the Error round would satisfy the search in the Fault round.
        written.clear();
        SVX_LOG_DEFAULT("Test", "batched before");
        SVX_LOG_WITH(Log::subsystem(), "Test", level, "urgent line");
        // No flush comes before this read: the urgent call itself has to push out the batched line
        // ahead of it.
        readWhatIsThere();
        const std::size_t before = written.find("batched before\n");
        EXPECT_NE(before, std::string::npos) << written;
        EXPECT_GT(written.find("urgent line\n"), before) << written;
    }
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(fds[0]);
    close(fds[1]);
}

// The helper's stderr, and how it ended; `stdinBytes` is written to it once `afterLines` lines
// have arrived, and the child is killed with SIGKILL once it writes to stdout.
struct ChildRun {
    std::string stderrText;
    // The raw status from waitpid, to be taken apart with WIFEXITED, WIFSIGNALED and the like; -1
    // if the pipes could not be made.
    int status = 0;
};

// With `journal`, the child runs in a mount namespace of its own whose journal socket directory is
// `journal->directory`, and its JOURNAL_STREAM names its stderr (or, with `matching` false, some
// other stream).
struct JournalSetup {
    std::filesystem::path directory;
    bool matching = true;
};

// Runs the helper in the given mode and returns after it has ended and been reaped. With
// afterLines 0 nothing is written to its stdin and it is not killed.
ChildRun runChild(const std::string& mode, std::size_t afterLines = 0,
                  const std::optional<JournalSetup>& journal = std::nullopt) {
    const std::string helper =
        (std::filesystem::path(SVX_BINARY_DIR) / "src/platform/log_child_helper").native();
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0)
        return {"pipe failed", -1};
    // The strings and arrays for the child are built before the fork: in a process that may have
    // other threads, the child should not allocate memory between fork and exec.
    const char* argv[] = {helper.c_str(), mode.c_str(), nullptr};
    std::string stream = "JOURNAL_STREAM=0:0";
    struct stat errStatus {};
    // The variable has the form device:inode. dup2 keeps the pipe's identity, so the numbers taken
    // from err[1] here are also those of the child's stderr.
    if (journal && journal->matching && fstat(err[1], &errStatus) == 0)
        stream = "JOURNAL_STREAM=" + std::to_string(errStatus.st_dev) + ":" + std::to_string(errStatus.st_ino);
    const std::string journalDirectory = journal ? journal->directory.native() : "";
    const char* envp[] = {stream.c_str(), nullptr};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        // The child keeps only descriptors 0 to 2. If it still held in[1], its own copy would keep
        // its stdin from ever reaching the end.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
            close(fd);
        // A plain run takes over the test's environment. For a journal run the mounts are made
        // private first, because otherwise the new /run could propagate back out of the namespace.
        if (!journal) {
            execv(argv[0], const_cast<char* const*>(argv));
            // 127 stands for a failed exec and 126 below for a failed mount setup. _exit leaves
            // out the exit handlers and stdio buffers that fork copied from the test.
            _exit(127);
        }
        // The host's own journal is never touched: /run is a private tmpfs in here.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0 || mkdir("/run/systemd", 0755) != 0 ||
            mkdir("/run/systemd/journal", 0755) != 0 ||
            mount(journalDirectory.c_str(), "/run/systemd/journal", nullptr, MS_BIND, nullptr) != 0)
            _exit(126);
        // This environment holds JOURNAL_STREAM and nothing else.
        execve(argv[0], const_cast<char* const*>(argv), const_cast<char* const*>(envp));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    // While the parent held this write end, the loop below would never read the end of the child's
    // stderr.
    close(err[1]);
    ChildRun run;
    char buffer[4096];
    bool told = afterLines == 0;
    // Runs until the child has closed its stderr by ending. What it wrote before a kill stays in
    // the pipe and is still read.
    for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        run.stderrText.append(buffer, static_cast<std::size_t>(n));
        // A read may stop in the middle of a line, so the newlines are counted over the whole text
        // so far.
        if (!told && static_cast<std::size_t>(
                         std::count(run.stderrText.begin(), run.stderrText.end(), '\n')) >= afterLines) {
            told = true;
            // This byte lets the waiting child go on to its second half.
            [[maybe_unused]] const ssize_t w = write(in[1], "x", 1);
            char ready[5];
            // Blocks until the child has logged its second half. Nobody reads stderr meanwhile, so
            // that half must fit in the pipe: 26 KB does, but much more would leave both processes
            // waiting for each other.
            if (read(out[0], ready, sizeof ready) == 5)
                kill(pid, SIGKILL);
        }
    }
    close(in[1]);
    close(out[0]);
    close(err[0]);
    waitpid(pid, &run.status, 0);
    return run;
}

// The numbers of the child's whole lines, in the order they came.
std::vector<int> childLineNumbers(const std::string& text) {
    std::vector<int> numbers;
    // The pattern includes the newline, so a last line that was cut off is not counted.
    const std::regex line(R"(\] line (\d+) of the child, with some text to make it longer\n)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
        numbers.push_back(std::stoi((*it)[1].str()));
    return numbers;
}

TEST(LogChildTest, EveryWayOfEndingWritesTheLastLines) {
    const std::vector<int> expected{0, 1, 2, 3, 4};
    for (const char* mode : {"abort", "segv", "exit", "return", "exitProcess"}) {
        const ChildRun run = runChild(mode);
        EXPECT_EQ(childLineNumbers(run.stderrText), expected) << mode << ":\n" << run.stderrText;
        // "exit", "exitProcess" and "return" must end with status 0; "abort" and "segv" must not.
        const bool clean = std::string_view(mode).starts_with("e") || std::string_view(mode) == "return";
        EXPECT_EQ(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0, clean) << mode;
    }
}

TEST(LogChildTest, KillLosesAtMostTheLastBatch) {
    // The child's first 200 lines arrive while it waits, logging nothing: the batch does not wait
    // for more lines. Killed after 200 more (26 KB), it loses at most a few KiB of them.
    constexpr int kLines = 200;
    const ChildRun run = runChild("kill", kLines);
    ASSERT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL) << run.status;
    const std::vector<int> numbers = childLineNumbers(run.stderrText);
    // The child was killed only after these lines had been read, so none of them can be missing.
    ASSERT_GE(numbers.size(), static_cast<std::size_t>(kLines)) << run.stderrText;
    // Number i at place i means no gap and no repeat: lines may be missing only at the end.
    for (std::size_t i = 0; i < numbers.size(); ++i)
        ASSERT_EQ(numbers[i], static_cast<int>(i));
    // The average line size, rounded up. If 390 lines came in 50700 bytes, that is 131, and the 10
    // lost lines count as 1310 bytes against the limit of 10240.
    const std::size_t lineBytes = run.stderrText.size() / numbers.size() + 1;
    EXPECT_LE((2 * kLines - numbers.size()) * lineBytes, 10u * 1024) << numbers.size() << " lines arrived";
}

// The fields of each entry that reached the socket: "KEY=value\n", or "KEY\n", a 64-bit
// little-endian length and the value for values with a newline.
std::vector<std::map<std::string, std::string>> journalEntries(int socketFd) {
    std::vector<std::map<std::string, std::string>> entries;
    std::vector<char> datagram(256 * 1024);
    // Each recv takes one whole datagram, which is one entry. The caller has already waited for
    // the child, so everything is queued, and an empty queue ends the loop instead of blocking.
    for (ssize_t n; (n = recv(socketFd, datagram.data(), datagram.size(), MSG_DONTWAIT)) > 0;) {
        std::map<std::string, std::string> fields;
        std::string_view rest(datagram.data(), static_cast<std::size_t>(n));
        while (!rest.empty()) {
            // Whichever comes first decides the form: '=' for a plain value, a newline for one
            // with a length.
            const std::size_t end = rest.find_first_of("=\n");
            if (end == std::string_view::npos)
                break;
            const std::string key(rest.substr(0, end));
            if (rest[end] == '=') {
                const std::size_t newline = rest.find('\n', end);
                fields[key] = std::string(rest.substr(end + 1, newline - end - 1));
                rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
            } else {
                std::uint64_t length = 0;
                // The key is followed by its newline and 8 length bytes, so the value starts at
                // end + 9. A field cut short ends the parsing of this entry.
                if (rest.size() < end + 9)
                    break;
                std::memcpy(&length, rest.data() + end + 1, 8);
                if (rest.size() < end + 9 + length + 1)
                    break;
                fields[key] = std::string(rest.substr(end + 9, length));
                // Skips the value and the newline after it. For "KEY\n", length 3 and "a\nb\n",
                // end is 3, the value starts at 12 and the next field at 16.
                rest.remove_prefix(end + 9 + length + 1);
            }
        }
        entries.push_back(std::move(fields));
    }
    return entries;
}

TEST(LogJournalTest, LinesGoToTheJournalWithTheirPriorityOnlyWhereStderrIsIt) {
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for a mount namespace with a journal socket of the test's own";
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("svx-log-journal-" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    const int socketFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(socketFd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The bind mount in runChild makes this file appear to the child as
    // /run/systemd/journal/socket, where journal clients send their entries.
    const std::string socketPath = (directory / "socket").native();
    // The address was zeroed, so leaving out the last byte keeps the path terminated.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << strerror(errno);

    for (const bool matching : {true, false}) {
        SCOPED_TRACE(matching ? "stderr is the journal" : "stderr is some other stream");
        const ChildRun run = runChild("levels", 0, JournalSetup{directory, matching});
        ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << run.stderrText;
        // This also empties the queue, so the second round does not find entries of the first.
        const auto entries = journalEntries(socketFd);
        if (!matching) {
            EXPECT_TRUE(entries.empty());
            EXPECT_EQ(childLineNumbers(run.stderrText), (std::vector<int>{0, 1, 2, 3, 4}));
            EXPECT_NE(run.stderrText.find("] Fault [com.orvale.sorvex:Test] a fault line\n"), std::string::npos);
            continue;
        }
        EXPECT_EQ(run.stderrText, "");
        // Five default lines, one error and one fault; the checks below index up to 6.
        ASSERT_EQ(entries.size(), 7u);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(entries[i].at("MESSAGE"), "line " + std::to_string(i) + " of the child, with some text to make it longer");
            // The priorities are syslog severities, where a lower number is more severe: 5 is
            // notice for Default, 3 is error and 2, critical, is for Fault.
            EXPECT_EQ(entries[i].at("PRIORITY"), "5");
        }
        EXPECT_EQ(entries[5].at("MESSAGE"), "an error line");
        EXPECT_EQ(entries[5].at("PRIORITY"), "3");
        EXPECT_EQ(entries[6].at("MESSAGE"), "a fault line");
        EXPECT_EQ(entries[6].at("PRIORITY"), "2");
        for (const auto& entry : entries) {
            EXPECT_EQ(entry.at("SORVEX_SUBSYSTEM"), "com.orvale.sorvex");
            EXPECT_EQ(entry.at("SORVEX_CATEGORY"), "Test");
            EXPECT_EQ(entry.at("SYSLOG_IDENTIFIER"), "log_child_helper");
            EXPECT_TRUE(entry.contains("TID"));
        }
    }
    close(socketFd);
    // Closing a bound socket leaves its file in place; it goes with the directory.
    std::filesystem::remove_all(directory);
}

TEST_F(LogTest, DiskLoggingRotatesItsFilesAndKeepsOnlyAsManyAsAsked) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("svx-log-rotation-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    struct Case {
        std::size_t files;
        std::vector<const char*> kept;  // newest last
    };
    for (const Case& c : {Case{1, {"line-5"}}, Case{3, {"line-3", "line-4", "line-5"}}}) {
        SCOPED_TRACE(c.files);
        const auto path = dir / ("rotating-" + std::to_string(c.files) + ".log");
        // A line is about 100 bytes: each file holds one.
        ASSERT_TRUE(Log::enableDiskLogging(path, c.files, 150));
        // Two lines would exceed the 150 bytes, so five lines rotate the file repeatedly and the
        // oldest drop out.
        for (int i = 1; i <= 5; ++i) {
            SVX_LOG_DEFAULT("Rotation", "line-%d", i);
        }
        Log::disableDiskLogging();
        // Logged after disk logging ended, so it must not reach the file; the newline count below
        // would be 2 if it did.
        SVX_LOG_DEFAULT("Rotation", "line-6");
        for (std::size_t i = 0; i < c.kept.size(); ++i) {
            // The newest line is in the plain path and higher suffixes are older. With three kept,
            // line-3 is in ".2", line-4 in ".1" and line-5 in the path itself.
            const auto file =
                i + 1 == c.kept.size()
                    ? path
                    : std::filesystem::path(path.native() + "." + std::to_string(c.kept.size() - 1 - i));
            const std::string text = read(file);
            EXPECT_NE(text.find(c.kept[i]), std::string::npos) << file;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << file;
        }
        // Suffixes end at files - 1: one file allows no ".1", three allow no ".3".
        EXPECT_FALSE(std::filesystem::exists(path.native() + "." + std::to_string(c.files)));
        EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));
    }
    std::filesystem::remove_all(dir);
}

// The log records other users' pids and paths: its files are the writer's alone, even under a
// umask of 000, and files an earlier run left looser are tightened.
TEST_F(LogTest, DiskLogFilesAreTheirWritersAloneWhateverTheUmaskAndWhatWasThere) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("svx-log-modes-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // With nothing masked, the files get exactly the mode their creator asks for. The mask belongs
    // to the whole process, so the old one is kept and restored at the end.
    const mode_t previousMask = ::umask(0);
    struct Case {
        const char* name;
        std::optional<mode_t> existing;  // of the file and of its older one; none: neither is there
    };
    for (const Case& c : {Case{"made anew", std::nullopt}, Case{"left readable by all", 0644},
                          Case{"left writable by all", 0666}}) {
        SCOPED_TRACE(c.name);
        // The mode appears in decimal, giving each case its own file: modes-0.log, modes-420.log
        // for 0644 and modes-438.log for 0666.
        const auto path = dir / (std::string("modes-") + std::to_string(c.existing.value_or(0)) + ".log");
        if (c.existing) {
            for (const std::string& file : {path.native(), path.native() + ".1"}) {
                // The temporary stream closes at the end of the statement, so the file is complete
                // before its mode is set.
                std::ofstream(file) << "earlier\n";
                ASSERT_EQ(::chmod(file.c_str(), *c.existing), 0);
            }
        }
        // The limit is far above the 8 bytes already there and one more line, so size gives no
        // cause to rotate: the older file must be tightened without that.
        ASSERT_TRUE(Log::enableDiskLogging(path, 2, 4096));
        SVX_LOG_DEFAULT("Modes", "a line");
        Log::disableDiskLogging();
        EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));
        if (c.existing) {
            EXPECT_EQ(std::filesystem::status(path.native() + ".1").permissions(),
                      std::filesystem::perms(0600));
        }
    }
    ::umask(previousMask);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace svx::platform
