// The daemon framework's transaction manager: named transactions that keep the program from
// exiting while work is under way, the program's activities (through the launch service's
// scheduler) and the clean exit once no transaction is left.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/launch.h"
#include "platform/raskend.h"
#include "platform/value.h"

namespace svx::certcollect {

class FqzQLMTransactionManager {
  public:
    // What a clean exit does once the last transaction has ended: by default, it stops the main
    // loop (so FqzDaemon::run() returns and the program ends with status 0).
    using ExitHandler = std::function<void()>;

    FqzQLMTransactionManager(platform::Transactions& transactions, platform::Raskend& raskend,
                             ExitHandler exitHandler = nullptr);
    ~FqzQLMTransactionManager();
    FqzQLMTransactionManager(const FqzQLMTransactionManager&) = delete;
    FqzQLMTransactionManager& operator=(const FqzQLMTransactionManager&) = delete;

    // The program's, over the process's transactions and scheduler, unless a test installed another.
    static FqzQLMTransactionManager& sharedInstance();
    // nullptr restores the program's own. Reset when the test ends.
    static void setSharedForTesting(std::shared_ptr<FqzQLMTransactionManager> instance);

    // A name may be open several times; each end closes the latest of that name. Ending a name
    // that is not open is logged and changes nothing. Thread-safe.
    void beginTransaction(std::string_view name);
    void endTransaction(std::string_view name);
    std::size_t openTransactionCount(std::string_view name) const;
    // Names of the open transactions, oldest first.
    std::vector<std::string> openTransactionNames() const;

    void setLaunchOnRebootActivity(std::string_view launchActivity, std::string_view keepAliveActivity);
    void registerActivity(std::string_view name, std::optional<platform::Value::Dict> criteria,
                          platform::Raskend::Handler handler);
    void unregisterActivity(std::string_view name);

    // Exits (through the exit handler, on the main queue) as soon as no transaction of the process
    // is open, now or when the last one ends. Once only: later calls do nothing.
    void exitClean();
    bool isExiting() const;

    platform::Transactions& transactions() { return m_transactions; }
    platform::Raskend& raskend() { return m_raskend; }

  private:
    struct Open {
        std::string name;
        platform::Transactions::Transaction transaction;
    };
    struct ExitState;

    platform::Transactions& m_transactions;
    platform::Raskend& m_raskend;
    std::shared_ptr<ExitState> m_exit;
    mutable std::mutex m_mutex;
    std::vector<Open> m_open;  // guarded by m_mutex
};

}  // namespace svx::certcollect
