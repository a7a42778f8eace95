#include "daemon/links/sock_addr_pair_table.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/links/stun_message.h"
#include "daemon/links/udp_link.h"
#include "platform/log.h"
#include "platform/loopback_udp_peer.h"
#include "platform/sock_addr_wrapper.h"

namespace svx {
namespace {

using Bytes = std::vector<std::uint8_t>;

platform::SVXSockAddrStorage loopback(std::uint16_t port) {
    return platform::SVXSockAddrWrapper::wrapperWithAddressString("127.0.0.1", port)->record();
}

// The far end: reads what the table sends.
class Peer : public platform::LoopbackUDPPeer {
  public:
    // The next request, waited for (bounded); false when none came.
    bool receive(SVXStunMessage& message) {
        const auto bytes = LoopbackUDPPeer::receive();
        return !bytes.empty() && message.read(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    }
};

class PairTableTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(SVXSockAddrPairTable_Init(&table, 16));
        link->newSocketWithIPVersion(0, false);
    }
    void TearDown() override {
        SVXSockAddrPairTable_Release(&table);
        link->invalidate();
    }
    // Pair i joins the loopback address (port i + 1) with the peer.
    void addPairs(int count, int state = kSVXSockAddrPairStateAdded) {
        for (int i = 0; i < count; ++i) {
            const auto local = loopback(static_cast<std::uint16_t>(i + 1));
            const auto remote = loopback(peer.port());
            ASSERT_TRUE(SVXSockAddrPairTable_AddPair(&table, lo, &local, &remote, state, nullptr, 0));
        }
    }

    SVXSockAddrPairTable table;
    std::shared_ptr<SVXUDPLink> link = std::make_shared<SVXUDPLink>(std::nullopt, "peer");
    const std::uint32_t lo = if_nametoindex("lo");
    const SVXOptionalString hzquuid = std::string("peer");
    Peer peer;
    const std::string party = "party-watch";
    const std::uint8_t* partyBytes() const { return reinterpret_cast<const std::uint8_t*>(party.data()); }
    int partyLength() const { return static_cast<int>(party.size()); }
};

TEST_F(PairTableTest, KeepsPairsInOrderAndGrowsByDoubling) {
    EXPECT_TRUE(SVXSockAddrPairTable_AreAllPairsChecked(&table));
    addPairs(17);
    EXPECT_EQ(table.iNumPair, 17);
    EXPECT_EQ(table.iMaxNumPair, 32);
    for (int i = 0; i < 17; ++i)
        EXPECT_EQ(table.pairs[i].localAddress.bytes[3], i + 1);

    // The same pair again keeps the old entry and its state, and still reports true.
    table.pairs[0].iState = kSVXSockAddrPairStateChecked;
    const auto local = loopback(1);
    const auto remote = loopback(peer.port());
    platform::CapturedLog log;
    EXPECT_TRUE(SVXSockAddrPairTable_AddPair(&table, 7, &local, &remote, kSVXSockAddrPairStateNominated,
                                             partyBytes(), partyLength()));
    EXPECT_TRUE(log.contains("already exists."));
    EXPECT_EQ(table.iNumPair, 17);
    EXPECT_EQ(table.pairs[0].iState, kSVXSockAddrPairStateChecked);
    EXPECT_EQ(table.pairs[0].iLocalIfIndex, lo);
    EXPECT_EQ(table.pairs[0].iPartyIDLen, 0);

    EXPECT_TRUE(SVXSockAddrPairTable_RemovePair(&table, &local, &remote));
    EXPECT_FALSE(SVXSockAddrPairTable_RemovePair(&table, &local, &remote));
    EXPECT_EQ(table.pairs[0].localAddress.bytes[3], 2);
    EXPECT_FALSE(SVXSockAddrPairTable_AddPair(&table, lo, nullptr, &remote, 1, nullptr, 0));
    EXPECT_TRUE(SVXSockAddrPairTable_RemoveAllPair(&table));
    EXPECT_EQ(table.iNumPair, 0);
}

TEST_F(PairTableTest, HoldsNoMorePairsThanItsLimit) {
    addPairs(kSVXSockAddrPairTableMaxPairs);
    EXPECT_EQ(table.iNumPair, kSVXSockAddrPairTableMaxPairs);
    const auto local = loopback(static_cast<std::uint16_t>(kSVXSockAddrPairTableMaxPairs + 1));
    const auto remote = loopback(peer.port());
    platform::CapturedLog log;
    EXPECT_FALSE(
        SVXSockAddrPairTable_AddPair(&table, lo, &local, &remote, kSVXSockAddrPairStateAdded, nullptr, 0));
    EXPECT_TRUE(log.contains("the table holds its limit"));
    EXPECT_EQ(table.iNumPair, kSVXSockAddrPairTableMaxPairs);
    EXPECT_LE(table.iMaxNumPair, kSVXSockAddrPairTableMaxPairs);
}

TEST_F(PairTableTest, ChecksAndRetransmissionsCarryThePairsTransactionID) {
    addPairs(2);
    SVXSockAddrPairTable_SendBindingRequests(&table, link.get(), hzquuid, 0x1234);
    SVXStunMessage first(0), second(0);
    ASSERT_TRUE(peer.receive(first));
    ASSERT_TRUE(peer.receive(second));
    EXPECT_EQ(first.type(), 0x0001);
    EXPECT_EQ(std::memcmp(first.transactionID().data(), table.pairs[0].transactionID, 12), 0);
    EXPECT_EQ(table.pairs[0].iState, kSVXSockAddrPairStateChecking);
    SVXStunAttribute stamp;
    ASSERT_TRUE(first.getAttribute(kSVXStunAttributeTimeStamp, &stamp));
    EXPECT_EQ(stamp.binaryData.data[0], 0x12);
    EXPECT_FALSE(first.hasAttribute(kSVXStunAttributeUserName));

    // The retransmission repeats the ID; a response to it checks that pair only.
    SVXSockAddrPairTable_SendBindingRequests(&table, link.get(), hzquuid, 0);
    SVXStunMessage again(0);
    ASSERT_TRUE(peer.receive(again));
    EXPECT_TRUE(again.isMatchingResponse(&first));
    EXPECT_TRUE(SVXSockAddrPairTable_UpdatePairState(&table, first.transactionID().data(),
                                                     kSVXSockAddrPairStateChecked));
    EXPECT_FALSE(SVXSockAddrPairTable_AreAllPairsChecked(&table));
    const std::uint8_t zero[12] = {};
    EXPECT_FALSE(SVXSockAddrPairTable_UpdatePairState(&table, zero, kSVXSockAddrPairStateChecked));

    // A checked pair sends nothing without a party ID.
    platform::CapturedLog log;
    SVXSockAddrPair_SendBindingRequest(&table.pairs[0], link.get(), hzquuid, nullptr, 0, 0);
    EXPECT_TRUE(log.contains("skip regular binding request"));
    SVXStunMessage any(0);
    ASSERT_TRUE(peer.receive(any));  // the second pair's retransmission
    EXPECT_TRUE(peer.hasNothingWaiting());
}

TEST_F(PairTableTest, NominatesTheFirstCheckedPairInTableOrder) {
    addPairs(3, kSVXSockAddrPairStateChecking);
    // The third pair answered first; the second later.
    table.pairs[2].iState = kSVXSockAddrPairStateChecked;
    table.pairs[1].iState = kSVXSockAddrPairStateChecked;
    SVXSockAddrPairTable_SendNominateRequest(&table, link.get(), hzquuid, partyBytes(), partyLength(), 0);
    SVXStunMessage nominate(0);
    ASSERT_TRUE(peer.receive(nominate));
    EXPECT_EQ(table.pairs[1].iState, kSVXSockAddrPairStateNominating);
    EXPECT_EQ(table.pairs[1].iNominateCount, 1);
    SVXStunAttribute a;
    ASSERT_TRUE(nominate.getAttribute(kSVXStunAttributeNominateCount, &a));
    EXPECT_EQ(a.u32, 1u);
    ASSERT_TRUE(nominate.getAttribute(kSVXStunAttributeUserName, &a));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.binaryData.data), a.binaryData.len), party);

    // The next pass repeats the same nomination; once nominated, nothing more is sent.
    SVXSockAddrPairTable_SendNominateRequest(&table, link.get(), hzquuid, partyBytes(), partyLength(), 0);
    SVXStunMessage repeated(0);
    ASSERT_TRUE(peer.receive(repeated));
    EXPECT_TRUE(repeated.isMatchingResponse(&nominate));
    EXPECT_EQ(table.pairs[1].iNominateCount, 1);
    table.pairs[1].iState = kSVXSockAddrPairStateNominated;
    EXPECT_TRUE(SVXSockAddrPairTable_HasNominatedPair(&table));
    SVXSockAddrPairTable_SendNominateRequest(&table, link.get(), hzquuid, partyBytes(), partyLength(), 0);
    EXPECT_TRUE(peer.hasNothingWaiting());
}

