#include "daemon/links/interface_address.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ipv4(std::uint8_t last, std::uint16_t port = 0) {
    return {16, 2, std::uint8_t(port >> 8), std::uint8_t(port), 192, 168, 1, last, 0, 0, 0, 0, 0, 0, 0, 0};
}
const Bytes kNetmask8 = {8, 2, 0, 0, 255, 255, 255, 0};
Bytes ipv6(std::uint32_t scope) {
    Bytes r(28, 0);
    r[0] = 28;
    r[1] = 30;
    r[2] = 0x12;
    r[3] = 0x34;
    r[8] = 0xfe;
    r[9] = 0x80;
    r[23] = 0x01;
    std::memcpy(r.data() + 24, &scope, 4);
    return r;
}
const Bytes kBSSID = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}
// The body after the prefix: flags, records, name and BSSID as given.
Bytes body(const Bytes& address, const Bytes& netmask, const Bytes& destination, const Bytes& name,
           const Bytes& bssid) {
    return cat({{0x00}, address, netmask, destination, name, bssid});
}
const Bytes kName = {4, 'e', 'n', '0', 0};
const Bytes kBSSIDField = cat({{6}, kBSSID});

std::optional<SVXInterfaceAddress> read(const Bytes& bytes, const std::optional<std::string>& local = {}) {
    return SVXInterfaceAddress::interfaceAddressWithTransmittedBytes(bytes.data(), std::int32_t(bytes.size()),
                                                                     local);
}
Bytes write(const SVXInterfaceAddress& address, std::uint8_t prefix) {
    Bytes out(kSVXInterfaceAddressMaxTransmittableLength, 0xEE);
    out.resize(std::size_t(address.getTransmittableBytes(out.data(), prefix)));
    return out;
}

class InterfaceAddressTest : public ::testing::Test {
  protected:
    platform::ScopedTestRoot m_root;
};

// The 54-byte IPv4 form: read from a peer's bytes, written back byte for byte with any prefix.
TEST_F(InterfaceAddressTest, TheIPv4FormReadsAndWritesBackByteForByte) {
    const Bytes wire = body(ipv4(20, 0x1234), kNetmask8, ipv4(255), kName, kBSSIDField);
    ASSERT_EQ(wire.size() + 1, 54u);
    auto address = read(wire);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->address().description(), "192.168.1.20:4660");
    EXPECT_EQ(address->netmask().length(), 8);
    EXPECT_EQ(address->destination().addressString(), "192.168.1.255");
    EXPECT_EQ(address->name(), "en0");
    EXPECT_EQ(address->bssid(), kBSSID);
    EXPECT_FALSE(address->isZwql());
    EXPECT_FALSE(address->isExpensive());
    EXPECT_EQ(address->IPVersion(), 0);
    for (std::uint8_t prefix : {64, 66, 69, 70})
        EXPECT_EQ(write(*address, prefix), cat({{prefix}, wire}));
    // Both flag bits survive the trip; other bits of a received flags byte are dropped.
    Bytes flagged = wire;
    flagged[0] = 0xFF;
    auto marked = read(flagged);
    ASSERT_TRUE(marked);
    EXPECT_TRUE(marked->isZwql());
    EXPECT_TRUE(marked->isExpensive());
    EXPECT_EQ(write(*marked, 64)[1], 0x03);
}

// What a peer may send that is still read, and what it is read as.
TEST_F(InterfaceAddressTest, LenientFormsReadAsTheirAnnouncedBytesSay) {
    const Bytes a = ipv4(20), m = kNetmask8, d = ipv4(255);
    struct Case {
        const char* name;
        Bytes wire;
        std::string expectedName;
        Bytes expectedBSSID;
    } cases[] = {
        {"no BSSID", body(a, m, d, kName, {0}), "en0", {}},
        {"bytes after the BSSID", cat({body(a, m, d, kName, kBSSIDField), {1, 2, 3}}), "en0", kBSSID},
        {"name without terminator", body(a, m, d, {3, 'e', 'n', '0'}, {0}), "en0", {}},
        {"name stops at its first 0", body(a, m, d, {6, 'e', 'n', 0, 'x', 'y', 0}, {0}), "en", {}},
        {"no name", body(a, m, d, {0, 0x77}, {0}), "", {}},
        {"full netmask", body(a, ipv4(0), d, kName, {0}), "en0", {}},
    };
    for (const auto& c : cases) {
        auto address = read(c.wire);
        ASSERT_TRUE(address) << c.name;
        EXPECT_EQ(address->name(), c.expectedName) << c.name;
        EXPECT_EQ(address->bssid(), c.expectedBSSID) << c.name;
    }
}

