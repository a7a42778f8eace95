#include "daemon/links/sock_addr_pair_table.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "daemon/links/sock_addr_functions.h"
#include "daemon/links/stun_message.h"
#include "daemon/links/udp_link.h"
#include "platform/log.h"
#include "platform/value.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SAPTbl";

struct PairText {
    char local[128];
    char remote[128];
    explicit PairText(const SVXSockAddrPair& pair) {
        SVXSockAddrToString(local, pair.localAddress);
        SVXSockAddrToString(remote, pair.remoteAddress);
    }
};

SVXSockAddrPair* findPair(SVXSockAddrPairTable* table, const platform::SVXSockAddrStorage& local,
                          const platform::SVXSockAddrStorage& remote) {
    for (int i = 0; i < table->iNumPair; ++i) {
        SVXSockAddrPair& pair = table->pairs[i];
        if (SVXSockAddrIsEqual(pair.localAddress, local) && SVXSockAddrIsEqual(pair.remoteAddress, remote))
            return &pair;
    }
    return nullptr;
}

}  // namespace

bool SVXSockAddrPairTable_Init(SVXSockAddrPairTable* table, int capacity) {
    if (!table || capacity <= 0)
        return false;
    table->pairs = new (std::nothrow) SVXSockAddrPair[static_cast<std::size_t>(capacity)];
    if (!table->pairs) {
        SVX_LOG_DEFAULT(kLogCategory, "SVXSockAddrPairTable_Init failed with memory allocation");
        return false;
    }
    table->iNumPair = 0;
    table->iMaxNumPair = capacity;
    return true;
}

bool SVXSockAddrPairTable_Release(SVXSockAddrPairTable* table) {
    if (!table)
        return false;
    SVX_LOG_DEFAULT(kLogCategory, "SVXSockAddrPairTable_Release");
    delete[] table->pairs;
    table->pairs = nullptr;
    table->iNumPair = 0;
    table->iMaxNumPair = 0;
    return true;
}

bool SVXSockAddrPairTable_AddPair(SVXSockAddrPairTable* table, std::uint32_t localIfIndex,
                                  const platform::SVXSockAddrStorage* localAddress,
                                  const platform::SVXSockAddrStorage* remoteAddress, int state,
                                  const std::uint8_t* partyID, int partyIDLen) {
    if (!table || !localAddress || !remoteAddress)
        return false;
    if (const SVXSockAddrPair* existing = findPair(table, *localAddress, *remoteAddress)) {
        const PairText text(*existing);
        SVX_LOG_DEFAULT(kLogCategory, "[%s-%s] already exists.", text.local, text.remote);
        return true;
    }
    if (!partyID || partyIDLen < 0)
        partyIDLen = 0;
    if (partyIDLen > kSVXSockAddrPairPartyIDMaxLength) {
        SVX_LOG_DEFAULT(kLogCategory, "refused pair with a party ID of %d bytes", partyIDLen);
        return false;
    }
    if (table->iNumPair >= kSVXSockAddrPairTableMaxPairs) {
        char local[128], remote[128];
        SVX_LOG_DEFAULT(kLogCategory, "refused pair [%s-%s], the table holds its limit of %d pairs",
                        SVXSockAddrToString(local, *localAddress),
                        SVXSockAddrToString(remote, *remoteAddress), kSVXSockAddrPairTableMaxPairs);
        return false;
    }
    if (table->iNumPair >= table->iMaxNumPair) {
        const int capacity = std::min(kSVXSockAddrPairTableMaxPairs, std::max(1, table->iMaxNumPair * 2));
        auto* grown = new (std::nothrow) SVXSockAddrPair[static_cast<std::size_t>(capacity)];
        if (!grown) {
            SVX_LOG_DEFAULT(kLogCategory, "failed with realloc");
            return false;
        }
        std::copy(table->pairs, table->pairs + table->iNumPair, grown);
        delete[] table->pairs;
        table->pairs = grown;
        SVX_LOG_DEFAULT(kLogCategory, "increase capacity %d->%d", table->iMaxNumPair, capacity);
        table->iMaxNumPair = capacity;
    }
    SVXSockAddrPair& pair = table->pairs[table->iNumPair];
    pair = SVXSockAddrPair{};
    pair.iState = state;
    pair.iLocalIfIndex = localIfIndex;
    pair.localAddress = *localAddress;
    pair.remoteAddress = *remoteAddress;
    const SVXStunTransactionID unsent = SVXStunMessage::randomTransactionID();
    std::copy(unsent.begin(), unsent.end(), pair.transactionID);
    if (partyIDLen)
        std::memcpy(pair.partyID, partyID, static_cast<std::size_t>(partyIDLen));
    pair.iPartyIDLen = partyIDLen;
    ++table->iNumPair;
    const PairText text(pair);
    SVX_LOG_DEFAULT(kLogCategory, "added pair [%s-%s], state (%d), total %d pair(s).", text.local,
                    text.remote, state, table->iNumPair);
    return true;
}

