#include "daemon/core/daemon_signal_sources.h"

#include "platform/queue.h"

namespace svx {

const std::vector<platform::Signal>& SVXDaemonSignalSources::signals() {
    using platform::Signal;
    // Interrupt comes last: it has a source of its own so that Ctrl-C shuts the daemon down
    // cleanly instead of killing it.
    static const std::vector<Signal> kSignals{Signal::Quit,       Signal::Terminate, Signal::HangUp,
                                              Signal::Info,       Signal::User1,     Signal::User2,
                                              Signal::BrokenPipe, Signal::Interrupt};
    return kSignals;
}

SVXDaemonSignalSources::SVXDaemonSignalSources(Action action) {
    auto shared = std::make_shared<Action>(std::move(action));
    for (platform::Signal signal : signals()) {
        const int number = platform::signalNumber(signal);
        m_sources.push_back(platform::SignalSource::create(
            platform::Queue::global(platform::QoS::Default), signal,
            [shared, number] { platform::Queue::main().async([shared, number] { (*shared)(number); }); }));
    }
}

SVXDaemonSignalSources::~SVXDaemonSignalSources() {
    for (auto& source : m_sources) {
        source->cancel();
    }
}

}  // namespace svx
