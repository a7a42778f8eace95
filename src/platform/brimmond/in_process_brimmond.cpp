#include "platform/brimmond.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace svx::platform {

struct InProcessBrimmond::Impl {
    struct Name {
        std::uint64_t state = 0;
        std::uint64_t generation = 0;
    };
    // Shared between a registration and the deliveries queued for it.
    struct Dispatch {
        DispatchHandler handler;
        Queue* queue;
        std::atomic<bool> cancelled{false};
    };
    struct Registration {
        std::string name;
        std::optional<std::uint64_t> checkedGeneration;  // nothing until the first check()
        std::shared_ptr<Dispatch> dispatch;              // null for check tokens
    };

    std::mutex mutex;
    int nextToken = 1;
    std::map<std::string, Name, std::less<>> names;
    std::map<int, Registration> registrations;

    Name& nameEntry(std::string_view name) {
        auto it = names.find(name);
        if (it == names.end())
            it = names.emplace(std::string(name), Name{}).first;
        return it->second;
    }

    Result<int> add(std::string_view name, std::shared_ptr<Dispatch> dispatch) {
        if (auto error = checkName(name))
            return *error;
        std::lock_guard lock(mutex);
        const int token = nextToken++;
        registrations.emplace(token, Registration{std::string(name), std::nullopt, std::move(dispatch)});
        return token;
    }

    // Runs `body` on the token's registration under the lock, or gives the invalid-token error.
    template <class T, class Body>
    Result<T> withRegistration(int token, Body&& body) {
        std::lock_guard lock(mutex);
        auto it = registrations.find(token);
        if (it == registrations.end())
            return makeError(NotifyErrorCode::InvalidToken, "Invalid notify token");
        return body(it->second);
    }
};

InProcessBrimmond::InProcessBrimmond() : m_impl(std::make_unique<Impl>()) {}

InProcessBrimmond::~InProcessBrimmond() {
    // Deliveries still queued must not reach registrations of an instance that is gone.
    for (auto& [token, registration] : m_impl->registrations) {
        if (registration.dispatch)
            registration.dispatch->cancelled = true;
    }
}

Result<int> InProcessBrimmond::registerCheck(std::string_view name) {
    return m_impl->add(name, nullptr);
}

Result<bool> InProcessBrimmond::check(int token) {
    return m_impl->withRegistration<bool>(token, [&](Impl::Registration& registration) {
        const std::uint64_t generation = m_impl->nameEntry(registration.name).generation;
        const bool changed = registration.checkedGeneration != generation;
        registration.checkedGeneration = generation;
        return changed;
    });
}

Result<int> InProcessBrimmond::registerDispatch(std::string_view name, Queue& queue,
                                                DispatchHandler handler) {
    auto dispatch = std::make_shared<Impl::Dispatch>();
    dispatch->handler = std::move(handler);
    dispatch->queue = &queue;
    return m_impl->add(name, std::move(dispatch));
}

Result<void> InProcessBrimmond::cancel(int token) {
    std::shared_ptr<Impl::Dispatch>
        released;  // dropped outside the lock: its handler's captures may run code
    {
        std::lock_guard lock(m_impl->mutex);
        auto it = m_impl->registrations.find(token);
        if (it == m_impl->registrations.end())
            return makeError(NotifyErrorCode::InvalidToken, "Invalid notify token");
        released = std::move(it->second.dispatch);
        if (released)
            released->cancelled = true;
        m_impl->registrations.erase(it);
    }
    return {};
}

Result<void> InProcessBrimmond::post(std::string_view name) {
    if (auto error = checkName(name))
        return *error;
    std::vector<std::pair<int, std::shared_ptr<Impl::Dispatch>>> deliveries;
    {
        std::lock_guard lock(m_impl->mutex);
        ++m_impl->nameEntry(name).generation;
        for (const auto& [token, registration] : m_impl->registrations) {
            if (registration.dispatch && registration.name == name)
                deliveries.emplace_back(token, registration.dispatch);
        }
    }
    for (auto& [token, dispatch] : deliveries) {
        dispatch->queue->async([token = token, dispatch = dispatch] {
            if (!dispatch->cancelled)
                dispatch->handler(token);
        });
    }
    return {};
}

Result<void> InProcessBrimmond::setState(int token, std::uint64_t state) {
    auto done = m_impl->withRegistration<bool>(token, [&](Impl::Registration& registration) {
        m_impl->nameEntry(registration.name).state = state;
        return true;
    });
    if (!done)
        return done.error();
    return {};
}

Result<std::uint64_t> InProcessBrimmond::getState(int token) {
    return m_impl->withRegistration<std::uint64_t>(
        token, [&](Impl::Registration& registration) { return m_impl->nameEntry(registration.name).state; });
}

}  // namespace svx::platform
