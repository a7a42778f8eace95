#include "daemon/core/startup_request_gate.h"

#include <utility>

namespace svx {

void SVXStartupRequestGate::close() {
    m_open = false;
}

void SVXStartupRequestGate::open() {
    if (m_open) {
        return;
    }
    m_open = true;
    // Taken out first: an event that runs may lead to more being held only after a later close().
    std::deque<Held> held = std::move(m_held);
    m_held.clear();
    m_heldKeys.clear();
    for (Held& each : held) {
        each.event();
    }
}

void SVXStartupRequestGate::hold(Key key, std::function<void()> event) {
    m_heldKeys.insert(key);
    m_held.push_back(Held{key, std::move(event)});
}

}  // namespace svx
