// The global UDP link reads the peer's connection blob as it was handed over by another channel:
// any bytes may arrive. Nothing may crash or read past the blob, and an accepted blob yields as
// many addresses as its count says, each an IPv4 record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "daemon/links/udp_global_link.h"

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const svx::platform::Value::Data blob(data, data + size);
    std::optional<svx::platform::Error> error;
    const auto addresses = svx::SVXUDPGlobalLink::addressesOfConnectionData(blob, error);
    if (!addresses) {
        check(error && (error->code() == 8003 || error->code() == 8004));
        return 0;
    }
    check(!error && size >= 2 && addresses->size() == static_cast<std::size_t>(data[1] >> 4));
    check(size >= 2 + 6 * addresses->size());
    for (const auto& address : *addresses)
        check(address.family() == svx::platform::kSVXAddressFamilyIPv4 && address.bytes[0] == 16);
    return 0;
}