bool SVXSockAddrPairTable_RemoveAllPair(SVXSockAddrPairTable* table) {
    if (!table)
        return false;
    SVX_LOG_DEFAULT(kLogCategory, "SVXSockAddrPairTable_RemoveAllPair");
    table->iNumPair = 0;
    return true;
}

bool SVXSockAddrPairTable_RemovePair(SVXSockAddrPairTable* table,
                                     const platform::SVXSockAddrStorage* localAddress,
                                     const platform::SVXSockAddrStorage* remoteAddress) {
    if (!table || !localAddress || !remoteAddress)
        return false;
    SVXSockAddrPair* pair = findPair(table, *localAddress, *remoteAddress);
    if (!pair) {
        char local[128], remote[128];
        SVX_LOG_DEFAULT(kLogCategory, "SVXSockAddrPairTable_RemovePair - found no match for [%s-%s]",
                        SVXSockAddrToString(local, *localAddress),
                        SVXSockAddrToString(remote, *remoteAddress));
        return false;
    }
    const PairText text(*pair);
    std::copy(pair + 1, table->pairs + table->iNumPair, pair);
    --table->iNumPair;
    SVX_LOG_DEFAULT(kLogCategory, "SVXSockAddrPairTable_RemovePair - removed [%s-%s], remaining %d pairs.",
                    text.local, text.remote, table->iNumPair);
    return true;
}

SVXSockAddrPair* SVXSockAddrPairTable_FindPairWithTransactionID(SVXSockAddrPairTable* table,
                                                                const std::uint8_t* transactionID) {
    if (!table || !transactionID)
        return nullptr;
    for (int i = 0; i < table->iNumPair; ++i)
        if (std::memcmp(table->pairs[i].transactionID, transactionID, sizeof table->pairs[i].transactionID) ==
            0)
            return &table->pairs[i];
    return nullptr;
}

bool SVXSockAddrPairTable_HasRemoteAddress(const SVXSockAddrPairTable* table,
                                           const platform::SVXSockAddrStorage& remoteAddress) {
    return table &&
           std::any_of(table->pairs, table->pairs + table->iNumPair, [&](const SVXSockAddrPair& pair) {
               return SVXSockAddrIsEqual(pair.remoteAddress, remoteAddress);
           });
}

bool SVXSockAddrPairTable_UpdatePairState(SVXSockAddrPairTable* table, const std::uint8_t* transactionID,
                                          int state) {
    if (!table || !transactionID)
        return false;
    if (SVXSockAddrPair* pair = SVXSockAddrPairTable_FindPairWithTransactionID(table, transactionID)) {
        const PairText text(*pair);
        SVX_LOG_DEFAULT(kLogCategory,
                        "SVXSockAddrPairTable_UpdatePairState - update state for [%s-%s] (%d->%d)",
                        text.local, text.remote, pair->iState, state);
        pair->iState = state;
        return true;
    }
    SVX_LOG_DEFAULT(kLogCategory,
                    "SVXSockAddrPairTable_UpdatePairState - found no match for transactionID %@",
                    platform::Value(platform::Value::Data(transactionID, transactionID + 12)));
    return false;
}

