/*
 * Boots systemd on an overlay of the host's root with two child processes: a holder that mounts
 * the overlay in its own mount namespace and then sleeps, and a machine process that joins that
 * namespace, enters a cgroup named after this process and forks the container's PID 1. Commands
 * reach the booted system through nsenter on that PID, while files of the root are read through
 * the holder's /proc root. boot() needs a constructor that succeeded. powerOff() clears the
 * machine and its cgroups but keeps the overlay, so a later boot() finds what earlier ones wrote.
 */
#include "booted_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#ifndef CGROUP2_SUPER_MAGIC
#define CGROUP2_SUPER_MAGIC 0x63677270
#endif

namespace svx::boottest {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The environment every command inside gets: nothing of the test's (its roots least of all).
const char* const kCleanEnvironment[] = {"/usr/bin/env",
                                         "-i",
                                         "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                         "LANG=C.UTF-8",
                                         "SYSTEMD_PAGER=",
                                         "SYSTEMD_COLORS=0"};

// A file that cannot be opened reads as an empty string, which the callers take as "nothing there
// yet". Reading to the end rather than by size matters for /proc and cgroup files, which report a
// size of 0.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The unified cgroup hierarchy's mount: /sys/fs/cgroup itself, or its "unified" folder on a host
// that keeps the controllers in the older hierarchies.
fs::path unifiedHierarchy() {
    struct statfs st {};
    // The type check tells a cgroup2 mount from the tmpfs that holds the separate hierarchies on
    // older set-ups; a failed statfs falls through to the "unified" folder too.
    if (::statfs("/sys/fs/cgroup", &st) == 0 && st.f_type == CGROUP2_SUPER_MAGIC)
        return "/sys/fs/cgroup";
    return "/sys/fs/cgroup/unified";
}

// This process's cgroup in the unified hierarchy.
std::string ownUnifiedCgroup() {
    std::istringstream lines(readText("/proc/self/cgroup"));
    // The unified hierarchy's line has the ID 0 and no controllers: "0::/user.slice/a.scope" gives
    // "/user.slice/a.scope". Without such a line the root cgroup stands in.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("0::", 0) == 0)
            return line.substr(3);
    return "/";
}

// Removes the cgroup `top` and every cgroup below it, deepest first (each must be empty).
void removeCgroupTree(const fs::path& top) {
    std::error_code ec;
    if (!fs::is_directory(top, ec))
        return;
    // Only directories are visited: the kernel's interface files in a cgroup cannot be unlinked
    // and do not keep rmdir from succeeding.
    for (const auto& entry : fs::directory_iterator(top, ec))
        if (entry.is_directory(ec))
            removeCgroupTree(entry.path());
    ::rmdir(top.c_str());
}

// Enters the mount namespace of the holder `holder`, where the overlay root is mounted.
std::vector<std::string> holderMount(pid_t holder) {
    return {"/usr/bin/nsenter", "-t", std::to_string(holder), "-m", "--"};
}

// True when no process is left in the cgroup or below it, as "populated" covers the whole subtree.
// A cgroup that is already gone counts as empty, so waiting on it ends at once.
bool cgroupEmpty(const fs::path& cgroup) {
    std::istringstream events(readText(cgroup / "cgroup.events"));
    for (std::string line; std::getline(events, line);)
        if (line == "populated 0")
            return true;
    return !fs::exists(cgroup);
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv, double seconds) {
    CommandResult result;
    // execv wants writable, null-terminated words, so the pointers in `args` point into this copy,
    // which has to stay alive and unchanged until the fork.
    std::vector<std::string> words = argv;
    std::vector<char*> args;
    for (auto& word : words)
        args.push_back(word.data());
    args.push_back(nullptr);
    int fds[2];
    // An empty argv leaves only the null pointer, size 1, and is refused here. O_CLOEXEC closes
    // the pipe's original ends at exec; the copies dup2 makes on standard output and error stay
    // open.
    if (args.size() < 2 || ::pipe2(fds, O_CLOEXEC) != 0)
        return result;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (devnull >= 0)
            ::dup2(devnull, STDIN_FILENO);
        // Its own process group, so that a time-out ends whatever it started too.
        ::setpgid(0, 0);
        ::execv(args[0], args.data());
        // Reached only when execv failed, which the caller sees as status 127. execv does not
        // search PATH, so argv[0] has to be a path.
        _exit(127);
    }
    ::close(fds[1]);
    if (pid < 0) {
        ::close(fds[0]);
        return result;
    }
    // The parent has closed its own write end by now; otherwise read would never report the end of
    // the output.
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        // A poll that ran out of time goes back to the deadline check above, which decides whether
        // this is a time-out.
        if (ready <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // The group kill reaches the command's descendants; the second kill covers a child that has
    // not yet reached setpgid and so leads no group of its own.
    if (timedOut) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        result.output += "\n(" + argv[0] + " timed out after " + std::to_string(seconds) + " s)";
    }
    int status = 0;
    // The child is reaped in either case, but its exit code counts only for a normal exit within
    // the time; otherwise status stays -1.
    if (::waitpid(pid, &status, 0) == pid && !timedOut && WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    return result;
}

BootedTree::BootedTree(fs::path scratch) : m_scratch(std::move(scratch)) {
    m_root = m_scratch / "root";
    const fs::path layers = m_scratch / "layers";
    fs::create_directories(m_root);
    fs::create_directories(layers);
    // The overlay's layers lie on a tmpfs: an upper layer on the host's root file system would
    // overlap the lower one, which is that whole file system. Both mounts live only in the
    // holder's mount namespace, which ends with it.
    const std::string script =
        "set -e\n"
        "mount -t tmpfs -o mode=0755 boot-layers \"$2\"\n"
        "mkdir \"$2/upper\" \"$2/work\"\n"
        "mount -t overlay overlay -o \"lowerdir=/,upperdir=$2/upper,workdir=$2/work\" \"$1\"\n"
        "echo overlay ready >&2\n"
        "exec sleep 3600\n";
    // In the script $1 is the overlay's mount point and $2 the layers' directory, the word "sh"
    // before them being $0. setpriv, unshare, the shell and sleep replace one another by exec, so
    // one process keeps the namespace and the parent-death signal throughout. Private propagation
    // keeps the mounts from reaching the host. The sleep bounds the holder's life to an hour.
    m_holder = std::make_unique<testing::ProcessRunner>(
        "/usr/bin/setpriv",
        std::vector<std::string>{"--pdeathsig", "KILL", "--", "/usr/bin/unshare", "--mount", "--propagation",
                                 "private", "/bin/sh", "-c", script, "sh", m_root.string(), layers.string()},
        std::vector<std::string>{});
    if (!m_holder->waitForOutput("overlay ready", 30)) {
        m_failure = "no overlay root: " + m_holder->output();
        return;
    }
    // relative_path() drops the leading slash, because joining an absolute path would replace the
    // mount point: "/sys/fs/cgroup" and "/a.slice" give "/sys/fs/cgroup/a.slice".
    const fs::path parent = unifiedHierarchy() / fs::path(ownUnifiedCgroup()).relative_path();
    // A run that was killed could not remove its container's cgroups: those of dead runs go now.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(parent, ec)) {
        const std::string name = entry.path().filename().string();
        // The name ends in the process ID of the run that made it: "sorvex-boot-1234" goes only if
        // it holds no process and /proc/1234 does not exist, so runs going on at the same time
        // keep theirs.
        if (name.rfind("sorvex-boot-", 0) == 0 && cgroupEmpty(entry.path()) &&
            !fs::exists("/proc/" + name.substr(std::strlen("sorvex-boot-"))))
            removeCgroupTree(entry.path());
    }
    m_cgroup = parent / ("sorvex-boot-" + std::to_string(::getpid()));
    if (!fs::create_directory(m_cgroup, ec)) {
        m_failure = "cannot make the cgroup " + m_cgroup.string() + ": " + ec.message();
        return;
    }
    m_ready = true;
}

