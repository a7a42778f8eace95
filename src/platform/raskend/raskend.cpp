#include "platform/raskend.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/timer.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "Raskend";

// Whole non-negative seconds of a criteria number; none when absent, of another kind or negative.
std::optional<double> secondsOf(const Value::Dict& criteria, const char* key) {
    const auto it = criteria.find(key);
    if (it == criteria.end())
        return std::nullopt;
    const std::optional<double> seconds = it->second.asReal();
    if (!seconds || !std::isfinite(*seconds) || *seconds < 0)
        return std::nullopt;
    return std::floor(*seconds);
}

bool isRepeating(const Value::Dict& criteria) {
    const auto it = criteria.find(kQLMActivityRepeating);
    return it != criteria.end() && it->second.asBool().value_or(false);
}

double intervalOf(const Value::Dict& criteria) {
    const std::optional<double> interval = secondsOf(criteria, kQLMActivityInterval);
    return interval && *interval > 0 ? *interval : kQLMActivityDefaultInterval;
}

// The wait before the first run: the delay, else (repeating) one interval, else none.
double firstWaitOf(const Value::Dict& criteria) {
    if (const std::optional<double> delay = secondsOf(criteria, kQLMActivityDelay))
        return *delay;
    return isRepeating(criteria) ? intervalOf(criteria) : 0;
}

}  // namespace

class ActivityEntry;

struct Raskend::Impl : std::enable_shared_from_this<Raskend::Impl> {
    explicit Impl(Transactions& transactions)
        : transactions(transactions),
          queue(Queue::createSerial("com.orvale.raskend.activities", QoS::Utility)) {}

    void schedule(const std::shared_ptr<ActivityEntry>& entry, double seconds);  // under mutex
    void fire(const std::shared_ptr<ActivityEntry>& entry);
    void finishRun(const std::shared_ptr<ActivityEntry>& entry);  // under mutex
    // The wait before the first run of new criteria, counting a kept last run.
    double firstWait(const std::string& name, const Value::Dict& criteria) const;  // under mutex
    std::optional<std::filesystem::path> lastRunFile(const std::string& name) const;
    std::optional<std::filesystem::path> lastRunDirectory;
    // Opens or ends the keep-alive transaction; what ends is handed out, to end without the lock.
    Transactions::Transaction updateKeepAlive();  // under mutex

    Transactions& transactions;
    std::shared_ptr<Queue> queue;
    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<ActivityEntry>, std::less<>> activities;  // guarded by mutex
    std::optional<std::string> launchActivity;                                      // guarded by mutex
    std::optional<std::string> keepAliveActivity;                                   // guarded by mutex
    Transactions::Transaction keepAliveTransaction;                                 // guarded by mutex
};

class ActivityEntry final : public QLMActivity, public std::enable_shared_from_this<ActivityEntry> {
  public:
    ActivityEntry(std::weak_ptr<Raskend::Impl> owner, std::string name, std::optional<Value::Dict> criteria,
                  Raskend::Handler handler)
        : m_owner(std::move(owner)),
          m_name(std::move(name)),
          criteriaValue(std::move(criteria)),
          handler(std::move(handler)) {}

    const std::string& name() const override { return m_name; }

    QLMActivityState state() const override {
        const auto impl = m_owner.lock();
        if (!impl)
            return stateValue;
        std::lock_guard lock(impl->mutex);
        return stateValue;
    }

    bool setState(QLMActivityState state) override {
        const auto impl = m_owner.lock();
        if (!impl)
            return false;
        Transactions::Transaction ended;
        {
            std::lock_guard lock(impl->mutex);
            const bool running =
                stateValue == QLMActivityState::Run || stateValue == QLMActivityState::Continue;
            const bool settable = state == QLMActivityState::Defer || state == QLMActivityState::Continue ||
                                  state == QLMActivityState::Done;
            if (!registered || !running || !settable)
                return false;
            stateValue = state;
            // A handler's choice takes effect once it returns; a continued activity's at once.
            if (!inHandler && state != QLMActivityState::Continue) {
                impl->finishRun(shared_from_this());
                ended = impl->updateKeepAlive();
            }
        }
        return true;
    }

    std::optional<Value::Dict> criteria() const override {
        const auto impl = m_owner.lock();
        if (!impl)
            return criteriaValue;
        std::lock_guard lock(impl->mutex);
        return criteriaValue;
    }

    void setCriteria(Value::Dict criteria) override {
        const auto impl = m_owner.lock();
        if (!impl)
            return;
        Transactions::Transaction ended;
        std::lock_guard lock(impl->mutex);
        const double wait = impl->firstWait(m_name, criteria);
        criteriaValue = std::move(criteria);
        if (!registered)
            return;
        // A running activity keeps running; the new criteria apply from its next wait.
        if (stateValue != QLMActivityState::Run && stateValue != QLMActivityState::Continue)
            impl->schedule(shared_from_this(), wait);
        ended = impl->updateKeepAlive();
    }

