#include "platform/sandbox.h"

namespace svx::platform {

Sandbox& Sandbox::shared() {
    static Sandbox* sandbox = new Sandbox;  // lives until exit
    return *sandbox;
}

int Sandbox::sandbox_set_user_state_item(std::uint32_t userId, std::uint64_t itemType,
                                         const SandboxUserStateItem& item, std::uint64_t flags) {
    std::lock_guard lock(m_mutex);
    if (m_calls.size() == kMaxCalls) {
        m_calls.erase(m_calls.begin());
    }
    m_calls.push_back(Call{userId, itemType, item, flags});
    auto key = std::make_tuple(userId, itemType, item.identifier);
    if (item.path) {
        m_mappings[key] = *item.path;
    } else {
        m_mappings.erase(key);
    }
    return 0;
}

std::optional<std::string> Sandbox::mappingFor(std::uint32_t userId, std::uint64_t itemType,
                                               const std::string& identifier) const {
    std::lock_guard lock(m_mutex);
    auto found = m_mappings.find(std::make_tuple(userId, itemType, identifier));
    if (found == m_mappings.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::vector<Sandbox::Call> Sandbox::calls() const {
    std::lock_guard lock(m_mutex);
    return m_calls;
}

void Sandbox::reset() {
    std::lock_guard lock(m_mutex);
    m_calls.clear();
    m_mappings.clear();
}

}  // namespace svx::platform