void SVXSockAddrPairTable_SendBindingRequests(SVXSockAddrPairTable* table, SVXUDPLink* link,
                                              const SVXOptionalString& hzquuid, std::uint16_t sendTime,
                                              std::span<const std::uint8_t> integrityKey) {
    if (!table || !link || !hzquuid)
        return;
    for (int i = 0; i < table->iNumPair; ++i) {
        SVXSockAddrPair& pair = table->pairs[i];
        if (pair.iState == kSVXSockAddrPairStateAdded || pair.iState == kSVXSockAddrPairStateChecking)
            SVXSockAddrPair_SendBindingRequest(&pair, link, hzquuid, nullptr, 0, sendTime, integrityKey);
    }
}

bool SVXSockAddrPair_SendBindingRequest(SVXSockAddrPair* pair, SVXUDPLink* link,
                                        const SVXOptionalString& hzquuid, const std::uint8_t* partyID,
                                        int partyIDLen, std::uint16_t sendTime,
                                        std::span<const std::uint8_t> integrityKey) {
    if (!pair)
        return false;
    platform::SVXLinkPacketBuffer* packet = platform::SVXLinkPacketBufferCreateWithStart(0);
    packet->localInterfaceIndex = pair->iLocalIfIndex;
    packet->localAddress = pair->localAddress;
    packet->remoteAddress = pair->remoteAddress;
    SVXStunMessage message(0x0001);
    bool written = false;
    switch (pair->iState) {
        case kSVXSockAddrPairStateAdded:
            pair->iState = kSVXSockAddrPairStateChecking;
            written = message.bindingRequestToBuffer(packet->data, packet->capacity, &packet->length, nullptr,
                                                     0, nullptr, 0, sendTime);
            std::copy(message.transactionID().begin(), message.transactionID().end(), pair->transactionID);
            break;
        case kSVXSockAddrPairStateChecking:
            written = message.bindingRequestToBuffer(packet->data, packet->capacity, &packet->length,
                                                     pair->transactionID, 0, nullptr, 0, sendTime);
            break;
        case kSVXSockAddrPairStateChecked:
        case kSVXSockAddrPairStateNominating:
            if (partyID && partyIDLen > 0) {
                pair->iState = kSVXSockAddrPairStateNominating;
                written = message.bindingRequestToBuffer(packet->data, packet->capacity, &packet->length,
                                                         pair->transactionID, pair->iNominateCount, partyID,
                                                         partyIDLen, sendTime);
            } else {
                SVX_LOG_DEFAULT(kLogCategory, "skip regular binding request");
            }
            break;
        case kSVXSockAddrPairStateNominated:
            SVX_LOG_DEFAULT(kLogCategory, "skip nominate binding request");
            break;
        default:
            break;
    }
    if (written && !integrityKey.empty())
        written =
            SVXStunAppendMessageIntegrity(packet->data, packet->capacity, &packet->length, integrityKey);
    if (!written || !link) {
        platform::SVXLinkPacketBufferRelease(packet);
        return true;
    }
    const PairText text(*pair);
    SVX_LOG_DEFAULT(kLogCategory, "send binding request for [%s(%u)-%s], %@", text.local, pair->iLocalIfIndex,
                    text.remote,
                    platform::Value(platform::Value::Data(packet->data, packet->data + packet->length)));
    const SVXLinkSendResult result = link->sendPacketBuffer(packet, std::nullopt, hzquuid);
    if (result != kSVXLinkSendResultSuccess)
        SVX_LOG_DEFAULT(kLogCategory, "failed to send binding request with error (%s)",
                        SVXLinkSendResultLabel(result));
    return true;
}

