// The public queue entry points route to the current dispatcher; the current-queue stack and the
// process-ending fault report live here too.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/log.h"
#include "platform/queue.h"
#include "platform/queue/dispatcher.h"
#include "platform/queue_last_step.h"

namespace svx::platform {
namespace detail {
namespace {

// Null while the real dispatcher serves; the pointer holds no reference of its own.
std::atomic<Dispatcher*> g_manual{nullptr};
// Top of this thread's stack of scopes. The scope objects are themselves the list nodes, linked
// through m_previous, so entering a queue allocates nothing.
thread_local CurrentQueueScope* t_top = nullptr;

std::string formatLine(const char* format, va_list args) {
    char buffer[1024];
    // vsnprintf returns the length the whole text would have had, not what fitted: for 3000
    // characters n is 3000 and the first 1023 are kept. A negative n, an encoding error, gives an
    // empty line.
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    return std::string(buffer,
                       n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

}  // namespace

void fatal(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = formatLine(format, args);
    va_end(args);
    SVX_LOG_FAULT("Queue", "%s", line);
    std::abort();
}

void warn(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string line = formatLine(format, args);
    va_end(args);
    SVX_LOG_ERROR("Queue", "%s", line);
}

double clampSeconds(double seconds) {
    // Written as a negated test so that NaN, which fails any comparison, also becomes 0. Thus -3
    // and NaN give 0, 2.5 stays, and infinity is cut to 1e9.
    if (!(seconds > 0)) {
        return 0;
    }
    return std::min(seconds, 1e9);
}

Dispatcher* manualDispatcher() {
    return g_manual.load(std::memory_order_acquire);
}

void installManualDispatcher(Dispatcher* dispatcher) {
    Dispatcher* expected = nullptr;
    // The exchange succeeds only from null, so of two dispatchers installed at once exactly one
    // wins and the other ends the process.
    if (!g_manual.compare_exchange_strong(expected, dispatcher, std::memory_order_acq_rel)) {
        fatal("a ManualDispatcher already exists; only one may exist at a time");
    }
}

// Clears the slot only if it still holds this dispatcher; otherwise the failed exchange leaves the
// slot alone.
void uninstallManualDispatcher(Dispatcher* dispatcher) {
    Dispatcher* expected = dispatcher;
    g_manual.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

std::shared_ptr<Dispatcher> currentDispatcher() {
    if (Dispatcher* manual = manualDispatcher()) {
        // Needs a dispatcher already owned by a shared_ptr; shared_from_this() throws
        // std::bad_weak_ptr otherwise. The reference keeps it alive for the caller's call.
        return manual->shared_from_this();
    }
    return realDispatcher();
}

CurrentQueueScope::CurrentQueueScope(const Queue* queue) : m_queue(queue), m_previous(t_top) {
    t_top = this;
}

// Restores the saved top, so scopes must end in reverse order and on the thread that made them.
CurrentQueueScope::~CurrentQueueScope() {
    t_top = m_previous;
}

const Queue* CurrentQueueScope::innermost() {
    return t_top ? t_top->m_queue : nullptr;
}

// Searches the whole stack, not just the top: in a sync from a onto b, both count as current. That
// lets a sync back onto a run inline instead of waiting for itself.
bool CurrentQueueScope::contains(const Queue* queue) {
    for (const CurrentQueueScope* scope = t_top; scope; scope = scope->m_previous) {
        if (scope->m_queue == queue) {
            return true;
        }
    }
    return false;
}

void* CurrentQueueScope::specific(const void* key) {
    for (const CurrentQueueScope* scope = t_top; scope; scope = scope->m_previous) {
        // A queue without the key yields null and the search moves outward, so an inner queue's
        // value hides an outer one's.
        if (void* value = scope->m_queue->specific(key)) {
            return value;
        }
    }
    return nullptr;
}

bool QueueBase::isCurrent() const {
    return CurrentQueueScope::contains(this);
}

std::shared_ptr<Queue> retainQueue(Queue& queue) {
    if (QueueBase* ours = queue.m_platformQueue) {
        return ours->retain();
    }
    // The aliasing constructor with an empty owner gives a pointer that counts nothing; whoever
    // owns the queue must keep it alive.
    return std::shared_ptr<Queue>(std::shared_ptr<Queue>{}, &queue);
}

}  // namespace detail

const char* qosName(QoS qos) {
    switch (qos) {
        case QoS::Background:
            return "background";
        case QoS::Utility:
            return "utility";
        case QoS::Default:
            return "default";
        case QoS::UserInitiated:
            return "user-initiated";
        case QoS::UserInteractive:
            return "user-interactive";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

std::shared_ptr<Queue> Queue::createSerial(std::string label, QoS qos) {
    return detail::currentDispatcher()->createSerial(std::move(label), qos);
}

Queue& Queue::main() {
    return detail::currentDispatcher()->mainQueue();
}

Queue& Queue::global(QoS qos) {
    return detail::currentDispatcher()->globalQueue(qos);
}

void Queue::assertCurrent(const char* what) const {
    if (!isCurrent()) {
        SVX_LOG_FAULT("Queue", "%s must run on queue '%s'", what ? what : "(unnamed)", label());
        std::abort();
    }
}

// Also fails when the queue is merely an outer one on this thread, as during a nested sync onto
// another queue.
void Queue::assertNotCurrent(const char* what) const {
    if (isCurrent()) {
        SVX_LOG_FAULT("Queue", "%s must not run on queue '%s'", what ? what : "(unnamed)", label());
        std::abort();
    }
}

void Queue::setSpecific(const void* key, void* value) {
    std::lock_guard lock(m_specificsMutex);
    // Keys are compared by address, so two keys with equal text are still different.
    auto it = std::find_if(m_specifics.begin(), m_specifics.end(),
                           [key](const auto& entry) { return entry.first == key; });
    if (it != m_specifics.end()) {
        if (value) {
            it->second = value;
        } else {
            m_specifics.erase(it);
        }
    } else if (value) {
        // Null is never stored: it erases an existing entry and is ignored for an unknown key. A
        // null from specific() therefore means absent.
        m_specifics.emplace_back(key, value);
    }
}

void* Queue::specific(const void* key) const {
    std::lock_guard lock(m_specificsMutex);
    for (const auto& [entryKey, value] : m_specifics) {
        if (entryKey == key) {
            return value;
        }
    }
    return nullptr;
}

void* Queue::currentSpecific(const void* key) {
    return detail::CurrentQueueScope::specific(key);
}

// The task may run before this returns, so callers should have finished their own work by then. A
// queue not derived from QueueBase gets a plain async().
void asyncAsLastStep(Queue& queue, Queue::Task task) {
    if (auto* ours = dynamic_cast<detail::QueueBase*>(&queue)) {
        ours->continueWith(std::move(task));
    } else {
        queue.async(std::move(task));
    }
}

void runMainLoop() {
    detail::currentDispatcher()->runMainLoop();
}

void stopMainLoop() {
    detail::currentDispatcher()->stopMainLoop();
}

}  // namespace svx::platform
