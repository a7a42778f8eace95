// A peer's link-manager command carries an interface address: the bytes after the command byte are
// read with and without a local interface name. Nothing may crash or read out of bounds, and what
// is read writes a form that reads again and writes the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "daemon/links/interface_address.h"

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

void roundTrip(const std::uint8_t* data, std::size_t size, const std::optional<std::string>& local) {
    auto address = svx::SVXInterfaceAddress::interfaceAddressWithTransmittedBytes(
        data, static_cast<std::int32_t>(size), local);
    if (!address)
        return;
    static std::vector<std::uint8_t> first(svx::kSVXInterfaceAddressMaxTransmittableLength),
        second(svx::kSVXInterfaceAddressMaxTransmittableLength);
    const std::int32_t firstLength = address->getTransmittableBytes(first.data(), 64);
    check(firstLength > 0 && std::size_t(firstLength) <= first.size());
    auto again = svx::SVXInterfaceAddress::interfaceAddressWithTransmittedBytes(
        first.data() + 1, firstLength - 1, std::nullopt);
    check(again.has_value());
    const std::int32_t secondLength = again->getTransmittableBytes(second.data(), 64);
    check(firstLength == secondLength &&
          std::memcmp(first.data(), second.data(), static_cast<std::size_t>(firstLength)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        return 0;
    // A copy of exactly the input's size, so a read past its end is caught.
    std::vector<std::uint8_t> bytes(data, data + size);
    roundTrip(bytes.data(), bytes.size(), std::nullopt);
    roundTrip(bytes.data(), bytes.size(), std::string("lo"));
    return 0;
}
