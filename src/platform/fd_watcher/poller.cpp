// Threads block in epoll_wait() for every watched descriptor of the process and for the self-pipe
// of signal handlers. The kernel wakes one of them per report, and that thread runs the handler
// itself when the watcher's queue is idle: a frame reaches its handler after one wake-up, not two
// (the poller's, then a pool thread's). A handler may run long or block, so the thread that leaves
// epoll_wait() last starts another first: one always polls. Threads beyond a few spare ones end. A descriptor
// has one epoll entry whatever the number of its watchers (a reader and a writer of one socket share it), so
// watching costs no descriptor of its own: a process full of connections holds one descriptor per connection.
// The entry is EPOLLONESHOT and asks for the union of its armed watchers' events; a report disarms the
// watchers it concerns, and the entry is re-armed at once for the others, and for each again when its handler
// has run.
#include "platform/fd_watcher/poller.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/fd_watcher/fd_watcher_base.h"
#include "platform/queue/dispatcher.h"
#include "platform/timer/signal_source_impl.h"

namespace svx::platform::detail {
namespace {

constexpr std::uint64_t kSignalPipeId = 0;

// Written by the signal handler; set before any handler is installed.
std::atomic<int> g_signalWriteFd{-1};
// Set while a signal's byte is in the pipe, so the pipe never fills however often it arrives.
std::atomic<bool> g_signalPending[NSIG];

extern "C" void onSignal(int signo) {
    int savedErrno = errno;
    if (signo > 0 && signo < NSIG && !g_signalPending[signo].exchange(true)) {
        unsigned char byte = static_cast<unsigned char>(signo);
        ssize_t ignored = ::write(g_signalWriteFd.load(std::memory_order_relaxed), &byte, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

class PolledFdWatcher;

class Poller {
  public:
    static Poller& instance() {
        static Poller* poller = new Poller;  // never destroyed: its thread runs until the process ends
        return *poller;
    }

    int epollFd() const { return m_epollFd; }

    // Enters a watcher (disarmed) in the entry of its descriptor; 0 with errno set when the
    // descriptor cannot be watched.
    std::uint64_t attach(const std::shared_ptr<PolledFdWatcher>& watcher, int fd, FdWatcher::Event event);
    // Arms or disarms one watcher of the entry of `fd`.
    void setArmed(int fd, std::uint64_t id, bool armed);
    // Removes a watcher; the descriptor's entry goes with its last watcher.
    void detach(int fd, std::uint64_t id);

    void addSignalSource(const std::shared_ptr<SignalSourceImpl>& source) {
        int signo = signalNumber(source->signal());
        std::lock_guard lock(m_mutex);
        Registration& registration = m_signals[signo];
        if (registration.sources.empty()) {
            struct sigaction action {};
            action.sa_handler = onSignal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            if (::sigaction(signo, &action, &registration.previous) != 0) {
                warn("SignalSource: cannot handle %s: %s", signalName(source->signal()),
                     std::strerror(errno));
            }
        }
        registration.sources.emplace_back(source.get(), source);
    }

    void removeSignalSource(SignalSourceImpl* source) {
        int signo = signalNumber(source->signal());
        std::lock_guard lock(m_mutex);
        auto found = m_signals.find(signo);
        if (found == m_signals.end()) {
            return;
        }
        auto& sources = found->second.sources;
        std::erase_if(sources, [source](const auto& entry) { return entry.first == source; });
        if (sources.empty()) {
            ::sigaction(signo, &found->second.previous, nullptr);
            m_signals.erase(found);
        }
    }

  private:
    struct Registration {
        struct sigaction previous {};
        std::vector<std::pair<SignalSourceImpl*, std::weak_ptr<SignalSourceImpl>>> sources;
    };

    Poller() {
        m_epollFd = ::epoll_create1(EPOLL_CLOEXEC);
        int pipeFds[2];
        if (m_epollFd < 0 || ::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
            fatal("cannot start the descriptor poller: %s", std::strerror(errno));
        }
        m_signalReadFd = pipeFds[0];
        g_signalWriteFd.store(pipeFds[1]);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kSignalPipeId;
        if (::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, m_signalReadFd, &event) != 0) {
            fatal("cannot watch the signal pipe: %s", std::strerror(errno));
        }
        startThread();
    }

    void startThread() {
        std::thread([this] { run(); }).detach();
    }

    struct Member {
        std::uint64_t id;
        FdWatcher::Event event;
        bool armed;
        std::weak_ptr<PolledFdWatcher> watcher;
    };
    // The epoll entry of one descriptor. Reported under its own key, never reused, so that a
    // report that raced with the descriptor's close and reuse finds nothing.
    struct Entry {
        std::uint64_t key;
        std::vector<Member> members;
    };

    void run();
    void drainSignals();
    void onEvent(std::uint64_t key, std::uint32_t events);
    // Points the entry's epoll registration at the union of its armed members' events.
    void updateLocked(int fd, const Entry& entry);

    int m_epollFd = -1;
    int m_signalReadFd = -1;
    std::mutex m_mutex;
    std::uint64_t m_nextId = kSignalPipeId + 1;
    std::unordered_map<int, Entry> m_entries;              // by descriptor
    std::unordered_map<std::uint64_t, int> m_descriptors;  // entry key -> descriptor
    std::map<int, Registration> m_signals;
    std::atomic<int> m_polling{0};  // threads inside epoll_wait() or about to enter it
};

// Threads waiting beyond this many end once they have run what they were woken for.
constexpr int kSparePollingThreads = 4;

std::uint32_t eventMask(FdWatcher::Event event) {
    switch (event) {
        case FdWatcher::Event::Readable:
            return EPOLLIN | EPOLLRDHUP;
        case FdWatcher::Event::Writable:
            return EPOLLOUT;
        case FdWatcher::Event::Priority:
            return EPOLLPRI;
    }
    return 0;
}

class PolledFdWatcher final : public FdWatcherBase {
  public:
    PolledFdWatcher(std::shared_ptr<Queue> queue, int fd, Event event, std::function<void()> handler)
        : FdWatcherBase(std::move(queue), fd, event, std::move(handler)) {}
    ~PolledFdWatcher() override { cancel(); }

    void open() {
        m_id = Poller::instance().attach(std::static_pointer_cast<PolledFdWatcher>(shared_from_this()), fd(),
                                         event());
        if (m_id == 0) {
            warn("FdWatcher: cannot watch descriptor %d: %s", fd(), std::strerror(errno));
            cancel();
            return;
        }
        start();
    }

  private:
    void setArmedLocked(bool armed) override {
        if (m_id != 0) {
            Poller::instance().setArmed(fd(), m_id, armed);
        }
    }

    void cancelLocked() override {
        if (m_id != 0) {
            Poller::instance().detach(fd(), m_id);
            m_id = 0;
        }
    }

    std::uint64_t m_id = 0;
};

std::uint64_t Poller::attach(const std::shared_ptr<PolledFdWatcher>& watcher, int fd,
                             FdWatcher::Event event) {
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(fd);
    if (found == m_entries.end()) {
        std::uint64_t key = m_nextId++;
        epoll_event quiet{};
        quiet.events = EPOLLONESHOT;
        quiet.data.u64 = key;
        if (fd < 0 || ::epoll_ctl(m_epollFd, EPOLL_CTL_ADD, fd, &quiet) != 0) {
            if (fd < 0) {
                errno = EBADF;
            }
            return 0;
        }
        found = m_entries.emplace(fd, Entry{key, {}}).first;
        m_descriptors.emplace(key, fd);
    }
    std::uint64_t id = m_nextId++;
    found->second.members.push_back(Member{id, event, false, watcher});
    return id;
}

void Poller::setArmed(int fd, std::uint64_t id, bool armed) {
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(fd);
    if (found == m_entries.end()) {
        return;
    }
    for (Member& member : found->second.members) {
        if (member.id == id) {
            member.armed = armed;
        }
    }
    updateLocked(fd, found->second);
}

void Poller::detach(int fd, std::uint64_t id) {
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(fd);
    if (found == m_entries.end()) {
        return;
    }
    std::erase_if(found->second.members, [id](const Member& member) { return member.id == id; });
    if (!found->second.members.empty()) {
        updateLocked(fd, found->second);
        return;
    }
    // The owner cancels before it closes, so the descriptor is still the watched one here.
    ::epoll_ctl(m_epollFd, EPOLL_CTL_DEL, fd, nullptr);
    m_descriptors.erase(found->second.key);
    m_entries.erase(found);
}

void Poller::updateLocked(int fd, const Entry& entry) {
    std::uint32_t mask = 0;
    for (const Member& member : entry.members) {
        if (member.armed) {
            mask |= eventMask(member.event);
        }
    }
    epoll_event registration{};
    registration.events = EPOLLONESHOT | mask;
    registration.data.u64 = entry.key;
    ::epoll_ctl(m_epollFd, EPOLL_CTL_MOD, fd, &registration);
}

void Poller::onEvent(std::uint64_t key, std::uint32_t events) {
    std::vector<std::shared_ptr<PolledFdWatcher>> ready;
    {
        std::lock_guard lock(m_mutex);
        auto descriptor = m_descriptors.find(key);
        if (descriptor == m_descriptors.end()) {
            return;
        }
        Entry& entry = m_entries.at(descriptor->second);
        bool failed = (events & (EPOLLHUP | EPOLLERR)) != 0;  // both directions hear of it
        bool reArm = false;
        for (Member& member : entry.members) {
            if (!member.armed) {
                continue;
            }
            if (failed || (events & eventMask(member.event)) != 0) {
                member.armed = false;  // the watcher disarms itself in onReady()
                if (auto watcher = member.watcher.lock()) {
                    ready.push_back(std::move(watcher));
                }
            } else {
                reArm = true;
            }
        }
        if (reArm) {
            updateLocked(descriptor->second, entry);  // the report disabled the whole entry
        }
    }
    for (auto& watcher : ready) {
        watcher->onReady(true);
    }
}

void Poller::run() {
    pthread_setname_np(pthread_self(), "svx-poller");
    for (;;) {
        // One report at a time: the handler it leads to may block, and must not hold up others.
        epoll_event event;
        m_polling.fetch_add(1);
        int count = ::epoll_wait(m_epollFd, &event, 1, -1);
        if (m_polling.fetch_sub(1) == 1) {
            startThread();
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            fatal("the descriptor poller failed: %s", std::strerror(errno));
        }
        if (count == 1) {
            if (event.data.u64 == kSignalPipeId) {
                drainSignals();
            } else {
                onEvent(event.data.u64, event.events);
            }
        }
        if (m_polling.load() >= kSparePollingThreads) {
            return;
        }
    }
}

void Poller::drainSignals() {
    unsigned char bytes[64];
    for (;;) {
        ssize_t count = ::read(m_signalReadFd, bytes, sizeof bytes);
        if (count <= 0) {
            return;
        }
        for (ssize_t i = 0; i < count; ++i) {
            int signo = bytes[i];
            if (signo <= 0 || signo >= NSIG) {
                continue;
            }
            // Cleared before delivering: a signal arriving from here on writes again.
            g_signalPending[signo].store(false);
            std::vector<std::shared_ptr<SignalSourceImpl>> sources;
            {
                std::lock_guard lock(m_mutex);
                auto found = m_signals.find(signo);
                if (found != m_signals.end()) {
                    for (auto& entry : found->second.sources) {
                        if (auto source = entry.second.lock()) {
                            sources.push_back(std::move(source));
                        }
                    }
                }
            }
            for (auto& source : sources) {
                source->deliver();
            }
        }
    }
}

}  // namespace

std::shared_ptr<FdWatcher> createPolledFdWatcher(Queue& queue, int fd, FdWatcher::Event event,
                                                 std::function<void()> handler) {
    auto watcher = std::make_shared<PolledFdWatcher>(retainQueue(queue), fd, event, std::move(handler));
    watcher->open();
    return watcher;
}

std::shared_ptr<SignalSource> createPolledSignalSource(Queue& queue, Signal signal,
                                                       std::function<void()> handler) {
    Poller& poller = Poller::instance();
    auto source = std::make_shared<SignalSourceImpl>(retainQueue(queue), signal, std::move(handler));
    poller.addSignalSource(source);
    source->setUnregister([](SignalSourceImpl* s) { Poller::instance().removeSignalSource(s); });
    return source;
}

}  // namespace svx::platform::detail
