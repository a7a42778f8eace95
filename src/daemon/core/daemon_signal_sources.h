// The daemon's signal sources: quit, terminate, hang-up, information (SIGPWR), the two user
// signals, broken pipe and interrupt. Each source runs on the default global queue and does
// nothing but forward the signal's number to the main queue, where the action runs. While the
// sources live, none of these signals ends the process by its default action.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "platform/timer.h"

namespace svx {

class SVXDaemonSignalSources {
  public:
    // Receives each signal's (Linux) number on the main queue.
    using Action = std::function<void(int signalNumber)>;

    // The signals, in the order their sources are set up.
    static const std::vector<platform::Signal>& signals();

    explicit SVXDaemonSignalSources(Action action);
    ~SVXDaemonSignalSources();
    SVXDaemonSignalSources(const SVXDaemonSignalSources&) = delete;
    SVXDaemonSignalSources& operator=(const SVXDaemonSignalSources&) = delete;

  private:
    std::vector<std::shared_ptr<platform::SignalSource>> m_sources;
};

}  // namespace svx
