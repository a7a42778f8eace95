// A client of the daemon of the root it inherits, for the attachment hand-over tests: a process of
// its own user, sending one message per file with the file attached.
//
//   attachment_send_client <login> <identifier>=<path>...
//
// It sends each file in turn (waiting for the last call on one before the next), writes
// "<identifier> <code>" to stderr for each last call it hears, and exits 0 once each send had its
// last call (1 when one did not come in time).
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "granted_client.h"
#include "platform/log.h"
#include "stored_send_support.h"

namespace {
constexpr const char* kUpdateSelector =
    "messageIdentifier:alternateCallbackID:forAccount:updatedWithResponseCode:error:lastCall:context:";
}  // namespace

int main(int argc, char** argv) {
    using namespace svx;
    using platform::Value;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <login> <identifier>=<path>...\n", argv[0]);
        return 2;
    }
    platform::Log::setMinimumLevel(platform::LogLevel::Error);
    testing::GrantedClient granted;
    if (!granted.requestGrant()) {
        std::fprintf(stderr, "no grant from the daemon\n");
        return 1;
    }
    const std::string login = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string argument = argv[i];
        const std::size_t equals = argument.find('=');
        if (equals == std::string::npos)
            return 2;
        const std::string identifier = argument.substr(0, equals);
        Value::Dict parameters = testing::sendParameters(identifier, login);
        parameters["message"] =
            Value(Value::Dict{{"SVXMessageResourceTransferURLKey", Value(argument.substr(equals + 1))}});
        granted.queue->sync(
            [&] { (void)granted.client->call("sendMessageWithSendParameters:", {Value(parameters)}); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::optional<std::int64_t> code;
        while (!code) {
            std::size_t seen = 0;
            {
                std::lock_guard lock(granted.mutex);
                seen = granted.eventCount;
            }
            granted.queue->sync([&] {
                for (const auto& callback : granted.client->callbacks())
                    if (callback.selector == kUpdateSelector && callback.arguments.size() > 5 &&
                        callback.arguments[0].asString() && *callback.arguments[0].asString() == identifier &&
                        callback.arguments[5].asBool().value_or(false))
                        code = callback.arguments[3].asInt();
            });
            if (code)
                break;
            std::unique_lock lock(granted.mutex);
            if (!granted.changed.wait_until(lock, deadline, [&] { return granted.eventCount != seen; })) {
                std::fprintf(stderr, "no last call for %s\n", identifier.c_str());
                return 1;
            }
        }
        std::fprintf(stderr, "%s %lld\n", identifier.c_str(), static_cast<long long>(*code));
    }
    granted.queue->sync([&] { granted.client.reset(); });
    return 0;
}
