// An invitation push comes from the network whole. The bytes as a binary property list are handed
// to the invitation push handler as they are and with "c" set to each of its eight commands, so
// every decoder reads them. Nothing may crash or throw; a push whose command is not in the table
// reaches no listener, and one whose number keys are all absent or 32-bit integers reaches it once,
// with values that the listener copies whole.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "daemon/sessions/invitation_push_handler.h"
#include "daemon/sessions/recording_invitation_push_listener.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/push_handler.h"

namespace {

using namespace svx;
using platform::Value;

struct World {
    World() {
        platform::Log::setMinimumLevel(platform::LogLevel::Fault);
        handler.addListener(&listener);
    }
    platform::PushHandler push;
    testing_support::RecordingInvitationPushListener listener;
    SVXInvitationPushHandler handler{{"com.orvale.qev"}, &push};
};

[[noreturn]] void failure(const char* what) {
    std::fprintf(stderr, "invitation_push_fuzz: %s\n", what);
    std::abort();
}

// Whether every number key a decoder may read is absent or an integer of 32 bits.
bool numbersReadable(const Value::Dict& payload, std::int64_t command) {
    for (const char* key : {"N", "t", "o", "O", "V", "y"}) {
        if (command == 7 && std::string(key) == "y")
            continue;  // passed on as it came
        const auto it = payload.find(key);
        if (it == payload.end())
            continue;
        const auto integer = it->second.asInt();
        if (!integer || *integer < std::numeric_limits<std::int32_t>::min() ||
            *integer > std::numeric_limits<std::int32_t>::max())
            return false;
    }
    return true;
}

void deliver(World& world, const Value::Dict& payload) {
    world.listener.calls.clear();
    world.handler.handlerDidReceiveMessage(Value(payload), "com.orvale.qev");
    const auto command = payload.find("c") == payload.end() ? std::nullopt : payload.at("c").asInt();
    const bool known = command && *command >= 1 && *command <= 8;
    if (world.listener.calls.size() > 1)
        failure("a push told the listener twice");
    if (known && numbersReadable(payload, *command) && world.listener.calls.size() != 1)
        failure("a push with readable numbers did not reach the listener");
    if (command && !known && world.listener.calls.size() != 0)
        failure("a command outside the table reached the listener");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World* world = new World();
    world->handler.handlerDidReceiveMessage(Value(Value::Data(data, data + size)), "com.orvale.qev");
    const auto decoded = platform::plist::decode({data, size});
    if (!decoded)
        return 0;
    world->handler.handlerDidReceiveMessage(*decoded, "com.orvale.qev");
    const Value::Dict* payload = decoded->asDict();
    if (!payload)
        return 0;
    deliver(*world, *payload);
    for (std::int64_t command = 1; command <= 8; ++command) {
        Value::Dict forced = *payload;
        forced["c"] = Value(command);
        deliver(*world, forced);
    }
    return 0;
}
