#include "agents/frame/agent_process.h"

#include <exception>
#include <utility>

#include "agents/frame/agent_daemon.h"
#include "platform/crash_report.h"
#include "platform/launch.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/queue.h"
#include "platform/timer.h"

namespace svx::agents {

namespace {

constexpr platform::Signal kHandledSignals[] = {platform::Signal::Quit,   platform::Signal::Terminate,
                                                platform::Signal::HangUp, platform::Signal::User1,
                                                platform::Signal::User2,  platform::Signal::BrokenPipe};

// The process object the signal sources hand their signals to, once it exists.
std::shared_ptr<SVXAgentDaemon>& currentDaemon() {
    static auto* const daemon = new std::shared_ptr<SVXAgentDaemon>();
    return *daemon;
}

}  // namespace

const std::vector<int>& SVXAgentProcess::signalNumbers() {
    static const std::vector<int> numbers = [] {
        std::vector<int> list;
        for (platform::Signal signal : kHandledSignals)
            list.push_back(platform::signalNumber(signal));
        return list;
    }();
    return numbers;
}

int SVXAgentProcess::run(const SVXAgentProgram& program) {
    platform::Log::setSubsystem(program.logSubsystem);
    // While the process has one thread: taking them clears their variables from the environment.
    std::vector<platform::Launch::HandedSocket> handed = platform::Launch::takeHandedSockets();
    if (auto checkedIn = platform::Launch::checkIn(std::move(handed), program.serviceNames); !checkedIn) {
        SVX_LOG_ERROR(program.name, "%@, not starting", checkedIn.error().localizedDescription());
        platform::exitProcess(platform::kExitConfigurationError);
    }

    // Once per process, kept for its life. Each source only forwards to the main queue, which
    // turns once the process object is there.
    static auto* const sources = new std::vector<std::shared_ptr<platform::SignalSource>>();
    if (sources->empty()) {
        for (platform::Signal signal : kHandledSignals) {
            const int number = platform::signalNumber(signal);
            sources->push_back(platform::SignalSource::create(
                platform::Queue::global(platform::QoS::Default), signal, [number] {
                    platform::Queue::main().async([number] {
                        if (const auto& daemon = currentDaemon())
                            daemon->handleSignal(number);
                    });
                }));
        }
    }

    currentDaemon() = program.createDaemon();
    if (!currentDaemon())
        return 0;
    platform::Launch::notifyReady();

    const auto reportException = [&program](const std::string& what) {
        program.logException(what);
        platform::CrashReport::logBacktrace(program.name);
        platform::CrashReport::logSimulatedCrash(program.name, what);
    };
    try {
        platform::runMainLoop();
    } catch (const std::exception& e) {
        reportException(e.what());
    } catch (...) {
        reportException("unknown exception");
    }
    return 0;
}

}  // namespace svx::agents
