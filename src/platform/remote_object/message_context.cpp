/*
 * Compares message contexts by the local object they name, even once that object is gone; the peer
 * plays no part.
 */
#include "platform/qlm_message_context.h"

namespace svx::platform::qlm {

namespace {

// Neither pointer ordering before the other means they share an owner. Comparing lock() results
// would make all expired contexts equal.
bool sameOwner(const std::weak_ptr<LocalObject>& a, const std::weak_ptr<LocalObject>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

bool MessageContext::isNull() const {
    return sameOwner(m_localObject, std::weak_ptr<LocalObject>());
}

bool MessageContext::namesLocalObject(const std::shared_ptr<LocalObject>& object) const {
    return object != nullptr && sameOwner(m_localObject, object);
}

std::string MessageContext::description() const {
    if (isNull()) {
        return "<MessageContext none>";
    }
    return "<MessageContext pid " + std::to_string(m_peer.pid) + ">";
}

bool operator==(const MessageContext& a, const MessageContext& b) {
    return sameOwner(a.m_localObject, b.m_localObject);
}

}  // namespace svx::platform::qlm
