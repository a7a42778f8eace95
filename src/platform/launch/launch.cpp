/*
 * Takes over listening sockets from the service manager, reports readiness and stopping to it, and
 * runs an exit callback after a stretch without open transactions. Sockets flow from
 * takeHandedSockets through checkIn into a process-wide table guarded by a mutex, from which
 * takeServiceSocket moves each one out once. Transactions share a counted state with the object
 * that began them, and the end that brings the count to zero calls a handler. IdleExit installs
 * that handler to restart its timer, and the timer looks for open transactions again before it
 * exits.
 */
#include "platform/launch.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "platform/format.h"
#include "platform/log.h"
#include "platform/qlm.h"
#include "platform/systemd_library.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "Launch";

struct CheckedIn {
    std::mutex mutex;
    // The transparent comparator lets takeServiceSocket look up a string_view without building a
    // string.
    std::map<std::string, qlm::UniqueFd, std::less<>> sockets;
};

CheckedIn& checkedIn() {
    static CheckedIn* table = new CheckedIn;  // never destroyed: listeners may be made at exit
    return *table;
}

int socketOption(int fd, int option) {
    // A failed query gives -1, which equals none of the values socketFault compares with, so it
    // counts as a fault.
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : -1;
}

// The path the socket is bound to; empty for one that is not a named Unix socket.
std::string boundPath(int fd) {
    sockaddr_un address{};
    socklen_t length = sizeof address;
    // An unbound Unix socket reports a length that covers the family alone, and an abstract
    // address starts with a zero byte. Neither has a path in the file system.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path) ||
        address.sun_path[0] == '\0') {
        return {};
    }
    // A path that fills sun_path may lack a terminating zero, so the reported length bounds the
    // scan.
    return std::string(address.sun_path,
                       ::strnlen(address.sun_path, length - offsetof(sockaddr_un, sun_path)));
}

// What is wrong with `fd` as the listening socket at `expected`; empty when nothing is.
std::string socketFault(int fd, const std::string& expected) {
    // The domain is checked first, so that the later faults are told of a socket known to be a
    // Unix one.
    if (socketOption(fd, SO_DOMAIN) != AF_UNIX) {
        return "not a Unix socket";
    }
    if (socketOption(fd, SO_TYPE) != SOCK_STREAM) {
        return "not a stream socket";
    }
    if (socketOption(fd, SO_ACCEPTCONN) != 1) {
        return "not listening";
    }
    if (std::string path = boundPath(fd); path != expected) {
        return path.empty() ? std::string("bound to no path") : "bound to " + path;
    }
    return {};
}

Error wrongSocket(const std::string& service, const std::string& expected, const std::string& fault) {
    return Error::withDescription(
        kLaunchErrorDomain, kLaunchErrorWrongSocket,
        format("The socket handed for service \"%s\" must be a listening Unix stream socket on %s: it is %s",
               service, expected, fault));
}

// What sd_notify answers: 0 without a service manager to tell (no NOTIFY_SOCKET), which needs
// no library.
int notifyServiceManager(const char* state) {
    if (!std::getenv("NOTIFY_SOCKET"))
        return 0;
    const SystemdLibrary* systemd = SystemdLibrary::shared();
    // Without the library the answer is a negative errno, as from sd_notify itself, so the callers
    // log both failures the same way.
    return systemd ? systemd->notify(0, state) : -ENOSYS;
}

}  // namespace

std::vector<Launch::HandedSocket> Launch::takeHandedSockets() {
    char** names = nullptr;
    // Clears LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES whatever it finds; variables naming another
    // process give none.
    // Nothing handed and nothing to clear: the library is not needed (nor loaded) for that.
    if (!std::getenv("LISTEN_PID") && !std::getenv("LISTEN_FDS") && !std::getenv("LISTEN_FDNAMES"))
        return {};
    const SystemdLibrary* systemd = SystemdLibrary::shared();
    // The variables go even when the library cannot be loaded, and the process carries on as if
    // nothing had been handed.
    if (systemd == nullptr) {
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
        ::unsetenv("LISTEN_FDNAMES");
        return {};
    }
    // The 1 asks for the variables to be unset. The result is the number of descriptors, or a
    // negative errno, in which case the loop below does not run.
    const int count = systemd->listenFdsWithNames(1, &names);
    std::vector<HandedSocket> handed;
    if (count < 0) {
        SVX_LOG_ERROR(kLogCategory, "Ignoring the sockets handed to this process: %s", std::strerror(-count));
    }
    for (int i = 0; i < count; ++i) {
        // Handed descriptors are consecutive from SD_LISTEN_FDS_START, which is 3: the second
        // socket (i = 1) is descriptor 4. The UniqueFd owns it from here on.
        handed.push_back(
            HandedSocket{names && names[i] ? names[i] : "", qlm::UniqueFd(SD_LISTEN_FDS_START + i)});
    }
    if (names) {
        // The caller owns both the strings and the array that holds them; a null pointer ends the
        // array.
        for (char** name = names; *name; ++name) {
            std::free(*name);
        }
        std::free(names);
    }
    return handed;
}

