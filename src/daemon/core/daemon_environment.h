// Where the daemon object finds the core objects and platform facilities it asks for. Each
// accessor returns the one instance of its class: the program's create the shared instance on
// first use (the start-up relies on asking in order to bring them up in order), a test's return
// objects the test built.
#pragma once

#include <functional>
#include <tuple>

#include "platform/aggregate_fields.h"

namespace svx {

namespace platform {
class DeviceSupport;
class PushHandler;
class SystemMonitor;
}  // namespace platform

class SVXDServiceController;
class SVXDaemonCapabilities;
class SVXDaemonGrantInterface;
class SVXDaemonGrantQueryInterface;
class SVXDaemonPriorityQueueController;
class SVXQldLogging;
class SVXTrafficMonitor;
class SVXVennicInterface;

struct SVXDaemonEnvironment {
    std::function<SVXDServiceController&()> serviceController;
    std::function<SVXDaemonCapabilities&()> daemonCapabilities;
    std::function<SVXDaemonPriorityQueueController&()> priorityQueueController;
    std::function<SVXVennicInterface&()> vennicInterface;
    std::function<SVXQldLogging&()> qldLogging;
    std::function<SVXTrafficMonitor&()> trafficMonitor;
    std::function<SVXDaemonGrantInterface&()> daemonGrantInterface;
    std::function<SVXDaemonGrantQueryInterface&()> daemonGrantQueryInterface;
    std::function<platform::SystemMonitor&()> systemMonitor;
    std::function<platform::DeviceSupport&()> deviceSupport;
    // The push handler the daemon registers with; an environment that names none gets the
    // process's shared one.
    std::function<platform::PushHandler&()> pushHandler = {};
    // Ends the process with a status (returns only in tests).
    std::function<void(int status)> exitProcess;

    // The shared instances, and platform::exitProcess.
    static SVXDaemonEnvironment shared();

    // Every member, by name (counted by the static_assert below).
    template <class Visitor>
    static void forEachHook(const SVXDaemonEnvironment& environment, Visitor&& visit);
};

inline constexpr auto kSVXDaemonEnvironmentHooks = std::tuple{
    SVX_NAMED_FIELD(SVXDaemonEnvironment, serviceController),
    SVX_NAMED_FIELD(SVXDaemonEnvironment, daemonCapabilities),
    SVX_NAMED_FIELD(SVXDaemonEnvironment, priorityQueueController),
    SVX_NAMED_FIELD(SVXDaemonEnvironment, vennicInterface),
    SVX_NAMED_FIELD(SVXDaemonEnvironment, qldLogging),
    SVX_NAMED_FIELD(SVXDaemonEnvironment, trafficMonitor),
    SVX_NAMED_FIELD(SVXDaemonEnvironment, daemonGrantInterface),
    SVX_NAMED_FIELD(SVXDaemonEnvironment, daemonGrantQueryInterface),
    SVX_NAMED_FIELD(SVXDaemonEnvironment, systemMonitor),
    SVX_NAMED_FIELD(SVXDaemonEnvironment, deviceSupport),
    SVX_NAMED_FIELD(SVXDaemonEnvironment, pushHandler),
    SVX_NAMED_FIELD(SVXDaemonEnvironment, exitProcess),
};
static_assert(platform::aggregateFieldCount<SVXDaemonEnvironment> ==
                  std::tuple_size_v<decltype(kSVXDaemonEnvironmentHooks)>,
              "every member of SVXDaemonEnvironment belongs in kSVXDaemonEnvironmentHooks");

template <class Visitor>
void SVXDaemonEnvironment::forEachHook(const SVXDaemonEnvironment& environment, Visitor&& visit) {
    platform::visitNamedFields(environment, kSVXDaemonEnvironmentHooks, visit);
}

}  // namespace svx
