// The local ports of a device's connections: drawn from its port map, given back when they go.
#include <gtest/gtest.h>

#include "daemon/locallink/controller/device_connection_info.h"
#include "daemon/locallink/controller/port_map.h"
#include "daemon/locallink/controller/utun_controller.h"
#include "platform/manual_dispatcher.h"
#include "platform/random_source.h"

namespace svx {
namespace {

using platform::SVXSockAddrWrapper;

class ConnectionPortsTest : public ::testing::Test {
  protected:
    ~ConnectionPortsTest() override { platform::RandomSource::setScriptForTesting({}); }

    // A connection of the device as the client-socket path makes it: a drawn local port, remote
    // port 1025; or as the peer's channels are made: local port 1025.
    std::shared_ptr<SVXGenericConnection> connection(const char* name,
                                                     std::optional<std::uint16_t> localPort) {
        std::uint16_t port = 1025;
        if (!localPort)
            EXPECT_EQ(SVXPortMap_RandomPort(device.portMap(), &port), 0);
        else
            port = *localPort;
        auto made = SVXGenericConnection::initWithConnectionID({"acct", "svc", name}, 17);
        made->setAddressPair(SVXSockAddrWrapperPair(
            SVXSockAddrWrapper::wrapperWithWrapper(
                *SVXSockAddrWrapper::wrapperWithAddressString("fe80::1", 0), port),
            SVXSockAddrWrapper::wrapperWithWrapper(
                *SVXSockAddrWrapper::wrapperWithAddressString("fe80::2", 0), localPort ? 4000 : 1025)));
        made->setUint32Key(std::uint32_t{port} << 16 | made->addressPair()->remoteAddress().port());
        device.connectionsByID()[*made->connectionID()] = made;
        return made;
    }
    std::uint16_t localPort(const SVXGenericConnection& c) { return c.addressPair()->localAddress().port(); }

    platform::ManualDispatcher dispatcher;
    SVXDeviceConnectionInfo device;
    SVXUTunController controller{platform::Queue::createSerial("transport")};
};

TEST_F(ConnectionPortsTest, TwoConnectionsGetTwoPortsAndARemovedOnesPortIsFreeAgain) {
    platform::RandomSource::setScriptForTesting({77, 77, 77});  // the same draw each time
    auto first = connection("one", std::nullopt);
    auto second = connection("two", std::nullopt);
    EXPECT_NE(localPort(*first), localPort(*second));
    EXPECT_TRUE(SVXPortMap_IsPortUsed(device.portMap(), localPort(*first)));

    controller.removeConnection(first, device, 5103, "closeSocketWithOptions called");
    EXPECT_FALSE(SVXPortMap_IsPortUsed(device.portMap(), localPort(*first)));
    EXPECT_TRUE(SVXPortMap_IsPortUsed(device.portMap(), localPort(*second)));
    auto third = connection("three", std::nullopt);
    EXPECT_EQ(localPort(*third), localPort(*first));
}

TEST_F(ConnectionPortsTest, ThePeersChannelsLeavePort1025Taken) {
    auto peerMade = connection("peer", 1025);
    controller.removeConnection(peerMade, device, 5051, "remote close");
    EXPECT_TRUE(SVXPortMap_IsPortUsed(device.portMap(), 1024));
    EXPECT_TRUE(SVXPortMap_IsPortUsed(device.portMap(), 1025));
}

}  // namespace
}  // namespace svx
