// Decodes hostile bytes as a peer's session connection data; whatever decodes must archive again
// and read back the same entries.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "daemon/sessions/session_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using svx::SVXSessionConnection;
    const auto decoded = SVXSessionConnection::unarchiveConnectionData(std::span(data, size));
    if (!decoded)
        return 0;
    const auto archive = SVXSessionConnection::archiveConnectionData(*decoded);
    if (!archive)
        return 0;  // neither blob: nothing is archived
    const auto again = SVXSessionConnection::unarchiveConnectionData(*archive);
    if (!again || again->connectionData != decoded->connectionData || again->skeData != decoded->skeData ||
        again->cn != decoded->cn) {
        std::fprintf(stderr, "session_connection_data_fuzz: the archive did not read back the same\n");
        std::abort();
    }
    return 0;
}
