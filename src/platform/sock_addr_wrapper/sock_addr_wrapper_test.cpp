#include "platform/sock_addr_wrapper.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

namespace svx::platform {
namespace {

TEST(SVXSockAddrWrapperTest, KeepsTheRecordFormAndConvertsAtTheSocketCallsOnly) {
    struct Case {
        const char* text;
        std::uint8_t family;
        std::uint8_t length;
        const char* description;
        int linuxFamily;
    };
    const Case cases[] = {
        {"192.0.2.7", kSVXAddressFamilyIPv4, 16, "192.0.2.7:49888", AF_INET},
        {"2001:db8::1", kSVXAddressFamilyIPv6, 28, "[2001:db8::1]:49888", AF_INET6},
    };
    for (const auto& c : cases) {
        auto wrapper = SVXSockAddrWrapper::wrapperWithAddressString(c.text, 49888);
        ASSERT_TRUE(wrapper) << c.text;
        EXPECT_EQ(wrapper->record().bytes[0], c.length);
        EXPECT_EQ(wrapper->family(), c.family);
        // The port is big-endian in the record.
        EXPECT_EQ(wrapper->record().bytes[2], 49888 >> 8);
        EXPECT_EQ(wrapper->record().bytes[3], 49888 & 0xFF);
        EXPECT_EQ(wrapper->description(), c.description);

        sockaddr_storage native{};
        const socklen_t length = wrapper->toLinux(native);
        EXPECT_EQ(native.ss_family, c.linuxFamily);
        auto back = SVXSockAddrWrapper::fromLinux(reinterpret_cast<const sockaddr*>(&native), length);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, *wrapper);
        EXPECT_EQ(SVXSockAddrWrapper::wrapperWithRecord(wrapper->record()), wrapper);
    }
    EXPECT_FALSE(SVXSockAddrWrapper::wrapperWithAddressString("phone.local", 1));
    // A record of another family, or shorter than its family needs, is refused.
    SVXSockAddrStorage record;
    record.bytes[0] = 16;
    record.bytes[1] = 1;
    EXPECT_FALSE(SVXSockAddrWrapper::wrapperWithRecord(record));
    record.bytes[0] = 8;
    record.bytes[1] = kSVXAddressFamilyIPv4;
    EXPECT_FALSE(SVXSockAddrWrapper::wrapperWithRecord(record));
    sockaddr_storage empty{};
    EXPECT_EQ(SVXSockAddrWrapper().toLinux(empty), 0u);
}

}  // namespace
}  // namespace svx::platform
