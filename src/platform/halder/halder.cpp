/*
 * Keeps the state of the in-process Bluetooth managers and turns calls on them into delegate
 * reports. A call changes state under the object's mutex, releases it, then queues a block that
 * looks up the delegate and calls it, so delegates may call back into the manager. The queued
 * blocks hold the manager by shared pointer, which is why managers must be owned by one, as the
 * Halder factory arranges. Halder itself holds only weak references to what it made.
 */
#include "platform/halder.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "platform/format.h"

namespace svx::platform {

std::int64_t HzqPeer::hostState() const {
    std::lock_guard lock(m_mutex);
    return m_hostState;
}

// Observers are copied under the lock and run after it is released, so they can read the state or
// add and remove observers without deadlock. A removal made during the run takes effect from the
// next change. Setting the same value again still notifies.
void HzqPeer::setHostState(std::int64_t hostState) {
    std::vector<std::function<void()>> observers;
    {
        std::lock_guard lock(m_mutex);
        m_hostState = hostState;
        for (const auto& [token, observer] : m_observers)
            observers.push_back(observer);
    }
    for (const auto& observer : observers)
        observer();
}

int HzqPeer::addHostStateObserver(std::function<void()> observer) {
    std::lock_guard lock(m_mutex);
    // Tokens count up from 1 and are not reused after a removal, so an old token cannot remove a
    // newer observer.
    const int token = m_nextToken++;
    m_observers.emplace_back(token, std::move(observer));
    return token;
}

void HzqPeer::removeHostStateObserver(int token) {
    std::lock_guard lock(m_mutex);
    std::erase_if(m_observers, [token](const auto& entry) { return entry.first == token; });
}

HzqScalablePipe::HzqScalablePipe(std::string name, std::shared_ptr<HzqPeer> peer, int socket)
    : m_name(std::move(name)), m_peer(std::move(peer)), m_socket(socket) {}

HzqScalablePipe::~HzqScalablePipe() {
    // Descriptor 0 is valid, so only negative values mean that there is nothing to close.
    if (m_socket >= 0)
        ::close(m_socket);
}

// The pipe still owns the returned descriptor: callers must not close it, and it is good only
// while the pipe lives.
std::optional<int> HzqScalablePipe::outputStreamNativeSocket() const {
    if (m_socket < 0)
        return std::nullopt;
    return m_socket;
}

std::string HzqScalablePipe::description() const {
    // Both a missing peer and a peer without an identifier print as "(null)".
    return format("<pipe %s peer %s socket %d>", m_name.c_str(),
                  m_peer && m_peer->identifier() ? m_peer->identifier()->c_str() : "(null)", m_socket);
}

// ----- peripheral manager ----------------------------------------------------------------------

HzqPeripheralManager::HzqPeripheralManager(std::weak_ptr<HzqPeripheralManagerDelegate> delegate,
                                           std::shared_ptr<Queue> queue)
    : m_queue(std::move(queue)), m_delegate(std::move(delegate)) {}

std::int64_t HzqPeripheralManager::state() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

void HzqPeripheralManager::setDelegate(std::weak_ptr<HzqPeripheralManagerDelegate> delegate) {
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

// Returns an owning pointer, so the delegate cannot be destroyed in the middle of a report; null
// once it is gone, and the report is then dropped.
std::shared_ptr<HzqPeripheralManagerDelegate> HzqPeripheralManager::delegateNow() const {
    std::lock_guard lock(m_mutex);
    return m_delegate.lock();
}

void HzqPeripheralManager::startAdvertising() {
    std::optional<Error> error;
    {
        std::lock_guard lock(m_mutex);
        // Taking the error out as it is read makes it fail one start only; the next start succeeds
        // unless a new error is set.
        error = std::exchange(m_nextAdvertisingError, std::nullopt);
        m_advertising = !error;
        // Failed starts are counted too.
        ++m_advertisingStarts;
    }
    // The delegate is looked up when the block runs, so one set in the meantime gets the report.
    m_queue->async([self = shared_from_this(), error] {
        if (auto delegate = self->delegateNow())
            delegate->peripheralManagerDidStartAdvertising(*self, error);
    });
}

// Stopping is silent: no report goes to the delegate.
void HzqPeripheralManager::stopAdvertising() {
    std::lock_guard lock(m_mutex);
    m_advertising = false;
}

bool HzqPeripheralManager::isAdvertising() const {
    std::lock_guard lock(m_mutex);
    return m_advertising;
}

std::size_t HzqPeripheralManager::advertisingStarts() const {
    std::lock_guard lock(m_mutex);
    return m_advertisingStarts;
}

std::string HzqPeripheralManager::description() const {
    return format("<HzqPeripheralManager %p>", static_cast<const void*>(this));
}

// Leaving the powered-on state ends advertising, and returning to it does not resume it;
// startAdvertising must be called again.
void HzqPeripheralManager::setState(std::int64_t state) {
    {
        std::lock_guard lock(m_mutex);
        m_state = state;
        if (state != kHzqManagerStatePoweredOn)
            m_advertising = false;
    }
    // The report carries no state value. A delegate that asks the manager sees the current one, so
    // two quick changes may both be seen as the second.
    m_queue->async([self = shared_from_this()] {
        if (auto delegate = self->delegateNow())
            delegate->peripheralManagerDidUpdateState(*self);
    });
}

// A second call before the next start replaces the first error.
void HzqPeripheralManager::failNextAdvertising(Error error) {
    std::lock_guard lock(m_mutex);
    m_nextAdvertisingError = std::move(error);
}

// ----- pipe manager ----------------------------------------------------------------------------

HzqScalablePipeManager::HzqScalablePipeManager(std::weak_ptr<HzqScalablePipeManagerDelegate> delegate,
                                               std::shared_ptr<Queue> queue)
    : m_queue(std::move(queue)), m_delegate(std::move(delegate)) {}

std::int64_t HzqScalablePipeManager::state() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

void HzqScalablePipeManager::setDelegate(std::weak_ptr<HzqScalablePipeManagerDelegate> delegate) {
    std::lock_guard lock(m_mutex);
    m_delegate = std::move(delegate);
}

std::shared_ptr<HzqScalablePipeManagerDelegate> HzqScalablePipeManager::delegateNow() const {
    std::lock_guard lock(m_mutex);
    return m_delegate.lock();
}

// Common path for this manager's reports: `call` runs on the queue with a live delegate, or not at
// all if the delegate has gone by then.
void HzqScalablePipeManager::post(
    std::function<void(HzqScalablePipeManagerDelegate&, HzqScalablePipeManager&)> call) {
    m_queue->async([self = shared_from_this(), call = std::move(call)] {
        if (auto delegate = self->delegateNow())
            call(*delegate, *self);
    });
}

// Type and priority are ignored and registration always succeeds. Registering "a" twice leaves two
// entries in the history but one in the registered set, and reports twice.
void HzqScalablePipeManager::registerEndpoint(const std::string& identifier, std::int64_t, std::int64_t) {
    {
        std::lock_guard lock(m_mutex);
        m_registrations.push_back(identifier);
        m_registered.insert(identifier);
    }
    post([identifier](auto& delegate, auto& manager) {
        delegate.scalablePipeManagerDidRegisterEndpoint(manager, identifier, std::nullopt);
    });
}

// Removes the endpoint without a report, unlike reportEndpointUnregistered; the history of
// registrations stays as it was.
void HzqScalablePipeManager::unregisterEndpoint(const std::string& identifier) {
    std::lock_guard lock(m_mutex);
    m_registered.erase(identifier);
}

// Requests are appended in call order, so a later one for the same peer does not replace the
// earlier.
void HzqScalablePipeManager::setLinkRequirementsForPeer(const LinkRequirements& requirements) {
    std::lock_guard lock(m_mutex);
    m_linkRequirements.push_back(requirements);
}

std::string HzqScalablePipeManager::description() const {
    return format("<HzqScalablePipeManager %p>", static_cast<const void*>(this));
}

void HzqScalablePipeManager::setState(std::int64_t state) {
    {
        std::lock_guard lock(m_mutex);
        m_state = state;
    }
    post([](auto& delegate, auto& manager) { delegate.scalablePipeManagerDidUpdateState(manager); });
}

// The manager keeps no list of pipes. The queued block shares ownership, so the socket stays open
// at least until the report has run.
void HzqScalablePipeManager::connectPipe(HzqScalablePipePtr pipe) {
    post([pipe = std::move(pipe)](auto& delegate, auto& manager) {
        delegate.scalablePipeManagerPipeDidConnect(manager, pipe);
    });
}

void HzqScalablePipeManager::disconnectPipe(HzqScalablePipePtr pipe, std::optional<Error> error) {
    post([pipe = std::move(pipe), error = std::move(error)](auto& delegate, auto& manager) {
        delegate.scalablePipeManagerPipeDidDisconnect(manager, pipe, error);
    });
}

// The endpoint is removed before the report is queued, so a delegate that registers it again from
// the callback is not undone.
void HzqScalablePipeManager::reportEndpointUnregistered(const std::string& identifier) {
    {
        std::lock_guard lock(m_mutex);
        m_registered.erase(identifier);
    }
    post([identifier](auto& delegate, auto& manager) {
        delegate.scalablePipeManagerDidUnregisterEndpoint(manager, identifier);
    });
}

std::vector<std::string> HzqScalablePipeManager::registrations() const {
    std::lock_guard lock(m_mutex);
    return m_registrations;
}

std::set<std::string> HzqScalablePipeManager::registeredEndpoints() const {
    std::lock_guard lock(m_mutex);
    return m_registered;
}

std::vector<HzqScalablePipeManager::LinkRequirements> HzqScalablePipeManager::linkRequirements() const {
    std::lock_guard lock(m_mutex);
    return m_linkRequirements;
}

// ----- factory ---------------------------------------------------------------------------------

Halder& Halder::shared() {
    // The instance is never destroyed, so it remains usable while other static objects are torn
    // down at exit.
    static Halder* instance = new Halder();
    return *instance;
}

std::shared_ptr<HzqPeripheralManager> Halder::createPeripheralManager(
    std::weak_ptr<HzqPeripheralManagerDelegate> delegate, std::shared_ptr<Queue> queue) {
    auto manager = std::make_shared<HzqPeripheralManager>(std::move(delegate), std::move(queue));
    std::lock_guard lock(m_mutex);
    // Only a weak reference is stored; the caller must keep the returned pointer or the manager is
    // destroyed.
    m_lastPeripheral = manager;
    return manager;
}

std::shared_ptr<HzqScalablePipeManager> Halder::createScalablePipeManager(
    std::weak_ptr<HzqScalablePipeManagerDelegate> delegate, std::shared_ptr<Queue> queue) {
    auto manager = std::make_shared<HzqScalablePipeManager>(std::move(delegate), std::move(queue));
    std::function<void(const std::shared_ptr<HzqScalablePipeManager>&)> observer;
    {
        std::lock_guard lock(m_mutex);
        m_lastPipeManager = manager;
        observer = m_observer;
    }
    // Called outside the lock, so the observer can use lastPipeManager(), which already gives this
    // manager. It runs before the creator receives the pointer.
    if (observer)
        observer(manager);
    return manager;
}

std::shared_ptr<HzqPeripheralManager> Halder::lastPeripheralManager() const {
    std::lock_guard lock(m_mutex);
    return m_lastPeripheral.lock();
}

// Null when no pipe manager was made yet or the latest one has been destroyed; an older one still
// alive is not returned instead.
std::shared_ptr<HzqScalablePipeManager> Halder::lastPipeManager() const {
    std::lock_guard lock(m_mutex);
    return m_lastPipeManager.lock();
}

// Replaces the previous observer and affects later creations only; an empty function turns the
// notice off.
void Halder::setPipeManagerObserver(
    std::function<void(const std::shared_ptr<HzqScalablePipeManager>&)> observer) {
    std::lock_guard lock(m_mutex);
    m_observer = std::move(observer);
}

}  // namespace svx::platform
