#include "platform/dunmara.h"

#include <utility>

namespace svx::platform {

Dunmara& Dunmara::shared() {
    static auto* dunmara = new NoCarrierDunmara();
    return *dunmara;
}

void FakeDunmara::setCarrierBundle(std::optional<Bundle> bundle) {
    std::lock_guard lock(m_mutex);
    m_current = std::move(bundle);
}

void FakeDunmara::resetCachedCarrierSettings() {
    std::lock_guard lock(m_mutex);
    ++m_resets;
    m_cached.reset();
}

bool FakeDunmara::domainBoolForKey(std::string_view domain, std::string_view key, bool defaultValue) {
    std::lock_guard lock(m_mutex);
    ++m_reads;
    if (!m_cached)
        m_cached = m_current;
    const std::optional<Bundle>& bundle = *m_cached;
    if (!bundle)
        return defaultValue;
    auto settings = bundle->find(domain);
    if (settings == bundle->end())
        return defaultValue;
    auto value = settings->second.find(key);
    if (value == settings->second.end())
        return defaultValue;
    return value->second.asBool().value_or(defaultValue);
}

std::size_t FakeDunmara::resetCount() const {
    std::lock_guard lock(m_mutex);
    return m_resets;
}

std::size_t FakeDunmara::readCount() const {
    std::lock_guard lock(m_mutex);
    return m_reads;
}

}  // namespace svx::platform
