// A client of the daemon of the root it inherits, for the two-daemon session test: a process of its
// own (the daemon keeps one listener per process), listening on one service's sessions.
//
//   session_listener_client <listener ID> <service>
//
// Once its grant is set up it writes "listening" to stderr, then one line per callback it hears:
// "callback <selector>", and "object <object-type>" for each descriptor handed to it. It runs
// until it is signalled.
#include <cstdio>
#include <mutex>
#include <string>

#include "daemon/core/entitlements.h"
#include "granted_client.h"
#include "platform/log.h"
#include "platform/qlm_invocation.h"

int main(int argc, char** argv) {
    using namespace svx;
    using platform::Value;
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <listener ID> <service>\n", argv[0]);
        return 2;
    }
    platform::Log::setMinimumLevel(platform::LogLevel::Error);
    const Value services(Value::Array{Value(std::string(argv[2]))});
    testing::GrantedClient granted;
    granted.services = *services.asArray();
    granted.listenerID = argv[1];
    if (!granted.requestGrant()) {
        std::fprintf(stderr, "no grant from the daemon\n");
        return 1;
    }
    std::size_t seen = 0;
    std::size_t reported = 0;
    granted.queue->sync([&] {
        {
            std::lock_guard lock(granted.mutex);
            seen = granted.eventCount;
        }
        reported = granted.client->callbacks().size();
        (void)granted.client->call(
            "setListenerServices:commands:capabilities:",
            {services, Value(Value::Array{}),
             Value(std::int64_t{kSVXListenerCapConsumesLaunchOnDemandSessionMessages})});
        (void)granted.client->call("registerForNotificationsOnServices:", {services});
    });
    std::fprintf(stderr, "listening\n");
    for (;;) {
        {
            std::unique_lock lock(granted.mutex);
            granted.changed.wait(lock, [&] { return granted.eventCount != seen; });
            seen = granted.eventCount;
        }
        granted.queue->sync([&] {
            for (; reported < granted.client->callbacks().size(); ++reported) {
                const auto& callback = granted.client->callbacks()[reported];
                if (callback.selector == platform::qlm::kObjectMessageSelector &&
                    callback.arguments.size() == 2) {
                    const std::string* type = callback.arguments[1]["object-type"].asString();
                    std::fprintf(stderr, "object %s\n", type ? type->c_str() : "(none)");
                } else {
                    std::fprintf(stderr, "callback %s\n", callback.selector.c_str());
                }
            }
        });
    }
}
