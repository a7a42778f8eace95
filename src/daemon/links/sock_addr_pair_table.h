// The candidate paths between this device and a peer: each pair joins one local interface address
// with one remote address and keeps the state of its connectivity check and nomination. The global
// UDP link owns one table and drives it from its timers; the table sends the binding requests
// through the link's inner UDP link. A plain record with free functions, used on the transport
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/links/link_delegate.h"
#include "platform/link_packet_buffer.h"

namespace svx {

class SVXUDPLink;

inline constexpr int kSVXSockAddrPairStateAdded = 1;
inline constexpr int kSVXSockAddrPairStateChecking = 2;
inline constexpr int kSVXSockAddrPairStateChecked = 3;
inline constexpr int kSVXSockAddrPairStateNominating = 4;
inline constexpr int kSVXSockAddrPairStateNominated = 5;

inline constexpr int kSVXSockAddrPairPartyIDMaxLength = 128;
// Fifteen peer addresses (all a blob holds) beside a few local ones fit; a peer or a stranger
// cannot grow the table past it.
inline constexpr int kSVXSockAddrPairTableMaxPairs = 64;

struct SVXSockAddrPair {
    int iState = 0;
    std::uint32_t iLocalIfIndex = 0;
    platform::SVXSockAddrStorage localAddress;
    platform::SVXSockAddrStorage remoteAddress;
    // Random until the pair's first request sets it, so that no response matches a pair that
    // sent nothing.
    std::uint8_t transactionID[12] = {};
    int iNominateCount = 0;
    // Not NUL-terminated.
    std::uint8_t partyID[kSVXSockAddrPairPartyIDMaxLength] = {};
    int iPartyIDLen = 0;
};

struct SVXSockAddrPairTable {
    int iNumPair = 0;
    int iMaxNumPair = 0;
    SVXSockAddrPair* pairs = nullptr;
};

bool SVXSockAddrPairTable_Init(SVXSockAddrPairTable* table, int capacity);
bool SVXSockAddrPairTable_Release(SVXSockAddrPairTable* table);
// True also when the same pair (equal local and remote addresses) exists: it is kept as it was.
// A party ID over 128 bytes, or a full table, adds no pair.
bool SVXSockAddrPairTable_AddPair(SVXSockAddrPairTable* table, std::uint32_t localIfIndex,
                                  const platform::SVXSockAddrStorage* localAddress,
                                  const platform::SVXSockAddrStorage* remoteAddress, int state,
                                  const std::uint8_t* partyID, int partyIDLen);
bool SVXSockAddrPairTable_RemoveAllPair(SVXSockAddrPairTable* table);
bool SVXSockAddrPairTable_RemovePair(SVXSockAddrPairTable* table,
                                     const platform::SVXSockAddrStorage* localAddress,
                                     const platform::SVXSockAddrStorage* remoteAddress);
// The pair whose requests carry this transaction ID, or none.
SVXSockAddrPair* SVXSockAddrPairTable_FindPairWithTransactionID(SVXSockAddrPairTable* table,
                                                                const std::uint8_t* transactionID);
// Whether some pair's remote address is this one.
bool SVXSockAddrPairTable_HasRemoteAddress(const SVXSockAddrPairTable* table,
                                           const platform::SVXSockAddrStorage& remoteAddress);
// Sets the state of the first pair whose requests carry this transaction ID.
bool SVXSockAddrPairTable_UpdatePairState(SVXSockAddrPairTable* table, const std::uint8_t* transactionID,
                                          int state);
// A check request for every pair in state 1 or 2. A request carries the message-integrity
// attribute keyed by `integrityKey` when one is given (the key the peer published).
void SVXSockAddrPairTable_SendBindingRequests(SVXSockAddrPairTable* table, SVXUDPLink* link,
                                              const SVXOptionalString& hzquuid, std::uint16_t sendTime,
                                              std::span<const std::uint8_t> integrityKey = {});
bool SVXSockAddrPair_SendBindingRequest(SVXSockAddrPair* pair, SVXUDPLink* link,
                                        const SVXOptionalString& hzquuid, const std::uint8_t* partyID,
                                        int partyIDLen, std::uint16_t sendTime,
                                        std::span<const std::uint8_t> integrityKey = {});
// True when no pair is below state 3 (also for an empty or missing table).
bool SVXSockAddrPairTable_AreAllPairsChecked(const SVXSockAddrPairTable* table);
// Whether a pair this side nominated was accepted; a pair that a peer's request named does not count.
bool SVXSockAddrPairTable_HasNominatedPair(const SVXSockAddrPairTable* table);
// The first nominated pair whose party ID equals the given one in length and bytes. Copies up to
// the requested lengths of its addresses (128 at most) and its interface index when asked.
bool SVXSockAddrPairTable_FindNominatedPair(const SVXSockAddrPairTable* table, const std::uint8_t* partyID,
                                            int partyIDLen, std::uint32_t* localIfIndex, void* localAddress,
                                            std::size_t localAddressLength, void* remoteAddress,
                                            std::size_t remoteAddressLength);
// Repeats the nomination in progress, or nominates the first checked pair.
void SVXSockAddrPairTable_SendNominateRequest(SVXSockAddrPairTable* table, SVXUDPLink* link,
                                              const SVXOptionalString& hzquuid, const std::uint8_t* partyID,
                                              int partyIDLen, std::uint16_t sendTime,
                                              std::span<const std::uint8_t> integrityKey = {});

}  // namespace svx
