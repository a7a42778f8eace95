// Decodes hostile bytes as the map snapshot service does a client's request: the call against the
// service's protocol, then the options the service reads (size and scale), which must come out
// finite, not negative and bounded whatever was sent.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "platform/plist.h"
#include "platform/qlm_invocation.h"
#include "services/mapsnapshot/map_snapshot_options.h"
#include "services/mapsnapshot/snapshot_service_protocol.h"

namespace {

namespace platform = svx::platform;
namespace mapsnapshot = svx::mapsnapshot;

bool sane(double v) {
    return std::isfinite(v) && v >= 0 && v <= 1e6;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = platform::plist::decode(std::span<const std::uint8_t>(data, size));
    if (!decoded || !decoded->asDict())
        return 0;
    const platform::qlm::Message message(*decoded->asDict());
    auto invocation = platform::qlm::decodeInvocation(message, mapsnapshot::NqkSnapshotServiceProtocol());
    const platform::Value::Dict* options = invocation ? invocation->argument(0).asDict() : decoded->asDict();
    if (!options)
        return 0;
    const auto parsed = mapsnapshot::NqkMapSnapshotOptions::fromDictionary(*options);
    if (!sane(parsed.size.width) || !sane(parsed.size.height) || !sane(parsed.scale)) {
        std::fprintf(stderr, "snapshot_request_fuzz: options out of bounds\n");
        std::abort();
    }
    return 0;
}
