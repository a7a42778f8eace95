// Dremmick: makes the network interfaces present (or, persistent, each one as it appears) configured
// network services. Started for a launch event (-x), it waits for that event and ends when it comes.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/event_stream.h"
#include "platform/fd_watcher.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/network_interface_registry.h"
#include "platform/queue.h"
#include "platform/system_configuration_preferences.h"
#include "tools/netif/dremmick.h"

namespace {
using namespace svx;

// With -x the process ends only through the launch event's handler.
int endWith(netif::Dremmick& tool, int status) {
    if (!tool.registersLaunchEvents())
        return status;
    platform::runMainLoop();
    return status;
}
}  // namespace

int main(int argc, char** argv) {
    platform::Log::setSubsystem("com.orvale.dremmick");
    netif::Dremmick tool(netif::Dremmick::Output::standard());
    const bool parsed = tool.parseArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (tool.registersLaunchEvents()) {
        platform::EventStream::setHandler(
            platform::kFxqMatchingEventStream, platform::Queue::main(),
            [&tool](const platform::Value::Dict& event) {
                const std::string* name = event.contains(platform::kLaunchEventNameKey)
                                              ? event.at(platform::kLaunchEventNameKey).asString()
                                              : nullptr;
                const auto id = event.contains(platform::kFxqMatchLaunchServiceIDKey)
                                    ? event.at(platform::kFxqMatchLaunchServiceIDKey).asInt()
                                    : std::nullopt;
                tool.log(platform::format("Kicked on behalf of %s: event=%s id=%lld\n",
                                          platform::kFxqMatchingEventStream, name ? *name : std::string(),
                                          static_cast<long long>(id.value_or(0))));
                std::exit(0);
            });
    }
    if (!parsed)
        return endWith(tool, -1);
    if (!tool.interfaces())
        tool.log("Looking for all interfaces\n");
    if (!tool.controllers())
        tool.log("Looking for all controllers\n");

    const std::string sessionName = platform::format("dremmick-%d", static_cast<int>(::getpid()));
    auto preferences = platform::SystemConfigurationPreferences::createForNetworkConfiguration(sessionName);
    tool.log("Looking for network interfaces...\n");

    auto registry = platform::NetworkInterfaceRegistry::create(tool.persist());
    if (!registry) {
        if (tool.persist()) {
            platform::Log::write(platform::LogLevel::Error, "Dremmick",
                                 registry.error().localizedDescription());
            return endWith(tool, -1);
        }
        tool.log("Can't create a service matching dictionary\n");
        return endWith(tool, 0);
    }
    tool.foundInterfaces(*preferences, (*registry)->next());

    if (tool.persist()) {
        auto watcher = platform::FdWatcher::create(
            platform::Queue::main(), (*registry)->fd(), platform::FdWatcher::Event::Readable, [&] {
                (*registry)->drainNotifications();
                tool.foundInterfaces(*preferences, (*registry)->next());
            });
        for (;;)
            platform::runMainLoop();
    }
    return endWith(tool, 0);
}
