// The daemon framework's base class: a program's daemon object subclasses it, and main() calls
// run(). Start-up hands the subclass its startupWithCompletion(); once it calls the completion,
// the subclass's system-notification handlers are registered (on the main queue) and the service
// manager is told the program is ready. run() then runs the main loop until a clean exit.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "certcollect/fqzcore/qlm_transaction_manager.h"
#include "platform/brimmond.h"

namespace svx::certcollect {

class FqzDaemon {
  public:
    using Completion = std::function<void()>;
    // Called on the main queue with the notification's name.
    using EventHandler = std::function<void(const std::string& name)>;

    struct Collaborators {
        platform::Brimmond* brimmond = nullptr;                  // Brimmond::shared() when none
        FqzQLMTransactionManager* transactionManager = nullptr;  // its sharedInstance() when none
    };

    FqzDaemon();
    explicit FqzDaemon(Collaborators collaborators);
    virtual ~FqzDaemon();
    FqzDaemon(const FqzDaemon&) = delete;
    FqzDaemon& operator=(const FqzDaemon&) = delete;

    // start(), then the main loop; returns once the program exits cleanly.
    void run();
    // Queues the start-up on the main queue (for a test that runs the queues itself). Once only.
    void start();
    // True once the subclass called its start-up completion.
    bool isStarted() const;

    // Posts a system notification, delivered at once to its observers in every process.
    void postNotification(std::string_view name);

    platform::Brimmond& brimmond() { return *m_brimmond; }
    FqzQLMTransactionManager& transactionManager() { return *m_transactionManager; }

  protected:
    // Called once at start, on the main queue; the subclass calls `completion` (from any queue)
    // when it is set up.
    virtual void startupWithCompletion(Completion completion) = 0;
    // Notification name -> handler, asked for once the start-up completed.
    virtual std::map<std::string, EventHandler> qlmMellikEventHandlers() = 0;

  private:
    struct State;
    void startupCompleted();

    platform::Brimmond* m_brimmond;
    FqzQLMTransactionManager* m_transactionManager;
    std::shared_ptr<State> m_state;
};

}  // namespace svx::certcollect
