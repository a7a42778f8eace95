// The in-process notification centre: named notifications posted by one component and observed
// by any number of others, synchronously on the posting thread or asynchronously on a queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/queue.h"
#include "platform/value.h"

namespace svx::platform {

// Identifies one observer registration. A plain value: the observer stays registered until
// removeObserver() is called with it (an observer removes itself before it dies, like any other
// listener). A default-constructed token identifies nothing; removing it does nothing.
struct ObserverToken {
    std::uint64_t id = 0;

    explicit operator bool() const { return id != 0; }
    friend bool operator==(const ObserverToken&, const ObserverToken&) = default;
};

class NotificationCenter {
  public:
    struct Notification {
        std::string name;
        const void* object = nullptr;  // the sender, compared by address only, never dereferenced
        Value userInfo;
    };
    using Handler = std::function<void(const Notification&)>;

    NotificationCenter() = default;
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process's centre. It is never destroyed, so observers may outlive static destruction.
    static NotificationCenter& defaultCenter();

    // Observes notifications named `name` (every name when empty) sent by `object` (any sender
    // when null). With a queue, the handler runs there (the queue must outlive the registration);
    // without, it runs on the posting thread before post() returns.
    ObserverToken addObserver(std::string name, const void* object, Queue* queue, Handler handler);

    // After this returns no new call of the handler starts, including calls already queued;
    // a call already running on another thread may still finish. Callable from inside the
    // handler itself.
    void removeObserver(ObserverToken token);

    // Delivers to every matching observer registered when the post starts. The centre's lock is
    // not held while handlers run, so a handler may add or remove observers and post again.
    void post(std::string name, const void* object = nullptr, Value userInfo = {});

  private:
    struct Observer;

    std::mutex m_mutex;
    std::uint64_t m_nextID = 1;
    std::vector<std::shared_ptr<Observer>> m_observers;  // in registration order
};

}  // namespace svx::platform
