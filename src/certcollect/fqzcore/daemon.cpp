#include "certcollect/fqzcore/daemon.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "platform/launch.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx::certcollect {

namespace {
constexpr const char* kLogCategory = "FqzDaemon";
}  // namespace

struct FqzDaemon::State {
    std::atomic<bool> startRequested{false};
    std::atomic<bool> started{false};
    std::atomic<bool> alive{true};  // cleared by the destructor, before the daemon goes away
    std::vector<int> tokens;        // main queue only
};

FqzDaemon::FqzDaemon() : FqzDaemon(Collaborators{}) {}

FqzDaemon::FqzDaemon(Collaborators collaborators)
    : m_brimmond(collaborators.brimmond ? collaborators.brimmond : &platform::Brimmond::shared()),
      m_transactionManager(collaborators.transactionManager ? collaborators.transactionManager
                                                            : &FqzQLMTransactionManager::sharedInstance()),
      m_state(std::make_shared<State>()) {}

FqzDaemon::~FqzDaemon() {
    m_state->alive = false;
    for (int token : m_state->tokens)
        (void)m_brimmond->cancel(token);
}

void FqzDaemon::run() {
    start();
    platform::runMainLoop();
}

void FqzDaemon::start() {
    if (m_state->startRequested.exchange(true))
        return;
    std::weak_ptr<State> weak = m_state;
    platform::Queue::main().async([this, weak] {
        const auto state = weak.lock();
        if (!state || !state->alive)
            return;
        startupWithCompletion([this, weak] {
            platform::Queue::main().async([this, weak] {
                const auto state = weak.lock();
                if (state && state->alive && !state->started.exchange(true))
                    startupCompleted();
            });
        });
    });
}

bool FqzDaemon::isStarted() const {
    return m_state->started.load();
}

void FqzDaemon::startupCompleted() {
    for (auto& [name, handler] : qlmMellikEventHandlers()) {
        if (!handler)
            continue;
        auto registered = m_brimmond->registerDispatch(name, platform::Queue::main(),
                                                       [name, handler](int) { handler(name); });
        if (!registered) {
            SVX_LOG_ERROR(kLogCategory, "Cannot observe %@: %@", name, registered.error());
            continue;
        }
        m_state->tokens.push_back(*registered);
    }
    platform::Launch::notifyReady();
}

void FqzDaemon::postNotification(std::string_view name) {
    if (auto posted = m_brimmond->post(name); !posted)
        SVX_LOG_ERROR(kLogCategory, "Cannot post %@: %@", std::string(name), posted.error());
}

}  // namespace svx::certcollect