// Every refusal: lengths that run past the end, records too short or too long, a missing field.
TEST_F(InterfaceAddressTest, MalformedBytesAreRefused) {
    const Bytes a = ipv4(20), m = kNetmask8, d = ipv4(255);
    Bytes shortIPv6 = ipv6(0);
    shortIPv6.resize(16);
    shortIPv6[0] = 16;
    Bytes longRecord(200, 0);
    longRecord[0] = 200;
    longRecord[1] = 2;
    const Bytes full = body(a, m, d, kName, kBSSIDField);
    struct Case {
        const char* name;
        Bytes wire;
    } cases[] = {
        {"empty", {}},
        {"flags only", {0}},
        {"address runs past the end", {0, 16, 2, 0, 0}},
        {"ends after the address", Bytes(full.begin(), full.begin() + 17)},
        {"ends inside the name", Bytes(full.begin(), full.begin() + 43)},
        {"ends before the BSSID length", Bytes(full.begin(), full.begin() + 46)},
        {"BSSID runs past the end", Bytes(full.begin(), full.end() - 1)},
        {"no name and nothing after it", body(a, m, d, {0, 0}, {})},
        {"no address", body({0}, m, d, kName, {0})},
        {"no netmask", body(a, {0}, d, kName, {0})},
        {"no destination", body(a, m, {0}, kName, {0})},
        {"IPv4 address too short", body(Bytes(a.begin(), a.begin() + 8), m, d, kName, {0})},
        {"IPv4 destination too short", body(a, m, {6, 2, 0, 0, 1, 2}, kName, {0})},
        {"IPv6 address without its scope", body(shortIPv6, m, d, kName, {0})},
        {"record over 128 bytes", body(longRecord, m, d, kName, {0})},
        {"address of another family",
         body({16, 7, 0, 0, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0}, m, d, kName, {0})},
        {"netmask of one byte", body(a, {1}, d, kName, {0})},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(read(c.wire)) << c.name;
    EXPECT_FALSE(SVXInterfaceAddress::interfaceAddressWithTransmittedBytes(nullptr, 10, std::nullopt));
}

// A local interface name gives a received IPv6 address that interface's scope; without one the
// peer's value stands. The received bytes are not touched either way.
TEST_F(InterfaceAddressTest, AnIPv6AddressTakesTheLocalInterfacesScope) {
    Bytes netmask6 = ipv6(0);
    const Bytes wire = body(ipv6(77), netmask6, ipv6(0), kName, {0});
    const Bytes before = wire;
    auto scoped = read(wire, std::string("lo"));
    auto kept = read(wire);
    ASSERT_TRUE(scoped);
    ASSERT_TRUE(kept);
    EXPECT_EQ(wire, before);
    EXPECT_EQ(scoped->IPVersion(), 1);
    std::uint32_t scope = 0;
    std::memcpy(&scope, scoped->address().record().bytes + 24, 4);
    EXPECT_EQ(scope, if_nametoindex("lo"));
    std::memcpy(&scope, kept->address().record().bytes + 24, 4);
    EXPECT_EQ(scope, 77u);
    EXPECT_EQ(write(*kept, 66), cat({{66}, wire}));
}

// An entry of the interface list: the given BSSID (even an empty one) is taken as is; an unnamed
// entry has no BSSID; a missing record refuses the entry.
TEST_F(InterfaceAddressTest, EntriesNeedAllThreeRecordsAndTakeTheGivenBSSID) {
    platform::NetworkInterfaceAddress entry;
    entry.name = "lo";
    entry.address = platform::SVXSockAddrWrapper::wrapperWithAddressString("127.0.0.1", 5);
    entry.netmask = platform::SVXSockAddrWrapper::wrapperWithAddressString("255.0.0.0", 0);
    entry.destination = platform::SVXSockAddrWrapper::wrapperWithAddressString("127.255.255.255", 0);
    auto withEmpty = SVXInterfaceAddress::initWithInterfaceAddress(entry, 0x02, platform::Value::Data{});
    ASSERT_TRUE(withEmpty);
    EXPECT_TRUE(withEmpty->bssid().empty());
    EXPECT_TRUE(withEmpty->isExpensive());
    EXPECT_EQ(withEmpty->index(), if_nametoindex("lo"));
    auto unnamed = entry;
    unnamed.name.clear();
    auto anonymous = SVXInterfaceAddress::initWithInterfaceAddress(unnamed, 0x01, kBSSID);
    ASSERT_TRUE(anonymous);
    EXPECT_TRUE(anonymous->bssid().empty());
    EXPECT_EQ(anonymous->index(), 0u);
    EXPECT_TRUE(anonymous->isZwql());
    EXPECT_EQ(write(*anonymous, 64).size(), 2u + 16 + 16 + 16 + 2 + 1);
    for (auto missing :
         {&platform::NetworkInterfaceAddress::address, &platform::NetworkInterfaceAddress::netmask,
          &platform::NetworkInterfaceAddress::destination}) {
        auto partial = entry;
        (partial.*missing).reset();
        EXPECT_FALSE(SVXInterfaceAddress::initWithInterfaceAddress(partial, 0, kBSSID));
    }
}

}  // namespace
}  // namespace svx
