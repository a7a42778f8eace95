// Decodes hostile bytes as the prepared form of the service definitions, as the daemon reads it at
// start; whatever decodes must encode again and decode back to the same set.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/service_definitions.h"

using svx::platform::Value;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto decoded = svx::platform::decodePreparedServiceDefinitions({data, size});
    if (!decoded)
        return 0;
    if (decoded->files.size() != decoded->definitions.size()) {
        std::fprintf(stderr, "prepared_service_definitions_fuzz: files and definitions differ in number\n");
        std::abort();
    }
    const auto encoded = svx::platform::encodePreparedServiceDefinitions(*decoded);
    if (!encoded) {
        std::fprintf(stderr, "prepared_service_definitions_fuzz: a decoded set does not encode\n");
        std::abort();
    }
    const auto again = svx::platform::decodePreparedServiceDefinitions(*encoded);
    if (!again || again->files != decoded->files ||
        again->definitions.size() != decoded->definitions.size()) {
        std::fprintf(stderr, "prepared_service_definitions_fuzz: the round trip changed the set\n");
        std::abort();
    }
    return 0;
}