// The machine ends before the holder, whose namespace carries the root it runs on.
BootedTree::~BootedTree() {
    shutDown();
    m_holder.reset();
}

// Killing PID 1 makes the kernel kill everything in its PID namespace. An empty m_cgroup means the
// constructor stopped before it chose one, so nothing is left to clear.
void BootedTree::shutDown() {
    if (m_init > 0)
        ::kill(m_init, SIGKILL);
    m_init = -1;
    m_machine.reset();
    if (m_cgroup.empty())
        return;
    // Whatever still runs in the container's cgroup ends now; then its cgroups go.
    std::ofstream(m_cgroup / "cgroup.kill") << "1";
    // Killed processes leave the cgroup a little later, and rmdir fails while it is populated,
    // hence the wait of at most 10 seconds.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!cgroupEmpty(m_cgroup) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    removeCgroupTree(m_cgroup);
}

std::string BootedTree::boot(const std::string& unit, double seconds) {
    if (!m_ready)
        return m_failure;
    if (m_init > 0)
        return "already booted";
    // The container's cgroup, made for each boot and removed after it.
    std::error_code ec;
    // create_directory returns false without an error when the directory exists, as on the first
    // boot, which uses the one the constructor made.
    if (!fs::create_directory(m_cgroup, ec) && ec)
        return "cannot make the cgroup " + m_cgroup.string() + ": " + ec.message();
    // The console is a file of the test's, never the host's console.
    const fs::path console = m_scratch / ("console-" + std::to_string(++m_boots));
    std::ofstream(console).flush();
    // The shell moves itself into the cgroup first and then becomes unshare, so all that follows
    // is born there, and the new cgroup namespace has this cgroup as its root. The shift drops $1,
    // leaving the unshare command in "$@".
    const std::string enterCgroup = "echo $$ > \"$1/cgroup.procs\" && shift && exec \"$@\"";
    std::vector<std::string> argv{"--pdeathsig", "KILL", "--"};
    for (const std::string& word : holderMount(m_holder->pid()))
        argv.push_back(word);
    argv.insert(argv.end(),
                {"/bin/sh", "-c", enterCgroup, "sh", m_cgroup.string(), "/usr/bin/unshare", "--pid", "--fork",
                 "--kill-child=SIGKILL", "--mount", "--net", "--uts", "--ipc", "--cgroup", "/bin/sh",
                 BOOT_CONTAINER_SCRIPT, m_root.string(), unit, console.string()});
    m_machine =
        std::make_unique<testing::ProcessRunner>("/usr/bin/setpriv", argv, std::vector<std::string>{});
    const pid_t unshare = m_machine->pid();
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    // The container's PID 1 is the one child of the unshare process.
    const fs::path children =
        "/proc/" + std::to_string(unshare) + "/task/" + std::to_string(unshare) + "/children";
    while (Clock::now() < deadline) {
        const std::string text = readText(children);
        if (!text.empty()) {
            // The file reads like "4321 " and stays empty until unshare has forked; stol stops at
            // the space. From here on booted() is true, even if the boot later fails, so journal()
            // can still be asked why.
            m_init = static_cast<pid_t>(std::stol(text));
            break;
        }
        if (!m_machine->running())
            return "the container ended before it booted: " + m_machine->output();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (m_init <= 0)
        return "no PID 1 in the container: " + m_machine->output();
    // systemd answers once it has made its private socket; is-system-running then waits for the boot.
    std::string last;
    while (Clock::now() < deadline) {
        if (!m_machine->running())
            return "the container ended while it booted: " + m_machine->output();
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        // Each try gets only the time that is left. A systemctl that cannot connect yet prints
        // neither word looked for below, and the loop tries again.
        const CommandResult state = inside({"systemctl", "is-system-running", "--wait"}, left);
        last = state.output;
        // "degraded" means the boot ended with some unit failed. It counts as booted, so a test
        // that depends on a unit has to check that unit itself.
        if (state.output.find("running") != std::string::npos ||
            state.output.find("degraded") != std::string::npos)
            return "";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "the boot did not end in time: " + last + m_machine->output();
}

bool BootedTree::powerOff(double seconds) {
    if (m_init <= 0)
        return false;
    // A container's systemd powers off at SIGRTMIN+4 and then its PID 1 ends.
    ::kill(m_init, SIGRTMIN + 4);
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    // unshare waits for the PID 1 it forked, so the end of m_machine tells that the system went
    // down.
    while (m_machine->running() && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Read before shutDown(), which drops m_machine and kills whatever did not end in time.
    const bool ended = !m_machine->running();
    shutDown();
    return ended;
}

// `argv` as nsenter runs it in every namespace of the process `init`, with a clean environment.
std::vector<std::string> enteringAll(pid_t init, const std::vector<std::string>& argv) {
    std::vector<std::string> words{"/usr/bin/nsenter", "-t", std::to_string(init), "-a", "--"};
    // env comes between nsenter and the command: it clears the environment, sets PATH and finds
    // the program with it, so `argv` may start with a bare name such as "systemctl".
    words.insert(words.end(), std::begin(kCleanEnvironment), std::end(kCleanEnvironment));
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

// Needs a booted system, since m_init goes into the command line unchecked.
CommandResult BootedTree::inside(std::vector<std::string> argv, double seconds) const {
    return runCommand(enteringAll(m_init, argv), seconds);
}

std::unique_ptr<testing::ProcessRunner> BootedTree::startInside(std::vector<std::string> argv) const {
    std::vector<std::string> words = enteringAll(m_init, argv);
    // ProcessRunner takes the program apart from its arguments, so the first word, nsenter, is
    // split off.
    const std::string program = words.front();
    words.erase(words.begin());
    return std::make_unique<testing::ProcessRunner>(program, words, std::vector<std::string>{});
}

CommandResult BootedTree::insideAs(uid_t uid, gid_t gid, std::vector<std::string> argv,
                                   double seconds) const {
    // setpriv runs as root inside the container and drops its rights before it starts the command.
    // With the bounding set emptied, a set-user-ID program cannot regain capabilities either.
    std::vector<std::string> words{"setpriv",
                                   "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(gid),
                                   "--clear-groups",
                                   "--inh-caps=-all",
                                   "--bounding-set=-all",
                                   "--"};
    words.insert(words.end(), argv.begin(), argv.end());
    return inside(words, seconds);
}

std::string BootedTree::journal() const {
    if (m_init <= 0)
        return "(no booted system)";
    return inside({"journalctl", "-b", "--no-pager", "-o", "short-precise"}, 60).output;
}

fs::path BootedTree::seen(const fs::path& path) const {
    // With holder 812 and the root at /tmp/t/root, "/etc/passwd" becomes
    // "/proc/812/root/tmp/t/root/etc/passwd". It works without a boot, as long as the holder
    // lives.
    return fs::path("/proc") / std::to_string(m_holder->pid()) / "root" / m_root.relative_path() /
           path.relative_path();
}

namespace {
// The number is the third field in both files: "daemon:x:1:1:..." gives 1 and "adm:x:4:" gives 4.
// The latter splits into just three fields, as getline yields nothing after a final colon.
std::optional<unsigned> idIn(const fs::path& file, const std::string& name) {
    std::istringstream lines(readText(file));
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string field; std::getline(in, field, ':');)
            fields.push_back(field);
        if (fields.size() >= 3 && fields[0] == name)
            return static_cast<unsigned>(std::stoul(fields[2]));
    }
    return std::nullopt;
}
}  // namespace

std::optional<uid_t> BootedTree::userID(const std::string& name) const {
    return idIn(seen("/etc/passwd"), name);
}

std::optional<gid_t> BootedTree::groupID(const std::string& name) const {
    return idIn(seen("/etc/group"), name);
}

}  // namespace svx::boottest
