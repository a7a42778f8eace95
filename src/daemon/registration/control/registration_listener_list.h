// The listener list of a registration center: each listener once (by identity), in the order of
// adding, held weakly so that the list never keeps one alive. A notification walks a snapshot, so
// a listener may add or remove listeners while it is told; an exception a listener throws is
// logged with the designed warning and the walk goes on with the next one.
//
// Every listener operation is optional: the listener interfaces give each an empty default body.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/format.h"
#include "platform/log.h"

namespace svx {

template <class Listener>
class SVXRegistrationListenerList {
  public:
    void add(const std::shared_ptr<Listener>& listener) {
        if (!listener)
            return;
        std::lock_guard lock(m_mutex);
        for (const auto& existing : m_listeners)
            if (existing.lock() == listener)
                return;
        m_listeners.push_back(listener);
    }

    // Also drops the entries of listeners that are gone.
    void remove(const Listener* listener) {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_listeners, [listener](const auto& entry) {
            auto strong = entry.lock();
            return !strong || strong.get() == listener;
        });
    }

    // The listeners still alive, in the order they were added.
    std::vector<std::shared_ptr<Listener>> snapshot() const {
        std::vector<std::shared_ptr<Listener>> out;
        std::lock_guard lock(m_mutex);
        for (const auto& entry : m_listeners)
            if (auto strong = entry.lock())
                out.push_back(std::move(strong));
        return out;
    }

    // Calls `call(listener)` on each listener of a snapshot; `operation` names the call in the
    // warning about a listener's exception.
    template <class Call>
    void notify(std::string_view operation, Call&& call) const {
        for (const auto& listener : snapshot()) {
            try {
                call(*listener);
            } catch (const std::exception& exception) {
                warn(exception.what(), listener.get(), operation);
            } catch (...) {
                warn("unknown exception", listener.get(), operation);
            }
        }
    }

  private:
    static void warn(std::string_view exception, const Listener* listener, std::string_view operation) {
        SVX_LOG_ERROR("Registration", "Exception: %@ in handler: %@ while executing: %@",
                      std::string(exception), platform::format("%p", listener), std::string(operation));
    }

    mutable std::mutex m_mutex;
    std::vector<std::weak_ptr<Listener>> m_listeners;
};

}  // namespace svx
