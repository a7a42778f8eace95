// The relay link's socket takes datagrams from the discovery server and the relay server, which
// may send anything: discovery replies, STUN replies, ChannelData and plain data. The bytes are
// handed to the link as its carrier would, from either server. Nothing may crash or read out of
// bounds, and what reaches the link's owner lies inside the received buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "daemon/links/sock_addr_functions.h"
#include "daemon/links/udp_relay_link.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/preferences.h"
#include "platform/scoped_test_root.h"

namespace {

using namespace svx;
using platform::Value;

void check(bool condition) {
    if (!condition)
        std::abort();
}

// Reads every byte it is given, so that a packet reaching past its buffer is caught.
class Owner : public SVXLinkDelegate {
  public:
    void linkDidConnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                         const std::string&) override {}
    void linkDidDisconnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                            const std::string&) override {}
    bool linkDidReceivePacket(SVXLinkEventSource&, platform::SVXLinkPacketBuffer& packet,
                              const SVXOptionalString&, const std::string&) override {
        check(packet.length >= 0 && static_cast<std::uint32_t>(packet.length) <= packet.capacity);
        check(packet.data >= packet.storage() &&
              packet.data + packet.length <= packet.storage() + packet.storageSize);
        for (std::int32_t i = 0; i < packet.length; ++i)
            sum += packet.data[i];
        return true;
    }
    unsigned sum = 0;
};

struct World {
    World() {
        platform::Log::setMinimumLevel(platform::LogLevel::Fault);
        (void)platform::Preferences::shared().setValue(kSVXRelayDiscoveryServerAddressKey, Value("127.0.0.2"),
                                                       "com.orvale.svx");
        link = SVXUDPRelayLink::create(std::nullopt, "peer", nullptr);
        link->setDelegate(owner);
        const std::uint32_t callID = 0x12345;
        link->createInviteDataWithParticipantID("participant", &callID, {});
        const Value::Dict parameters{{"LvqRelayParameter_ConnectionID", Value(Value::Data(8, 1))},
                                     {"LvqRelayParameter_SelfRelayIP", Value(Value::Data{127, 0, 0, 3})},
                                     {"LvqRelayParameter_SelfRelayPort", Value(std::uint64_t{3478})}};
        link->processRelayRequestResponseWithDictionary(&parameters, {});
        SVXSockAddrInMake(0x7F000002, kSVXRelayDiscoveryServerDefaultPort, &discovery, nullptr);
        SVXSockAddrInMake(0x7F000003, 3478, &relay, nullptr);
    }
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    std::shared_ptr<Owner> owner = std::make_shared<Owner>();
    std::shared_ptr<SVXUDPRelayLink> link;
    platform::SVXSockAddrStorage discovery, relay;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static World world;
    if (size < 1)
        return 0;
    // The first byte picks the sender; the rest is the datagram, in a buffer just its size.
    const std::size_t length = std::min<std::size_t>(size - 1, platform::kSVXLinkPacketBufferDefaultRoom);
    platform::SVXLinkPacketBuffer* packet = platform::SVXLinkPacketBufferCreateWithStart(
        0, static_cast<std::uint32_t>(std::max<std::size_t>(length, 1)));
    std::memcpy(packet->data, data + 1, length);
    packet->length = static_cast<std::int32_t>(length);
    packet->remoteAddress = data[0] & 1 ? world.discovery : world.relay;
    world.link->linkDidReceivePacket(*world.link, *packet, std::nullopt, "peer");
    world.dispatcher.runUntilIdle();
    platform::SVXLinkPacketBufferRelease(packet);
    return 0;
}