    bool shouldDefer() const override {
        const auto impl = m_owner.lock();
        if (!impl)
            return false;
        std::lock_guard lock(impl->mutex);
        return deferRequested;
    }

    // The rest is the scheduler's, guarded by its mutex.
    std::weak_ptr<Raskend::Impl> m_owner;
    const std::string m_name;
    std::optional<Value::Dict> criteriaValue;
    Raskend::Handler handler;
    QLMActivityState stateValue = QLMActivityState::CheckIn;
    std::shared_ptr<Timer> timer;
    bool registered = true;
    bool inHandler = false;
    bool deferRequested = false;
};

void Raskend::Impl::schedule(const std::shared_ptr<ActivityEntry>& entry, double seconds) {
    if (entry->timer)
        entry->timer->invalidate();
    entry->stateValue = QLMActivityState::Wait;
    std::weak_ptr<Impl> weakSelf = weak_from_this();
    std::weak_ptr<ActivityEntry> weakEntry = entry;
    entry->timer = Timer::create(
        *queue, seconds, false,
        [weakSelf, weakEntry] {
            const auto self = weakSelf.lock();
            const auto activity = weakEntry.lock();
            if (self && activity)
                self->fire(activity);
        },
        Timer::Options{.name = entry->name()});
}

void Raskend::Impl::fire(const std::shared_ptr<ActivityEntry>& entry) {
    Raskend::Handler handler;
    {
        std::lock_guard lock(mutex);
        if (!entry->registered || entry->stateValue != QLMActivityState::Wait)
            return;
        entry->timer.reset();
        entry->stateValue = QLMActivityState::Run;
        entry->deferRequested = false;
        entry->inHandler = true;
        handler = entry->handler;
    }
    SVX_LOG_DEBUG(kLogCategory, "Running activity %s", entry->name().c_str());
    if (handler)
        handler(entry);
    Transactions::Transaction ended;
    std::lock_guard lock(mutex);
    entry->inHandler = false;
    if (!entry->registered)
        return;
    if (entry->stateValue == QLMActivityState::Run)
        entry->stateValue = QLMActivityState::Done;
    finishRun(entry);
    ended = updateKeepAlive();
}

void Raskend::Impl::finishRun(const std::shared_ptr<ActivityEntry>& entry) {
    const Value::Dict criteria = entry->criteriaValue.value_or(Value::Dict{});
    switch (entry->stateValue) {
        case QLMActivityState::Defer:
            schedule(entry, kQLMActivityDeferSeconds);
            break;
        case QLMActivityState::Done:
            if (isRepeating(criteria)) {
                if (const auto file = lastRunFile(entry->name())) {
                    const auto bytes =
                        plist::encodeBinary(Value(Value::Dict{{"lastRun", Value(Clock::now())}}));
                    if (auto written = files::writeAtomically(*file, bytes.value(), 0600); !written)
                        SVX_LOG_ERROR(kLogCategory, "Cannot keep the last run of %s: %@",
                                      entry->name().c_str(), written.error().description());
                }
                schedule(entry, intervalOf(criteria));
            } else {
                entry->registered = false;
                const auto it = activities.find(entry->name());
                if (it != activities.end() && it->second == entry)
                    activities.erase(it);
            }
            break;
        default:
            break;  // Continue: it reports its end later
    }
}

std::optional<std::filesystem::path> Raskend::Impl::lastRunFile(const std::string& name) const {
    const std::string fileName = name + ".lastrun.plist";
    if (!lastRunDirectory || !files::isPlainPathComponent(fileName))
        return std::nullopt;
    return *lastRunDirectory / fileName;
}

double Raskend::Impl::firstWait(const std::string& name, const Value::Dict& criteria) const {
    const auto file = lastRunFile(name);
    if (!file || !isRepeating(criteria) || secondsOf(criteria, kQLMActivityDelay))
        return firstWaitOf(criteria);
    // The file is this program's own, but read as any stored file: bounded, and checked for kind.
    auto bytes = files::readFile(*file, 4096);
    if (!bytes)
        return 0;
    auto document = plist::decode(bytes.value());
    const auto lastRun = document ? document.value()["lastRun"].asDate() : std::nullopt;
    if (!lastRun)
        return 0;
    const double due = lastRun->secondsSinceReferenceDate + intervalOf(criteria);
    const double wait = due - Clock::now().secondsSinceReferenceDate;
    // A last run in the future (the clock was set back) waits one interval at most.
    return std::clamp(wait, 0.0, intervalOf(criteria));
}

Transactions::Transaction Raskend::Impl::updateKeepAlive() {
    const bool wanted = keepAliveActivity.has_value() && !activities.empty();
    if (wanted && !keepAliveTransaction.isOpen())
        keepAliveTransaction = transactions.begin();
    if (!wanted && keepAliveTransaction.isOpen())
        return std::move(keepAliveTransaction);
    return {};
}

