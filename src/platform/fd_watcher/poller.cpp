// One thread blocks in epoll_wait() for every watched descriptor of the process and for the
// self-pipe of signal handlers. Each watcher registers a duplicate of its descriptor, so that a
// reader and a writer of one socket are two independent epoll entries, with EPOLLONESHOT: after a
// report the entry stays quiet until the handler has run and re-arms it.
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

    std::uint64_t add(const std::weak_ptr<PolledFdWatcher>& watcher) {
        std::lock_guard lock(m_mutex);
        std::uint64_t id = m_nextId++;
        m_watchers.emplace(id, watcher);
        return id;
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(m_mutex);
        m_watchers.erase(id);
    }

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
        std::thread([this] { run(); }).detach();
    }

    void run();
    void drainSignals();

    int m_epollFd = -1;
    int m_signalReadFd = -1;
    std::mutex m_mutex;
    std::uint64_t m_nextId = kSignalPipeId + 1;
    std::unordered_map<std::uint64_t, std::weak_ptr<PolledFdWatcher>> m_watchers;
    std::map<int, Registration> m_signals;
};

std::uint32_t eventMask(FdWatcher::Event event) {
    return event == FdWatcher::Event::Readable ? EPOLLIN | EPOLLRDHUP : EPOLLOUT;
}

class PolledFdWatcher final : public FdWatcherBase {
  public:
    PolledFdWatcher(std::shared_ptr<Queue> queue, int fd, Event event, std::function<void()> handler)
        : FdWatcherBase(std::move(queue), fd, event, std::move(handler)) {}
    ~PolledFdWatcher() override { cancel(); }

    void open() {
        Poller& poller = Poller::instance();
        m_duplicate = ::fcntl(fd(), F_DUPFD_CLOEXEC, 0);
        if (m_duplicate < 0) {
            warn("FdWatcher: cannot watch descriptor %d: %s", fd(), std::strerror(errno));
            cancel();
            return;
        }
        m_id = poller.add(std::static_pointer_cast<PolledFdWatcher>(shared_from_this()));
        epoll_event quiet{};
        quiet.events = EPOLLONESHOT;
        quiet.data.u64 = m_id;
        if (::epoll_ctl(poller.epollFd(), EPOLL_CTL_ADD, m_duplicate, &quiet) != 0) {
            warn("FdWatcher: cannot watch descriptor %d: %s", fd(), std::strerror(errno));
            ::close(m_duplicate);
            m_duplicate = -1;
            cancel();
            return;
        }
        start();
    }

  private:
    void setArmedLocked(bool armed) override {
        if (m_duplicate < 0) {
            return;
        }
        epoll_event entry{};
        entry.events = EPOLLONESHOT | (armed ? eventMask(event()) : 0);
        entry.data.u64 = m_id;
        ::epoll_ctl(Poller::instance().epollFd(), EPOLL_CTL_MOD, m_duplicate, &entry);
    }

    void cancelLocked() override {
        if (m_duplicate >= 0) {
            // Closing the duplicate alone would not remove the entry while the caller's descriptor
            // keeps the file open.
            ::epoll_ctl(Poller::instance().epollFd(), EPOLL_CTL_DEL, m_duplicate, nullptr);
            ::close(m_duplicate);
            m_duplicate = -1;
        }
        if (m_id != 0) {
            Poller::instance().remove(m_id);
        }
    }

    int m_duplicate = -1;
    std::uint64_t m_id = 0;
};

void Poller::run() {
    pthread_setname_np(pthread_self(), "svx-poller");
    epoll_event events[64];
    for (;;) {
        int count = ::epoll_wait(m_epollFd, events, 64, -1);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            fatal("the descriptor poller failed: %s", std::strerror(errno));
        }
        for (int i = 0; i < count; ++i) {
            std::uint64_t id = events[i].data.u64;
            if (id == kSignalPipeId) {
                drainSignals();
                continue;
            }
            std::shared_ptr<PolledFdWatcher> watcher;
            {
                std::lock_guard lock(m_mutex);
                auto found = m_watchers.find(id);
                if (found != m_watchers.end()) {
                    watcher = found->second.lock();
                }
            }
            if (watcher) {
                watcher->onReady();
            }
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
