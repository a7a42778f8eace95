#include "platform/server_bag.h"

namespace svx::platform {
namespace {

// No server configuration service exists on Linux: every key is absent.
class EmptyServerBag final : public ServerBag {
  public:
    Value objectForKey(std::string_view) const override { return Value(); }
};

}  // namespace

std::shared_ptr<ServerBag> ServerBag::sharedInstanceForBagType(ServerBagType) {
    static const std::shared_ptr<ServerBag> bag = std::make_shared<EmptyServerBag>();
    return bag;
}

Value InMemoryServerBag::objectForKey(std::string_view key) const {
    std::lock_guard lock(m_mutex);
    m_keysRead.emplace_back(key);
    auto it = m_values.find(key);
    return it == m_values.end() ? Value() : it->second;
}

void InMemoryServerBag::setObject(const std::string& key, Value value) {
    std::lock_guard lock(m_mutex);
    m_values[key] = std::move(value);
}

void InMemoryServerBag::removeObject(const std::string& key) {
    std::lock_guard lock(m_mutex);
    m_values.erase(key);
}

std::vector<std::string> InMemoryServerBag::keysRead() const {
    std::lock_guard lock(m_mutex);
    return m_keysRead;
}

void InMemoryServerBag::clearKeysRead() {
    std::lock_guard lock(m_mutex);
    m_keysRead.clear();
}

}  // namespace svx::platform
