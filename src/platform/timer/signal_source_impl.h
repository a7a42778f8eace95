// Internal: the signal source both dispatchers hand out. The dispatcher finds the sources of an
// arriving signal and calls deliver(); cancel() hands the source back to it through `unregister`.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/timer.h"

namespace svx::platform::detail {

class SignalSourceImpl final : public SignalSource, public std::enable_shared_from_this<SignalSourceImpl> {
  public:
    using Unregister = std::function<void(SignalSourceImpl*)>;

    SignalSourceImpl(std::shared_ptr<Queue> queue, Signal signal, std::function<void()> handler);
    ~SignalSourceImpl() override;

    // Set once by the dispatcher, right after registering the source.
    void setUnregister(Unregister unregister);
    Signal signal() const { return m_signal; }

    // From any thread: posts one handler call unless one is already waiting for the queue.
    void deliver();
    void cancel() override;

  private:
    void run();

    const std::shared_ptr<Queue> m_queue;
    const Signal m_signal;
    std::mutex m_mutex;
    std::shared_ptr<const std::function<void()>> m_handler;
    Unregister m_unregister;
    bool m_cancelled = false;
    bool m_pending = false;
};

}  // namespace svx::platform::detail
