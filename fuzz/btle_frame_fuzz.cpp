// A Bluetooth LE link reads each item the proximity service hands it as it came off the air: any
// bytes may arrive. Nothing may crash or read past the item; what reaches the owner is the item
// itself, or, for a first byte with bit 7 set, the item without the two checksum bytes behind that
// byte. Whatever a link sends, a link receives unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/links/btle_link.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
const std::string kPeer = "11111111-2222-3333-4444-555555555555";

void check(bool condition) {
    if (!condition)
        std::abort();
}

class Air : public svx::SVXHxqPacketSendingProtocol {
  public:
    svx::SVXLinkSendResult sendData(const std::uint8_t* bytes, std::size_t length,
                                    const svx::platform::UUID&) override {
        items.emplace_back(bytes, bytes + length);
        return svx::kSVXLinkSendResultSuccess;
    }
    std::vector<Bytes> items;
};

class Owner : public svx::SVXLinkDelegate {
  public:
    void linkDidConnectForDeviceUniqueID(svx::SVXLinkEventSource&, const svx::SVXOptionalString&,
                                         const std::string&) override {}
    void linkDidDisconnectForDeviceUniqueID(svx::SVXLinkEventSource&, const svx::SVXOptionalString&,
                                            const std::string&) override {}
    bool linkDidReceivePacket(svx::SVXLinkEventSource&, svx::platform::SVXLinkPacketBuffer& packet,
                              const svx::SVXOptionalString&, const std::string&) override {
        check(packet.length > 0);
        packets.emplace_back(packet.data, packet.data + packet.length);
        return true;
    }
    std::vector<Bytes> packets;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes item(data, data + size);
    auto air = std::make_shared<Air>();
    auto owner = std::make_shared<Owner>();
    auto link = svx::SVXBTLELink::initWithHxqLinkManager(air, kPeer);
    link->setDelegate(owner);
    link->start();

    link->didReceiveData(item);
    check(owner->packets.size() <= 1);
    if (!owner->packets.empty()) {
        const Bytes& packet = owner->packets[0];
        if (item[0] & 0x80) {
            check(size >= 3 && packet.size() == size - 2 && packet[0] == item[0]);
            check(Bytes(item.begin() + 3, item.end()) == Bytes(packet.begin() + 1, packet.end()));
        } else {
            check(packet == item);
        }
    }

    // The same bytes as a packet: on the air and back they stay what they were.
    if (size == 0 || size > svx::kSVXBTLELinkMaxItem - 2)
        return 0;
    auto* buffer = svx::platform::SVXLinkPacketBufferCreateWithStart(16);
    std::copy(item.begin(), item.end(), buffer->data);
    buffer->length = static_cast<std::int32_t>(size);
    check(link->sendPacketBuffer(buffer, std::nullopt, std::nullopt) == svx::kSVXLinkSendResultSuccess);
    check(air->items.size() == 1);
    owner->packets.clear();
    link->didReceiveData(air->items[0]);
    check(owner->packets.size() == 1 && owner->packets[0] == item);
    return 0;
}