Result<void> Launch::checkIn(std::vector<HandedSocket> handed, const std::vector<std::string>& serviceNames) {
    // Sockets gather here and reach the shared table only after the whole loop has passed. An
    // early error return therefore closes those already accepted and leaves the table as it was.
    std::map<std::string, qlm::UniqueFd, std::less<>> kept;
    for (HandedSocket& socket : handed) {
        // One socket unit names all its sockets alike: a socket not bound to its name's path
        // belongs to the service whose path it is bound to, if any.
        Result<std::filesystem::path> ownPath = qlm::serviceSocketPath(socket.name);
        const std::string bound = boundPath(socket.fd.get());
        // A name stands when the socket is bound to that name's path and the name is still free.
        // Otherwise the path decides: a socket named A but bound to B's path becomes B's. If no
        // free service has the path, the name stays as it was and the checks below close the
        // socket or report it.
        if (!ownPath || ownPath->native() != bound || kept.contains(socket.name)) {
            for (const std::string& name : serviceNames) {
                Result<std::filesystem::path> path = qlm::serviceSocketPath(name);
                if (!kept.contains(name) && path && !bound.empty() && path->native() == bound) {
                    socket.name = name;
                    break;
                }
            }
        }
        if (std::find(serviceNames.begin(), serviceNames.end(), socket.name) == serviceNames.end()) {
            SVX_LOG_ERROR(kLogCategory, "Closing the socket handed for \"%s\": no service of that name",
                          socket.name);
            // The descriptor stays in `handed`, which owns it, and is closed when that vector is
            // destroyed.
            continue;
        }
        if (kept.contains(socket.name)) {
            SVX_LOG_ERROR(kLogCategory, "Closing a second socket handed for service \"%s\"", socket.name);
            continue;
        }
        Result<std::filesystem::path> path = qlm::serviceSocketPath(socket.name);
        if (!path) {
            return path.error();
        }
        if (std::string fault = socketFault(socket.fd.get(), path->native()); !fault.empty()) {
            return wrongSocket(socket.name, path->native(), fault);
        }
        // As Listener::create sets it on a socket it binds: connections that wait in the backlog
        // from before this process ran inherit it at accept, and every byte they sent names its
        // sender.
        const int on = 1;
        // The current flags are read first so that adding O_NONBLOCK keeps the others.
        const int flags = ::fcntl(socket.fd.get(), F_GETFL);
        if (::setsockopt(socket.fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 || flags < 0 ||
            ::fcntl(socket.fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
            return wrongSocket(socket.name, path->native(), std::string("unusable: ") + std::strerror(errno));
        }
        kept.emplace(socket.name, std::move(socket.fd));
    }
    // Moving descriptors out of the elements does not shrink `handed`, so this still tells whether
    // any socket came in. A process started by hand logs nothing here.
    if (!handed.empty()) {
        for (const std::string& name : serviceNames) {
            if (!kept.contains(name)) {
                SVX_LOG_DEFAULT(kLogCategory, "No socket handed for service \"%s\": it binds its own", name);
            }
        }
    }
    CheckedIn& table = checkedIn();
    std::lock_guard lock(table.mutex);
    // This replaces the whole table: sockets from an earlier call that no one has taken are
    // dropped.
    table.sockets = std::move(kept);
    return {};
}

qlm::UniqueFd Launch::takeServiceSocket(std::string_view serviceName) {
    CheckedIn& table = checkedIn();
    std::lock_guard lock(table.mutex);
    auto it = table.sockets.find(serviceName);
    if (it == table.sockets.end()) {
        return qlm::UniqueFd();
    }
    qlm::UniqueFd fd = std::move(it->second);
    // With the entry erased, a second call for the same service finds nothing and returns an
    // invalid descriptor.
    table.sockets.erase(it);
    return fd;
}

void Launch::notifyReady() {
    if (int sent = notifyServiceManager("READY=1"); sent < 0) {
        SVX_LOG_ERROR(kLogCategory, "Cannot tell the service manager that the program is ready: %s",
                      std::strerror(-sent));
    }
}

void Launch::notifyStopping() {
    if (int sent = notifyServiceManager("STOPPING=1"); sent < 0) {
        SVX_LOG_ERROR(kLogCategory, "Cannot tell the service manager that the program stops: %s",
                      std::strerror(-sent));
    }
}

// ----- transactions ------------------------------------------------------------------------

struct Transactions::Transaction::State {
    std::mutex mutex;
    // Transactions begun and not yet ended. Each open Transaction holds this state by shared_ptr,
    // so the count outlives the Transactions object if need be.
    std::size_t open = 0;
    bool alive = true;  // false once the Transactions object is gone
    std::function<void()> lastEnded;
};

void Transactions::Transaction::end() {
    // Moving the pointer out leaves m_state null, so a second end(), or the destructor after an
    // explicit end(), returns at once and the count drops once per transaction.
    std::shared_ptr<State> state = std::move(m_state);
    if (!state) {
        return;
    }
    std::function<void()> handler;
    {
        std::lock_guard lock(state->mutex);
        if (--state->open == 0 && state->alive) {
            // The handler is copied under the lock and called after it is released. Called inside,
            // a handler that used begin() or anyOpen() would deadlock on this mutex.
            handler = state->lastEnded;
        }
    }
    if (handler) {
        handler();
    }
}

Transactions::Transactions() : m_state(std::make_shared<Transaction::State>()) {}

Transactions::~Transactions() {
    std::lock_guard lock(m_state->mutex);
    m_state->alive = false;
    m_state->lastEnded = nullptr;
}

Transactions& Transactions::sharedInstance() {
    static Transactions* shared = new Transactions;  // never destroyed: transactions may end at exit
    return *shared;
}

Transactions::Transaction Transactions::begin() {
    std::lock_guard lock(m_state->mutex);
    ++m_state->open;
    return Transaction(m_state);
}

bool Transactions::anyOpen() const {
    return openCount() != 0;
}

// The count is a snapshot: another thread may begin or end a transaction before the caller acts on
// it.
std::size_t Transactions::openCount() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->open;
}

// Replacing the handler does not recall a copy that end() has already made on another thread; that
// copy may still run afterwards.
void Transactions::setLastEndedHandler(std::function<void()> handler) {
    std::lock_guard lock(m_state->mutex);
    m_state->lastEnded = std::move(handler);
}

// ----- idle exit ---------------------------------------------------------------------------

struct IdleExit::State {
    Transactions* transactions = nullptr;
    Queue* queue = nullptr;
    double idleSeconds = 0;
    std::function<void()> exit;
    std::mutex mutex;
    std::shared_ptr<Timer> timer;  // guarded by mutex
    bool stopped = false;          // guarded by mutex

    // Counts the idle time from now on.
    static void restart(const std::shared_ptr<State>& state) {
        // The state owns the timer and the timer's callback refers to the state, so a strong
        // pointer here would keep both alive in a cycle.
        std::weak_ptr<State> weak = state;
        std::lock_guard lock(state->mutex);
        if (state->stopped) {
            return;
        }
        // Without this the older timer would still fire, before a full idle period had passed
        // since the latest restart.
        if (state->timer) {
            state->timer->invalidate();
        }
        state->timer = Timer::create(*state->queue, state->idleSeconds, false, [weak] {
            // While a transaction is open the callback gives up without setting a new timer; the
            // last-ended handler does that later.
            auto self = weak.lock();
            // One begun meanwhile restarts the count when it ends.
            if (!self || self->transactions->anyOpen()) {
                return;
            }
            {
                std::lock_guard lock(self->mutex);
                if (self->stopped) {
                    return;
                }
            }
            // The lock is released by now, so `exit` may destroy the IdleExit, whose destructor
            // takes the same mutex; `self` keeps the state alive meanwhile.
            self->exit();
        });
    }
};

IdleExit::IdleExit(Transactions& transactions, Queue& queue, double idleSeconds, std::function<void()> exit)
    : m_transactions(transactions), m_state(std::make_shared<State>()) {
    m_state->transactions = &transactions;
    m_state->queue = &queue;
    m_state->idleSeconds = idleSeconds;
    m_state->exit = std::move(exit);
    // The count starts even if transactions are open already: the timer then finds them and does
    // nothing.
    State::restart(m_state);
    std::weak_ptr<State> weak = m_state;
    m_transactions.setLastEndedHandler([weak] {
        if (auto state = weak.lock()) {
            State::restart(state);
        }
    });
}

IdleExit::~IdleExit() {
    // The handler is removed before `stopped` is set. A copy of it already running either finds
    // the state gone or meets `stopped` in restart, or else sets a timer that is invalidated
    // below.
    m_transactions.setLastEndedHandler(nullptr);
    std::lock_guard lock(m_state->mutex);
    m_state->stopped = true;
    if (m_state->timer) {
        m_state->timer->invalidate();
        m_state->timer.reset();
    }
}

}  // namespace svx::platform
