// Holds back what clients send while the daemon's start-up is still running, so that a service can
// open (and answer grants) before the start-up work that later requests rely on has finished. What
// is held runs, in the order it arrived, when the gate opens; nothing is dropped. A connection with
// something held has all its later events held too, so no client sees its own requests reordered.
#pragma once

#include <deque>
#include <functional>
#include <unordered_set>

namespace svx {

// Main thread only (like the services that use it).
class SVXStartupRequestGate {
  public:
    // Whose event it is: the connection it came on.
    using Key = const void*;

    // Open: nothing is held.
    SVXStartupRequestGate() = default;
    SVXStartupRequestGate(const SVXStartupRequestGate&) = delete;
    SVXStartupRequestGate& operator=(const SVXStartupRequestGate&) = delete;

    // From now on events are held until open().
    void close();
    // Runs what was held, in arrival order, then lets everything through. Events that arrive while
    // the held ones run (they come as later main-queue work) go straight through.
    void open();

    bool isOpen() const { return m_open; }
    // Whether `key` has events waiting.
    bool isHolding(Key key) const { return m_heldKeys.contains(key); }

    // Keeps `event` of `key` until the gate opens. The gate must be closed.
    void hold(Key key, std::function<void()> event);

  private:
    struct Held {
        Key key;
        std::function<void()> event;
    };

    bool m_open = true;
    std::deque<Held> m_held;
    std::unordered_set<Key> m_heldKeys;
};

}  // namespace svx
