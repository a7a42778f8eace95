#include <algorithm>

#include "platform/raskend.h"

namespace svx::platform {

namespace {

std::mutex& providersMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::map<std::string, std::weak_ptr<LaunchEventProvider>, std::less<>>& providers() {
    static auto* table = new std::map<std::string, std::weak_ptr<LaunchEventProvider>, std::less<>>;
    return *table;
}

}  // namespace

LaunchEventProvider::LaunchEventProvider(Tag, std::string name, Callback callback)
    : m_name(std::move(name)),
      m_queue(Queue::createSerial("com.orvale.raskend.provider." + m_name)),
      m_callback(std::make_shared<Callback>(std::move(callback))) {}

LaunchEventProvider::~LaunchEventProvider() {
    std::lock_guard lock(providersMutex());
    auto it = providers().find(m_name);
    if (it != providers().end() && it->second.expired())
        providers().erase(it);
}

Result<std::shared_ptr<LaunchEventProvider>> LaunchEventProvider::create(std::string_view name,
                                                                         Callback callback) {
    if (name.empty())
        return Error::withDescription("SVXLaunchEventErrorDomain", 1, "A launch-event provider needs a name");
    std::lock_guard lock(providersMutex());
    auto& slot = providers()[std::string(name)];
    if (!slot.expired())
        return Error::withDescription("SVXLaunchEventErrorDomain", 2,
                                      "A launch-event provider of this name exists");
    auto provider = std::make_shared<LaunchEventProvider>(Tag{}, std::string(name), std::move(callback));
    slot = provider;
    return provider;
}

std::shared_ptr<LaunchEventProvider> LaunchEventProvider::named(std::string_view name) {
    std::lock_guard lock(providersMutex());
    auto it = providers().find(name);
    return it == providers().end() ? nullptr : it->second.lock();
}

Result<void> LaunchEventProvider::fire(std::uint64_t token, const Value& payload) {
    FireHandler handler;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_events.find(token);
        if (it == m_events.end())
            return Error::withDescription("SVXLaunchEventErrorDomain", 3, "No launch event has this token");
        handler = it->second;
    }
    if (handler)
        handler(token, payload);
    return {};
}

std::uint64_t LaunchEventProvider::addEvent(Value descriptor, FireHandler onFire) {
    std::uint64_t token;
    {
        std::lock_guard lock(m_mutex);
        token = m_nextToken++;
        m_events[token] = std::move(onFire);
    }
    sendAction(kLaunchEventActionAdd, token, std::move(descriptor));
    return token;
}

void LaunchEventProvider::removeEvent(std::uint64_t token) {
    {
        std::lock_guard lock(m_mutex);
        m_events.erase(token);
    }
    sendAction(kLaunchEventActionRemove, token, Value());
}

void LaunchEventProvider::sendAction(std::int64_t action, std::uint64_t token, Value descriptor) {
    m_queue->async([callback = m_callback, action, token, descriptor = std::move(descriptor)] {
        (*callback)(action, token, descriptor);
    });
}

}  // namespace svx::platform
