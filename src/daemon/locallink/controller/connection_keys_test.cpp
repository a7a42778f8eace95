// The value types that key the local link's records: connection IDs, address pairs, statistics.
#include <gtest/gtest.h>

#include <unordered_map>

#include "daemon/locallink/controller/generic_connection_id.h"
#include "daemon/locallink/controller/service_statistics.h"
#include "daemon/locallink/controller/sock_addr_wrapper_pair.h"

namespace svx {
namespace {

using platform::SVXSockAddrWrapper;

SVXSockAddrWrapper address(const char* text, std::uint16_t port) {
    return *SVXSockAddrWrapper::wrapperWithAddressString(text, port);
}

TEST(GenericConnectionIDTest, EqualityIsByTheThreeTexts) {
    const auto id = SVXGenericConnectionID::idWithAccount("acct", "com.orvale.svc", "stream");
    struct Case {
        SVXGenericConnectionID other;
        bool equal;
    };
    for (const Case& c : {Case{SVXGenericConnectionID("acct", "com.orvale.svc", "stream"), true},
                          Case{SVXGenericConnectionID("acct", "com.orvale.svc", "Stream"), false},
                          Case{SVXGenericConnectionID("acct", "com.orvale.svd", "stream"), false},
                          Case{SVXGenericConnectionID("", "com.orvale.svc", "stream"), false},
                          // the texts are not run together: "ab"+"c" is not "a"+"bc"
                          Case{SVXGenericConnectionID("acctc", "om.orvale.svc", "stream"), false}}) {
        EXPECT_EQ(id == c.other, c.equal) << c.other.description();
        if (c.equal) {
            EXPECT_EQ(id.hash(), c.other.hash());
        }
    }
}

TEST(GenericConnectionIDTest, KeysAMapAndCopiesAreTheSameObject) {
    std::unordered_map<SVXGenericConnectionID, int> byID;
    byID[SVXGenericConnectionID("a", "s", "n")] = 1;
    byID[SVXGenericConnectionID("a", "s", "N")] = 2;
    EXPECT_EQ(byID.at(SVXGenericConnectionID("a", "s", "n")), 1);
    EXPECT_EQ(byID.size(), 2u);

    const SVXGenericConnectionID id("a", "s", "n");
    const SVXGenericConnectionID copy = id;
    EXPECT_EQ(copy.description(), id.description());
    EXPECT_NE(SVXGenericConnectionID("a", "s", "n").description(), id.description());  // another object
    EXPECT_EQ(id.description().rfind("SVXGenericConnectionID[a,s,n] @0x", 0), 0u) << id.description();
    EXPECT_TRUE(id.description().ends_with(" (" + std::to_string(id.hash()) + ")")) << id.description();
}

TEST(SockAddrWrapperPairTest, EqualityHashAndDescriptions) {
    const auto pair = SVXSockAddrWrapperPair::wrapperPairWithLocalAddress(address("fe80::1", 1024),
                                                                          address("fe80::2", 49152));
    EXPECT_EQ(pair.shortDescription(), "1024:::49152");
    EXPECT_EQ(SVXSockAddrWrapperPair::shortDescriptionForLocalAddress(address("fe80::1", 1024),
                                                                      address("fe80::2", 49152)),
              "1024:::49152");
    EXPECT_EQ(pair.description(), "local[[fe80::1]:1024] remote[[fe80::2]:49152]");

    const SVXSockAddrWrapperPair same(address("fe80::1", 1024), address("fe80::2", 49152));
    EXPECT_EQ(pair, same);
    EXPECT_EQ(pair.hash(), same.hash());
    EXPECT_FALSE(pair == SVXSockAddrWrapperPair(address("fe80::2", 49152), address("fe80::1", 1024)));
    EXPECT_FALSE(pair == SVXSockAddrWrapperPair(address("fe80::1", 1025), address("fe80::2", 49152)));

    const auto moved = SVXSockAddrWrapper::wrapperWithWrapper(pair.localAddress(), 2000);
    EXPECT_EQ(moved.port(), 2000);
    EXPECT_EQ(moved.addressString(), "fe80::1");
    EXPECT_EQ(SVXSockAddrWrapper::wrapperWithWrapper(moved, 1024), pair.localAddress());
}

TEST(ServiceStatisticsTest, StartsAtZeroAndShowsItsCounters) {
    SVXServiceStatistics statistics;
    EXPECT_EQ(statistics.description(), "pS: 0 pR: 0 bS: 0 bR: 0");
    statistics.setPacketsSent(1);
    statistics.setPacketsReceived(2);
    statistics.setBytesSent(3);
    statistics.setBytesReceived(18446744073709551615ull);
    EXPECT_EQ(statistics.description(), "pS: 1 pR: 2 bS: 3 bR: 18446744073709551615");
}

}  // namespace
}  // namespace svx
