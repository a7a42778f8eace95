// Requests of the container manager's clients: the bytes as a property list, its dictionary as
// the request of its "Command" (or of every command, for a request without one), run through the
// handlers by a caller without rights and by one with every right, in a root of its own.

#include <cstddef>
#include <cstdint>
#include <span>

#include "containers/client/command_protocol.h"
#include "containers/command_service.h"
#include "containers/test_environment.h"
#include "platform/plist.h"

namespace {

using svx::platform::Value;
namespace containers = svx::containers;

void handle(containers::KqmTestEnvironment& test, const Value::Dict& body, std::uint64_t command,
            bool rights) {
    svx::platform::qlm::Message message(body);
    svx::platform::qlm::Message reply;
    containers::KqmRequest request{message, reply, nullptr};
    containers::KqmClientConnection client = test.client("com.example.fuzz", rights ? 0 : 501, rights);
    std::uint64_t result = 1;
    containers::gKqmCommandTable[command].handler(request, client, &result);
    test.dispatcher.runUntilIdle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static auto* test = new containers::KqmTestEnvironment;  // one root for the run
    auto decoded = svx::platform::plist::decode(std::span<const std::uint8_t>(data, size));
    if (!decoded || !decoded->asDict()) {
        return 0;
    }
    const Value::Dict& body = *decoded->asDict();
    auto command = body.find(containers::KqmContainerManagerQLMMessage::Command);
    for (std::uint64_t i = 0; i < containers::gKqmCommandTable.size(); ++i) {
        if (command != body.end() && command->second.asUInt() != i) {
            continue;
        }
        handle(*test, body, i, false);
        handle(*test, body, i, true);
    }
    return 0;
}