bool SVXSockAddrPairTable_AreAllPairsChecked(const SVXSockAddrPairTable* table) {
    if (!table)
        return true;
    return std::none_of(table->pairs, table->pairs + table->iNumPair, [](const SVXSockAddrPair& pair) {
        return pair.iState < kSVXSockAddrPairStateChecked;
    });
}

bool SVXSockAddrPairTable_HasNominatedPair(const SVXSockAddrPairTable* table) {
    if (!table)
        return false;
    // Only this side's nominations count them up.
    return std::any_of(table->pairs, table->pairs + table->iNumPair, [](const SVXSockAddrPair& pair) {
        return pair.iState == kSVXSockAddrPairStateNominated && pair.iNominateCount > 0;
    });
}

bool SVXSockAddrPairTable_FindNominatedPair(const SVXSockAddrPairTable* table, const std::uint8_t* partyID,
                                            int partyIDLen, std::uint32_t* localIfIndex, void* localAddress,
                                            std::size_t localAddressLength, void* remoteAddress,
                                            std::size_t remoteAddressLength) {
    if (!table || partyIDLen < 0 || (partyIDLen > 0 && !partyID))
        return false;
    for (int i = 0; i < table->iNumPair; ++i) {
        const SVXSockAddrPair& pair = table->pairs[i];
        // The whole party ID must match: a prefix names another peer.
        if (pair.iState != kSVXSockAddrPairStateNominated || pair.iPartyIDLen != partyIDLen ||
            (partyIDLen && std::memcmp(pair.partyID, partyID, static_cast<std::size_t>(partyIDLen)) != 0))
            continue;
        if (localIfIndex)
            *localIfIndex = pair.iLocalIfIndex;
        if (localAddress)
            std::memcpy(localAddress, pair.localAddress.bytes,
                        std::min(localAddressLength, sizeof pair.localAddress.bytes));
        if (remoteAddress)
            std::memcpy(remoteAddress, pair.remoteAddress.bytes,
                        std::min(remoteAddressLength, sizeof pair.remoteAddress.bytes));
        return true;
    }
    return false;
}

void SVXSockAddrPairTable_SendNominateRequest(SVXSockAddrPairTable* table, SVXUDPLink* link,
                                              const SVXOptionalString& hzquuid, const std::uint8_t* partyID,
                                              int partyIDLen, std::uint16_t sendTime,
                                              std::span<const std::uint8_t> integrityKey) {
    if (!table || !link || !hzquuid)
        return;
    for (int i = 0; i < table->iNumPair; ++i) {
        SVXSockAddrPair& pair = table->pairs[i];
        if (pair.iState != kSVXSockAddrPairStateNominating &&
            !(pair.iState == kSVXSockAddrPairStateNominated && pair.iNominateCount > 0))
            continue;
        const PairText text(pair);
        if (pair.iState == kSVXSockAddrPairStateNominated) {
            SVX_LOG_DEFAULT(kLogCategory, "Nominate connection [%s(%u)-%s] is done, skip.", text.local,
                            pair.iLocalIfIndex, text.remote);
            return;
        }
        SVX_LOG_DEFAULT(kLogCategory, "Nominate connection [%s(%u)-%s].", text.local, pair.iLocalIfIndex,
                        text.remote);
        SVXSockAddrPair_SendBindingRequest(&pair, link, hzquuid, partyID, partyIDLen, sendTime, integrityKey);
        return;
    }
    for (int i = 0; i < table->iNumPair; ++i) {
        SVXSockAddrPair& pair = table->pairs[i];
        if (pair.iState != kSVXSockAddrPairStateChecked)
            continue;
        ++pair.iNominateCount;
        const PairText text(pair);
        SVX_LOG_DEFAULT(kLogCategory, "Nominate new connection [%s(%u)-%s].", text.local, pair.iLocalIfIndex,
                        text.remote);
        SVXSockAddrPair_SendBindingRequest(&pair, link, hzquuid, partyID, partyIDLen, sendTime, integrityKey);
        return;
    }
}

}  // namespace svx
