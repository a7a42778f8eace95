// Internal: the real dispatcher's poller thread (epoll), which watches descriptors and the
// self-pipe that signal handlers write to. Started on first use, never stopped.
#pragma once

#include <functional>
#include <memory>

#include "platform/fd_watcher.h"
#include "platform/timer.h"

namespace svx::platform::detail {

std::shared_ptr<FdWatcher> createPolledFdWatcher(Queue& queue, int fd, FdWatcher::Event event,
                                                 std::function<void()> handler);
std::shared_ptr<SignalSource> createPolledSignalSource(Queue& queue, Signal signal,
                                                       std::function<void()> handler);

}  // namespace svx::platform::detail
