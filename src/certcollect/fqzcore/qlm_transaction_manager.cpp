#include "certcollect/fqzcore/qlm_transaction_manager.h"

#include <atomic>
#include <utility>

#include "platform/log.h"
#include "platform/queue.h"

namespace svx::certcollect {

namespace {
constexpr const char* kLogCategory = "FqzQLMTransactionManager";
}  // namespace

struct FqzQLMTransactionManager::ExitState {
    ExitHandler handler;
    std::atomic<bool> requested{false};
    std::atomic<bool> done{false};

    void exitOnMainQueue(const std::shared_ptr<ExitState>& self) {
        platform::Queue::main().async([self] {
            if (self->done.exchange(true))
                return;
            if (self->handler)
                self->handler();
        });
    }
};

FqzQLMTransactionManager::FqzQLMTransactionManager(platform::Transactions& transactions,
                                                   platform::Raskend& raskend, ExitHandler exitHandler)
    : m_transactions(transactions), m_raskend(raskend), m_exit(std::make_shared<ExitState>()) {
    m_exit->handler = exitHandler ? std::move(exitHandler) : [] {
        platform::Launch::notifyStopping();
        platform::stopMainLoop();
    };
}

FqzQLMTransactionManager::~FqzQLMTransactionManager() {
    if (m_exit->requested.load())
        m_transactions.setLastEndedHandler(nullptr);
    std::vector<Open> open;
    std::lock_guard lock(m_mutex);
    open = std::move(m_open);
}

namespace {

struct SharedSlot {
    std::mutex mutex;
    std::shared_ptr<FqzQLMTransactionManager> override;
};

SharedSlot& sharedSlot() {
    static auto* slot = new SharedSlot();
    return *slot;
}

}  // namespace

FqzQLMTransactionManager& FqzQLMTransactionManager::sharedInstance() {
    SharedSlot& slot = sharedSlot();
    std::lock_guard lock(slot.mutex);
    if (slot.override)
        return *slot.override;
    static auto* own =
        new FqzQLMTransactionManager(platform::Transactions::sharedInstance(), platform::Raskend::shared());
    return *own;
}

void FqzQLMTransactionManager::setSharedForTesting(std::shared_ptr<FqzQLMTransactionManager> instance) {
    SharedSlot& slot = sharedSlot();
    std::shared_ptr<FqzQLMTransactionManager> previous;
    std::lock_guard lock(slot.mutex);
    previous = std::exchange(slot.override, std::move(instance));
}

void FqzQLMTransactionManager::beginTransaction(std::string_view name) {
    Open open{std::string(name), m_transactions.begin()};
    std::lock_guard lock(m_mutex);
    m_open.push_back(std::move(open));
}

void FqzQLMTransactionManager::endTransaction(std::string_view name) {
    platform::Transactions::Transaction ended;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_open.rbegin(); it != m_open.rend(); ++it) {
            if (it->name != name)
                continue;
            ended = std::move(it->transaction);
            m_open.erase(std::next(it).base());
            break;
        }
    }
    if (!ended.isOpen()) {
        SVX_LOG_ERROR(kLogCategory, "No open transaction %s to end", std::string(name));
        return;
    }
    ended.end();  // without the lock: the last end may run the exit
}

std::size_t FqzQLMTransactionManager::openTransactionCount(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    std::size_t count = 0;
    for (const Open& open : m_open)
        count += open.name == name ? 1 : 0;
    return count;
}

std::vector<std::string> FqzQLMTransactionManager::openTransactionNames() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> names;
    for (const Open& open : m_open)
        names.push_back(open.name);
    return names;
}

void FqzQLMTransactionManager::setLaunchOnRebootActivity(std::string_view launchActivity,
                                                         std::string_view keepAliveActivity) {
    m_raskend.setLaunchOnRebootActivity(launchActivity, keepAliveActivity);
}

void FqzQLMTransactionManager::registerActivity(std::string_view name,
                                                std::optional<platform::Value::Dict> criteria,
                                                platform::Raskend::Handler handler) {
    m_raskend.registerActivity(name, std::move(criteria), std::move(handler));
}

void FqzQLMTransactionManager::unregisterActivity(std::string_view name) {
    m_raskend.unregisterActivity(name);
}

void FqzQLMTransactionManager::exitClean() {
    if (m_exit->requested.exchange(true))
        return;
    std::weak_ptr<ExitState> weak = m_exit;
    m_transactions.setLastEndedHandler([weak] {
        if (const auto exit = weak.lock())
            exit->exitOnMainQueue(exit);
    });
    if (!m_transactions.anyOpen())
        m_exit->exitOnMainQueue(m_exit);
}

bool FqzQLMTransactionManager::isExiting() const {
    return m_exit->requested.load();
}

}  // namespace svx::certcollect