TEST_F(PairTableTest, FindsANominatedPairOnlyByItsWholePartyID) {
    const std::string longest(128, 'p'), tooLong(129, 'p');
    auto bytes = [](const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); };
    struct Case {
        const char* name;
        int state;
        std::string stored;
        bool added;
        std::string asked;
        bool found;
    };
    const Case cases[] = {
        {"nominated, same ID", kSVXSockAddrPairStateNominated, party, true, party, true},
        {"1-byte prefix", kSVXSockAddrPairStateNominated, party, true, "p", false},
        {"longer ID", kSVXSockAddrPairStateNominated, party, true, party + "x", false},
        {"no ID asked", kSVXSockAddrPairStateNominated, party, true, "", false},
        {"128 bytes", kSVXSockAddrPairStateNominated, longest, true, longest, true},
        {"129 bytes adds no pair", kSVXSockAddrPairStateNominated, tooLong, false, tooLong, false},
        {"checked, same ID", kSVXSockAddrPairStateChecked, party, true, party, false},
        {"nominating, same ID", kSVXSockAddrPairStateNominating, party, true, party, false},
        {"added, same ID", kSVXSockAddrPairStateAdded, party, true, party, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SVXSockAddrPairTable_RemoveAllPair(&table);
        const auto local = loopback(1);
        const auto remote = loopback(peer.port());
        EXPECT_EQ(SVXSockAddrPairTable_AddPair(&table, lo, &local, &remote, c.state, bytes(c.stored),
                                               static_cast<int>(c.stored.size())),
                  c.added);
        std::uint32_t index = 0;
        platform::SVXSockAddrStorage foundLocal, foundRemote;
        EXPECT_EQ(SVXSockAddrPairTable_FindNominatedPair(
                      &table, bytes(c.asked), static_cast<int>(c.asked.size()), &index, &foundLocal,
                      sizeof foundLocal, &foundRemote, sizeof foundRemote),
                  c.found);
        if (c.found) {
            EXPECT_EQ(index, lo);
            EXPECT_EQ(std::memcmp(foundRemote.bytes, remote.bytes, sizeof remote.bytes), 0);
        }
    }
}

}  // namespace
}  // namespace svx