namespace {

struct SharedSlot {
    std::mutex mutex;
    std::shared_ptr<Raskend> override;
};

SharedSlot& sharedSlot() {
    static auto* slot = new SharedSlot();
    return *slot;
}

}  // namespace

Raskend::Raskend(Transactions& transactions) : m_impl(std::make_shared<Impl>(transactions)) {}

Raskend::~Raskend() {
    std::vector<std::shared_ptr<ActivityEntry>> entries;
    Transactions::Transaction ended;
    {
        std::lock_guard lock(m_impl->mutex);
        for (auto& [name, entry] : m_impl->activities) {
            entry->registered = false;
            if (entry->timer)
                entry->timer->invalidate();
            entries.push_back(entry);
        }
        m_impl->activities.clear();
        ended = std::move(m_impl->keepAliveTransaction);
    }
}

Raskend& Raskend::shared() {
    SharedSlot& slot = sharedSlot();
    std::lock_guard lock(slot.mutex);
    if (slot.override)
        return *slot.override;
    static auto* own = new Raskend();
    return *own;
}

void Raskend::setSharedForTesting(std::shared_ptr<Raskend> instance) {
    SharedSlot& slot = sharedSlot();
    std::shared_ptr<Raskend> previous;
    std::lock_guard lock(slot.mutex);
    previous = std::exchange(slot.override, std::move(instance));
}

void Raskend::registerActivity(std::string_view name, std::optional<Value::Dict> criteria, Handler handler) {
    auto entry =
        std::make_shared<ActivityEntry>(m_impl, std::string(name), std::move(criteria), std::move(handler));
    std::shared_ptr<ActivityEntry> replaced;
    Transactions::Transaction ended;
    {
        std::lock_guard lock(m_impl->mutex);
        auto& slot = m_impl->activities[entry->name()];
        replaced = std::exchange(slot, entry);
        if (replaced) {
            replaced->registered = false;
            if (replaced->timer)
                replaced->timer->invalidate();
        }
        if (entry->criteriaValue)
            m_impl->schedule(entry, m_impl->firstWait(entry->name(), *entry->criteriaValue));
        ended = m_impl->updateKeepAlive();
    }
    SVX_LOG_DEBUG(kLogCategory, "Registered activity %s", entry->name().c_str());
    if (entry->criteriaValue)
        return;
    // A check-in: the handler learns its (absent) criteria and may set them.
    m_impl->queue->async([entry] {
        if (!entry->handler)
            return;
        const auto owner = entry->m_owner.lock();
        if (!owner)
            return;
        {
            std::lock_guard lock(owner->mutex);
            if (!entry->registered || entry->stateValue != QLMActivityState::CheckIn)
                return;
        }
        entry->handler(entry);
    });
}

void Raskend::unregisterActivity(std::string_view name) {
    std::shared_ptr<ActivityEntry> removed;
    Transactions::Transaction ended;
    std::lock_guard lock(m_impl->mutex);
    const auto it = m_impl->activities.find(name);
    if (it == m_impl->activities.end())
        return;
    removed = it->second;
    m_impl->activities.erase(it);
    removed->registered = false;
    if (removed->timer)
        removed->timer->invalidate();
    ended = m_impl->updateKeepAlive();
}

bool Raskend::isRegistered(std::string_view name) const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->activities.contains(name);
}

std::optional<QLMActivityState> Raskend::stateOfActivity(std::string_view name) const {
    std::lock_guard lock(m_impl->mutex);
    const auto it = m_impl->activities.find(name);
    if (it == m_impl->activities.end())
        return std::nullopt;
    return it->second->stateValue;
}

std::optional<double> Raskend::secondsUntilRun(std::string_view name) const {
    std::lock_guard lock(m_impl->mutex);
    const auto it = m_impl->activities.find(name);
    if (it == m_impl->activities.end() || !it->second->timer || !it->second->timer->isValid())
        return std::nullopt;
    return it->second->timer->secondsUntilFire();
}

void Raskend::setLaunchOnRebootActivity(std::string_view launchActivity, std::string_view keepAliveActivity) {
    Transactions::Transaction ended;
    std::lock_guard lock(m_impl->mutex);
    m_impl->launchActivity = std::string(launchActivity);
    m_impl->keepAliveActivity = std::string(keepAliveActivity);
    ended = m_impl->updateKeepAlive();
}

std::optional<std::string> Raskend::launchOnRebootActivity() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->launchActivity;
}

std::optional<std::string> Raskend::keepAliveActivity() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->keepAliveActivity;
}

void Raskend::askToDefer(std::string_view name) {
    std::lock_guard lock(m_impl->mutex);
    const auto it = m_impl->activities.find(name);
    if (it != m_impl->activities.end() && (it->second->stateValue == QLMActivityState::Run ||
                                           it->second->stateValue == QLMActivityState::Continue))
        it->second->deferRequested = true;
}

void Raskend::keepLastRuns(std::filesystem::path directory) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->lastRunDirectory = std::move(directory);
}

Queue& Raskend::queue() {
    return *m_impl->queue;
}

}  // namespace svx::platform
