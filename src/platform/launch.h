// On-demand start: the listening sockets the service manager opened for a program before it ran,
// the program's readiness and stopping notices to it, and the transactions that keep a program
// that exits when idle from exiting while it still has work.
//
// Started by the service manager (socket activation), a program checks in its sockets once, before
// it opens any service; qlm::Listener then adopts the checked-in socket of its service in place of
// binding one. Started otherwise (a developer's run, most tests), nothing is handed and every
// service binds its own socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/qlm_unique_fd.h"
#include "platform/queue.h"
#include "platform/timer.h"

namespace svx::platform {

inline constexpr const char* kLaunchErrorDomain = "SVXLaunchErrorDomain";
enum : std::int64_t {
    // A socket handed for a service is not a listening Unix stream socket on that service's path.
    kLaunchErrorWrongSocket = 1,
};

// The exit status of a program that cannot run as it is set up (a wrong socket unit, a directory
// another user can change): the service manager is told not to start it again and again.
inline constexpr int kExitConfigurationError = 78;

class Launch {
  public:
    struct HandedSocket {
        std::string name;
        qlm::UniqueFd fd;
    };

    // The sockets the service manager handed this process, with the names it gave them, in order.
    // The variables that describe them are cleared, so that no child takes them for its own. None
    // when the process was not started so, or when the variables were meant for another process.
    // Changes the environment: call it while the process has one thread.
    static std::vector<HandedSocket> takeHandedSockets();

    // Keeps, for qlm::Listener::create, the socket named after each of `serviceNames`, once it is
    // checked to be a listening Unix stream socket bound to that service's path (a socket bound to
    // another service's path than its name's is taken for that service: a socket unit gives all
    // its sockets one name); it then passes its
    // sender's credentials on everything sent to it, from before its first accept on. A socket of
    // another name is logged and closed (so is a second one of a name), and when any was handed, a
    // service with none is logged once: it binds its own. kLaunchErrorWrongSocket, naming the expected path,
    // for the first socket that fails the check; none is kept then.
    static Result<void> checkIn(std::vector<HandedSocket> handed,
                                const std::vector<std::string>& serviceNames);

    // The socket checked in for `serviceName`, handed over once; invalid when there is none.
    static qlm::UniqueFd takeServiceSocket(std::string_view serviceName);

    // Tell the service manager that the program serves (READY=1) or is stopping (STOPPING=1).
    // Nothing happens when it did not start the program with a notification socket.
    static void notifyReady();
    static void notifyStopping();
};

// Work in progress that an idle exit must not cut short: counted from its start until its
// Transaction object ends (or is destroyed). Thread-safe.
class Transactions {
  public:
    class Transaction {
      public:
        Transaction() = default;
        ~Transaction() { end(); }
        Transaction(Transaction&& other) noexcept = default;
        Transaction& operator=(Transaction&& other) noexcept {
            if (this != &other) {
                end();
                m_state = std::move(other.m_state);
            }
            return *this;
        }
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;

        // Ends it now; nothing when it has ended already.
        void end();
        bool isOpen() const { return m_state != nullptr; }

      private:
        friend class Transactions;
        struct State;
        explicit Transaction(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    Transactions();
    ~Transactions();
    Transactions(const Transactions&) = delete;
    Transactions& operator=(const Transactions&) = delete;

    // The program's own; a test makes its own instance.
    static Transactions& sharedInstance();

    // A transaction may outlive this object: it then ends without telling anyone.
    [[nodiscard]] Transaction begin();
    bool anyOpen() const;
    std::size_t openCount() const;

    // Called each time the last open transaction ends, on the thread that ended it, without any
    // lock held.
    void setLastEndedHandler(std::function<void()> handler);

  private:
    std::shared_ptr<Transaction::State> m_state;
};

// A program's idle exit: `exit` runs on `queue` once the program has had no open transaction for
// `idleSeconds` on end (counted from this object's creation, then from the end of the last
// transaction). Replaces the transactions' last-ended handler; destroying it stops the count.
class IdleExit {
  public:
    IdleExit(Transactions& transactions, Queue& queue, double idleSeconds, std::function<void()> exit);
    ~IdleExit();
    IdleExit(const IdleExit&) = delete;
    IdleExit& operator=(const IdleExit&) = delete;

  private:
    struct State;
    Transactions& m_transactions;
    std::shared_ptr<State> m_state;
};

}  // namespace svx::platform
