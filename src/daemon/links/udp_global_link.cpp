#include "daemon/links/udp_global_link.h"

#include <algorithm>
#include <cstring>

#include "daemon/links/sock_addr_functions.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "GlobalLink";
constexpr double kPassInterval = 0.5;
constexpr double kPassTimeout = 5;
constexpr int kMaxBlobAddresses = 15;

platform::Error linkError(std::int64_t code, std::string text) {
    return platform::Error::withDescription(kSVXUDPGlobalLinkErrorDomain, code, std::move(text));
}

bool isPrivate(const platform::SVXSockAddrStorage& address) {
    const std::uint8_t* a = address.bytes + 4;
    return a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

// A candidate address is better than the current one when it leaves IPv6 for IPv4, or is a
// private IPv4 address where the current one is public.
bool isBetter(const platform::SVXSockAddrStorage& candidate, const platform::SVXSockAddrStorage& current) {
    if (candidate.family() != current.family())
        return current.family() == platform::kSVXAddressFamilyIPv6;
    return candidate.family() == platform::kSVXAddressFamilyIPv4 && !isPrivate(current) &&
           isPrivate(candidate);
}

std::string text(const platform::SVXSockAddrStorage& address) {
    char buffer[128];
    return SVXSockAddrToString(buffer, address);
}

// Seconds since 1900 in the high 32 bits, fixed once per process from the pair of clock
// readings taken closest together.
std::uint64_t ntpOffset() {
    static const std::uint64_t offset = [] {
        const double m0 = platform::Clock::monotonicNow();
        const double w1 = platform::Clock::now().unixTime();
        const double m1 = platform::Clock::monotonicNow();
        const double w2 = platform::Clock::now().unixTime();
        const double m2 = platform::Clock::monotonicNow();
        const bool later = m2 - m1 < m1 - m0;
        const double seconds = (later ? w2 : w1) + 2208988800.0 - (later ? m1 : m0);
        return static_cast<std::uint64_t>(seconds * 4294967296.0);
    }();
    return offset;
}

}  // namespace

std::uint16_t SVXUDPGlobalLink::timeStamp(double monotonicTime) {
    const std::uint64_t value = ntpOffset() + static_cast<std::uint64_t>(monotonicTime * 4294967296.0);
    return static_cast<std::uint16_t>(value >> 22);
}

std::shared_ptr<SVXUDPGlobalLink> SVXUDPGlobalLink::create(
    const SVXOptionalString& deviceUniqueID, const std::string& hzquuid,
    std::shared_ptr<platform::TransportThread> transportThread) {
    std::shared_ptr<SVXUDPGlobalLink> link(
        new SVXUDPGlobalLink(deviceUniqueID, hzquuid, std::move(transportThread)));
    link->m_udpLink->setDelegate(
        std::shared_ptr<SVXLinkDelegate>(link, static_cast<SVXLinkDelegate*>(link.get())));
    return link;
}

SVXUDPGlobalLink::SVXUDPGlobalLink(const SVXOptionalString& deviceUniqueID, const std::string& hzquuid,
                                   std::shared_ptr<platform::TransportThread> transportThread)
    : SVXLinkWithIdentity(deviceUniqueID, hzquuid),
      m_transport(std::move(transportThread)),
      m_udpLink(std::make_shared<SVXUDPLink>(deviceUniqueID, hzquuid, m_transport)),
      m_previousReportTime(platform::Clock::monotonicNow()) {
    SVXSockAddrPairTable_Init(&m_table, 16);
}

SVXUDPGlobalLink::~SVXUDPGlobalLink() {
    SVX_LOG_DEFAULT(kLogCategory, "Dealloc UDPGlobalLink %@", description());
    m_udpLink->invalidate();
    SVXSockAddrPairTable_Release(&m_table);
}

// ----- identity --------------------------------------------------------------------------------

std::uint32_t SVXUDPGlobalLink::headerOverhead() const {
    switch (m_sourceAddress.family()) {
        case platform::kSVXAddressFamilyIPv4:
            return 28;
        case platform::kSVXAddressFamilyIPv6:
            return 48;
        default:
            return kSVXLinkHeaderOverheadUnknown;
    }
}

void SVXUDPGlobalLink::invalidate() {
    SVX_LOG_DEFAULT(kLogCategory, "Invalidate UDPGlobalLink");
    m_udpLink->invalidate();
    m_isInvalidated = true;
}

// ----- connection data -------------------------------------------------------------------------

void SVXUDPGlobalLink::createConnectionData(const std::string& localPartyID,
                                            DataReadyHandler dataReadyHandler) {
    SVX_LOG_DEFAULT(kLogCategory, "createConnectionData - localPartyID=%@", localPartyID);
    if (m_state != kSVXLinkStateNotReady) {
        platform::Queue::main().async(
            [handler = std::move(dataReadyHandler),
             error = linkError(8002, platform::format("invalid link state %s", SVXLinkStateLabel(m_state)))] {
                if (handler)
                    handler(std::nullopt, error);
            });
        return;
    }
    m_localPartyID = localPartyID;
    m_dataReadyHandler = std::move(dataReadyHandler);
    const auto interfaces = m_udpLink->newSocketWithIPVersion(0, false);
    platform::Value::Data blob = {1, 0};
    int count = 0;
    for (const SVXInterfaceAddress& address : interfaces.value_or(std::vector<SVXInterfaceAddress>{})) {
        if (count == kMaxBlobAddresses) {
            SVX_LOG_DEFAULT(kLogCategory, "#IPv4 address (%d) reaches max allowed, skip remaining.",
                            kMaxBlobAddresses);
            break;
        }
        SVX_LOG_DEFAULT(kLogCategory, "add local adress %@", address.address().description());
        const std::uint8_t* record = address.address().record().bytes;
        blob.insert(blob.end(), record + 4, record + 8);
        blob.insert(blob.end(), record + 2, record + 4);
        ++count;
    }
    blob[1] = static_cast<std::uint8_t>(count << 4);
    if (platform::secureRandomBytes(m_localIntegrityKey.data(), m_localIntegrityKey.size())) {
        blob[1] |= kConnectionDataIntegrityKeyFlag;
        blob.insert(blob.end(), m_localIntegrityKey.begin(), m_localIntegrityKey.end());
    }
    std::optional<platform::Value::Data> data;
    std::optional<platform::Error> error;
    if (count > 0) {
        SVX_LOG_DEFAULT(kLogCategory, "createConnectionData - done (#ipv4: %d, length: %dB).", count,
                        static_cast<int>(blob.size()));
        data = std::move(blob);
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "failed to create connection data");
        error = linkError(8001, "failed to create connection data");
    }
    m_state = kSVXLinkStateConnecting;
    platform::Queue::main().async([handler = m_dataReadyHandler, data, error] {
        if (handler)
            handler(data, error);
    });
}

std::optional<std::vector<platform::SVXSockAddrStorage>> SVXUDPGlobalLink::addressesOfConnectionData(
    const platform::Value::Data& data, std::optional<platform::Error>& error) {
    if (data.size() < 2) {
        error = linkError(8003, platform::format("invalid remote connection data, %uB",
                                                 static_cast<unsigned>(data.size())));
        return std::nullopt;
    }
    if (data[0] > 1) {
        error = linkError(8004, platform::format("connection data has unsupported version %d", data[0]));
        return std::nullopt;
    }
    const std::size_t count = data[1] >> 4;
    // A count that claims more entries than the blob holds: nothing of it is trusted.
    if (data.size() < 2 + 6 * count) {
        error = linkError(8003, platform::format("invalid remote connection data, %uB",
                                                 static_cast<unsigned>(data.size())));
        return std::nullopt;
    }
    std::vector<platform::SVXSockAddrStorage> addresses;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = data.data() + 2 + 6 * i;
        platform::SVXSockAddrStorage record;
        SVXSockAddrInMake(std::uint32_t{entry[0]} << 24 | std::uint32_t{entry[1]} << 16 |
                              std::uint32_t{entry[2]} << 8 | entry[3],
                          static_cast<std::uint16_t>(entry[4] << 8 | entry[5]), &record, nullptr);
        addresses.push_back(record);
    }
    return addresses;
}

std::optional<SVXUDPGlobalLink::IntegrityKey> SVXUDPGlobalLink::integrityKeyOfConnectionData(
    const platform::Value::Data& data) {
    std::optional<platform::Error> error;
    // The bit without room for the key after the addresses is an older writer's stray bit.
    if (!addressesOfConnectionData(data, error) || !(data[1] & kConnectionDataIntegrityKeyFlag) ||
        data.size() < 2 + 6 * static_cast<std::size_t>(data[1] >> 4) + kIntegrityKeyLength)
        return std::nullopt;
    IntegrityKey key;
    const auto at = data.begin() + static_cast<std::ptrdiff_t>(2 + 6 * (data[1] >> 4));
    std::copy(at, at + static_cast<std::ptrdiff_t>(kIntegrityKeyLength), key.begin());
    return key;
}

void SVXUDPGlobalLink::processRemoteConnectionData(const std::optional<platform::Value::Data>& data,
                                                   CompletionHandler completionHandler) {
    SVX_LOG_DEFAULT(kLogCategory, "processRemoteConnectionData %@",
                    data ? platform::Value(*data) : platform::Value());
    m_completionHandler = std::move(completionHandler);
    std::optional<platform::Error> error;
    std::optional<std::vector<platform::SVXSockAddrStorage>> remotes;
    if (!data)
        error = linkError(8003, "invalid remote connection data");
    else if (m_state != kSVXLinkStateConnecting)
        error = linkError(8002, platform::format("invalid link state %s", SVXLinkStateLabel(m_state)));
    else
        remotes = addressesOfConnectionData(*data, error);
    if (error) {
        complete(error);
        return;
    }
    m_remoteIntegrityKey = integrityKeyOfConnectionData(*data);
    const auto locals =
        m_udpLink->copyCurrentNetworkInterfaces().value_or(std::vector<SVXInterfaceAddress>{});
    int entry = 0;
    for (const platform::SVXSockAddrStorage& remote : *remotes) {
        ++entry;
        char address[16];
        SVXIPv4AddressToString(address, std::uint32_t{remote.bytes[4]} << 24 |
                                            std::uint32_t{remote.bytes[5]} << 16 |
                                            std::uint32_t{remote.bytes[6]} << 8 | remote.bytes[7]);
        SVX_LOG_DEFAULT(kLogCategory, "connection data has IPv4 address (%d/%d) [%s:%u]", entry,
                        static_cast<int>(remotes->size()), address,
                        static_cast<unsigned>(remote.bytes[2] << 8 | remote.bytes[3]));
        if (auto wrapper = platform::SVXSockAddrWrapper::wrapperWithRecord(remote))
            m_remoteAddressArray.push_back(*wrapper);
        for (const SVXInterfaceAddress& local : locals) {
            const platform::SVXSockAddrStorage& localRecord = local.address().record();
            if (isPrivate(localRecord) == isPrivate(remote)) {
                SVX_LOG_DEFAULT(kLogCategory, "add address pair [%@-%@]", text(localRecord), text(remote));
                SVXSockAddrPairTable_AddPair(&m_table, local.index(), &localRecord, &remote,
                                             kSVXSockAddrPairStateAdded, nullptr, 0);
            } else {
                SVX_LOG_DEFAULT(kLogCategory, "skip address pair [%@-%@].", text(localRecord), text(remote));
            }
        }
    }
    if (m_table.iNumPair == 0) {
        complete(linkError(8005, "No addresss pair is on same network, cannot connect."));
        return;
    }
    sendConnectionCheckRequest();
}

void SVXUDPGlobalLink::complete(std::optional<platform::Error> error) {
    platform::Queue::main().async([handler = m_completionHandler, error] {
        if (handler)
            handler(error);
    });
}

// ----- checks and nomination -------------------------------------------------------------------

void SVXUDPGlobalLink::schedule(void (SVXUDPGlobalLink::*pass)()) {
    std::weak_ptr<SVXLink> weak = weak_from_this();
    SVXLinkRunOnTransportThreadAfter(m_transport, kPassInterval, [weak, pass] {
        if (auto self = std::static_pointer_cast<SVXUDPGlobalLink>(weak.lock()))
            ((*self).*pass)();
    });
}

void SVXUDPGlobalLink::sendConnectionCheckRequest() {
    if (m_isInvalidated) {
        SVX_LOG_DEFAULT(kLogCategory, "Link is invalidated, stop sending connection check request");
        return;
    }
    const double now = platform::Clock::monotonicNow();
    if (m_connectionRequestStartTime == 0) {
        m_connectionRequestStartTime = now;
        SVX_LOG_DEFAULT(kLogCategory, "Start connection check.");
    }
    if (SVXSockAddrPairTable_AreAllPairsChecked(&m_table)) {
        SVX_LOG_DEFAULT(kLogCategory, "Connection check is done.");
        return;
    }
    if (now - m_connectionRequestStartTime >= kPassTimeout) {
        if (m_completionHandler && !m_notifyReachableDone) {
            m_notifyReachableDone = true;
            complete(linkError(8005, "Connection check is timed out, cannot connect to remote party."));
        }
        return;
    }
    SVXSockAddrPairTable_SendBindingRequests(&m_table, m_udpLink.get(), hzquuid(), timeStamp(now),
                                             remoteIntegrityKey());
    schedule(&SVXUDPGlobalLink::sendConnectionCheckRequest);
}

void SVXUDPGlobalLink::startConnectionForDevice(const SVXOptionalString& deviceID, bool isInitiator,
                                                const SVXOptionalString& remotePartyID) {
    if (!deviceID) {
        SVX_LOG_DEFAULT(kLogCategory, "startConnectionForDevice failed due to invalid deviceID=%@", "(null)");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "startConnectionForDevice - deviceID=%@ isInitiator=%@ remotePartyID=%@",
                    *deviceID, isInitiator ? "YES" : "NO", remotePartyID.value_or("(null)"));
    if (!isInitiator) {
        sendNominateRequest();
        return;
    }
    if (!remotePartyID) {
        SVX_LOG_DEFAULT(kLogCategory, "startConnectionForDevice failed due to invalid remotePartyID=%@",
                        "(null)");
        return;
    }
    m_remotePartyID = *remotePartyID;
    std::uint32_t index = 0;
    platform::SVXSockAddrStorage local, remote;
    if (SVXSockAddrPairTable_FindNominatedPair(
            &m_table, reinterpret_cast<const std::uint8_t*>(m_remotePartyID.data()),
            static_cast<int>(m_remotePartyID.size()), &index, &local, sizeof local, &remote, sizeof remote)) {
        SVX_LOG_DEFAULT(kLogCategory, "Nominated connection matches remotePartyID %s.",
                        m_remotePartyID.c_str());
        updateLinkTransportAddress(index, local, remote);
    }
}

void SVXUDPGlobalLink::sendNominateRequest() {
    if (m_isInvalidated) {
        SVX_LOG_DEFAULT(kLogCategory, "Link is invalidated, stop sending nominate request");
        return;
    }
    if (m_localPartyID.empty()) {
        SVX_LOG_DEFAULT(kLogCategory, "_sendNominateRequest failed due to invalid localPartyID %@", "(null)");
        return;
    }
    const double now = platform::Clock::monotonicNow();
    if (m_nominateRequestStartTime == 0) {
        m_nominateRequestStartTime = now;
        SVX_LOG_DEFAULT(kLogCategory, "Start nominate request.");
    }
    if (SVXSockAddrPairTable_HasNominatedPair(&m_table)) {
        SVX_LOG_DEFAULT(kLogCategory, "Nominate request is done.");
        return;
    }
    if (now - m_nominateRequestStartTime >= kPassTimeout) {
        SVX_LOG_DEFAULT(kLogCategory, "Nominate request timed out, cannot connect to remote party.");
        return;
    }
    SVXSockAddrPairTable_SendNominateRequest(
        &m_table, m_udpLink.get(), hzquuid(), reinterpret_cast<const std::uint8_t*>(m_localPartyID.data()),
        static_cast<int>(m_localPartyID.size()), timeStamp(now), remoteIntegrityKey());
    schedule(&SVXUDPGlobalLink::sendNominateRequest);
}

// ----- receiving -------------------------------------------------------------------------------

bool SVXUDPGlobalLink::linkDidReceivePacket(SVXLinkEventSource&, platform::SVXLinkPacketBuffer& packet,
                                            const SVXOptionalString& fromDeviceUniqueID,
                                            const std::string& hzquuid) {
    if (packet.length < 1)
        return false;
    const double arrival = platform::Clock::monotonicNow();
    ++m_total.packetsReceived;
    m_total.bytesReceived += static_cast<std::uint64_t>(packet.length);
    if (packet.data[0] != kSVXStunInternalLeadByte) {
        // Once a pair is chosen the inner socket is connected to it; before, only the peer's
        // listed addresses may speak.
        if (m_state != kSVXLinkStateConnected &&
            !SVXSockAddrPairTable_HasRemoteAddress(&m_table, packet.remoteAddress)) {
            if (const auto events = m_strangerDataLog.take(arrival))
                SVX_LOG_DEFAULT(kLogCategory,
                                "dropped %llu packet(s) from addresses that are not the remote party's, the "
                                "last from %s",
                                static_cast<unsigned long long>(*events), text(packet.remoteAddress).c_str());
            return true;
        }
        if (auto d = delegate())
            d->linkDidReceivePacket(*this, packet, fromDeviceUniqueID, hzquuid);
        return true;
    }
    if (packet.length > 20) {
        SVX_LOG_DEFAULT(kLogCategory, "didReceivePacket - STUN packet (%uB) [type:%04X %@]",
                        static_cast<unsigned>(packet.length),
                        static_cast<unsigned>(packet.data[1] << 8 | packet.data[2]), hzquuid);
        processStunPacket(packet, hzquuid, arrival);
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "didReceivePacket - unknown packet (%uB)",
                        static_cast<unsigned>(packet.length));
    }
    return true;
}

void SVXUDPGlobalLink::processStunPacket(platform::SVXLinkPacketBuffer& packet, const std::string& fromDevice,
                                         double arrivalTime) {
    SVXStunMessage message(0);
    if (!message.read(packet.data, packet.length)) {
        SVX_LOG_DEFAULT(kLogCategory, "_processStunPacket failed.");
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "_processStunPacket receive stun packet type (%04x)",
                    static_cast<unsigned>(message.type()));
    // A check to this side is keyed by this side's key, and so is this side's answer: a request
    // that carries the attribute must match it, and one from a peer whose blob published a key
    // must carry it. A response answers a request keyed by the peer's key and carries it too.
    SVXStunAttribute integrity;
    const bool carriesIntegrity = message.getAttribute(kSVXStunAttributeMessageIntegrity, &integrity);
    bool authentic = true;
    if (message.type() == 0x0001 && (carriesIntegrity || m_remoteIntegrityKey))
        authentic = SVXStunHasValidMessageIntegrity(packet.data, packet.length, m_localIntegrityKey);
    else if (message.type() == 0x0101 && m_remoteIntegrityKey)
        authentic = SVXStunHasValidMessageIntegrity(packet.data, packet.length, *m_remoteIntegrityKey);
    if (!authentic) {
        if (const auto events = m_forgedCheckLog.take(arrivalTime))
            SVX_LOG_DEFAULT(kLogCategory,
                            "dropped %llu connectivity check(s) whose message integrity does not match the "
                            "shared key, the last from %s",
                            static_cast<unsigned long long>(*events), text(packet.remoteAddress).c_str());
        return;
    }
    switch (message.type()) {
        case 0x0001:
            processStunBindingRequest(message, fromDevice, packet, arrivalTime, carriesIntegrity);
            break;
        case 0x0101:
            processStunBindingResponse(message, packet, arrivalTime);
            break;
        case 0x0111:
            break;
        default:
            SVX_LOG_DEFAULT(kLogCategory, "_processStunPacket - receive invalid STUN message, type (%04X)",
                            static_cast<unsigned>(message.type()));
    }
}

void SVXUDPGlobalLink::processStunBindingRequest(const SVXStunMessage& message, const std::string& fromDevice,
                                                 const platform::SVXLinkPacketBuffer& packet,
                                                 double arrivalTime, bool keyed) {
    const platform::SVXSockAddrStorage& local = packet.localAddress;
    const platform::SVXSockAddrStorage& remote = packet.remoteAddress;
    SVX_LOG_DEFAULT(kLogCategory, "receive binding request from %s on %s(%u).", text(remote).c_str(),
                    text(local).c_str(), packet.localInterfaceIndex);
    SVXStunAttribute count, userName;
    std::int32_t nominateCount = 0;
    if (message.getAttribute(kSVXStunAttributeNominateCount, &count) &&
        message.getAttribute(kSVXStunAttributeUserName, &userName)) {
        nominateCount = static_cast<std::int32_t>(count.u32);
        if (nominateCount > 0 && userName.binaryData.len > 0) {
            const std::string party(reinterpret_cast<const char*>(userName.binaryData.data),
                                    static_cast<std::size_t>(userName.binaryData.len));
            SVX_LOG_DEFAULT(kLogCategory, "receive nominate binding request with remotePartyID %s.",
                            party.c_str());
            // Only the addresses the peer listed can nominate: anyone else is answered, not heard.
            const bool fromPeer = SVXSockAddrPairTable_HasRemoteAddress(&m_table, remote);
            if (fromPeer)
                SVXSockAddrPairTable_AddPair(&m_table, packet.localInterfaceIndex, &local, &remote,
                                             kSVXSockAddrPairStateNominated, userName.binaryData.data,
                                             userName.binaryData.len);
            else if (const auto events = m_strangerNominationLog.take(arrivalTime))
                SVX_LOG_DEFAULT(kLogCategory,
                                "ignored %llu nomination(s) from addresses that are not the remote party's, "
                                "the last from %s",
                                static_cast<unsigned long long>(*events), text(remote).c_str());
            // The peer sends exactly its party ID: a longer user name names someone else.
            if (fromPeer && !m_remotePartyID.empty() && party == m_remotePartyID) {
                SVX_LOG_DEFAULT(kLogCategory, "nominate request with count(%d) matches remoteID %s",
                                nominateCount, m_remotePartyID.c_str());
                updateLinkTransportAddress(packet.localInterfaceIndex, local, remote);
            }
        }
    }
    platform::SVXLinkPacketBuffer* response = platform::SVXLinkPacketBufferCreateWithStart(0);
    if (m_state == kSVXLinkStateConnected) {
        if (!SVXSockAddrIsEqual(remote, m_destinationAddress) ||
            packet.localInterfaceIndex != m_sourceInterfaceIndex) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "skip binding response to %s, socket on if_index %d is already connected to %s.",
                            text(remote).c_str(), static_cast<int>(m_sourceInterfaceIndex),
                            text(m_destinationAddress).c_str());
            platform::SVXLinkPacketBufferRelease(response);
            return;
        }
    } else {
        response->localInterfaceIndex = packet.localInterfaceIndex;
        response->localAddress = local;
        response->remoteAddress = remote;
    }
    std::uint16_t echo = 0, delay = 0;
    SVXStunAttribute stamp;
    if (message.getAttribute(kSVXStunAttributeTimeStamp, &stamp) && stamp.binaryData.len >= 2) {
        echo = static_cast<std::uint16_t>(stamp.binaryData.data[0] << 8 | stamp.binaryData.data[1]);
        delay =
            static_cast<std::uint16_t>(timeStamp(platform::Clock::monotonicNow()) - timeStamp(arrivalTime));
    }
    SVXStunMessage answer(0x0101);
    if (!answer.bindingResponseToBuffer(response->data, response->capacity, &response->length,
                                        message.transactionID(), nominateCount, echo, delay) ||
        (keyed && !SVXStunAppendMessageIntegrity(response->data, response->capacity, &response->length,
                                                 m_localIntegrityKey))) {
        platform::SVXLinkPacketBufferRelease(response);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "send binding response to %s from %s with transactionID %@",
                    text(remote).c_str(), text(local).c_str(),
                    platform::Value(platform::Value::Data(message.transactionID().begin(),
                                                          message.transactionID().end())));
    const SVXLinkSendResult result = m_udpLink->sendPacketBuffer(response, deviceUniqueID(), fromDevice);
    if (result != kSVXLinkSendResultSuccess)
        SVX_LOG_DEFAULT(kLogCategory, "send binding response failed with %s", SVXLinkSendResultLabel(result));
}

void SVXUDPGlobalLink::processStunBindingResponse(const SVXStunMessage& message,
                                                  const platform::SVXLinkPacketBuffer& packet,
                                                  double arrivalTime) {
    double rtt = 0;
    SVXStunAttribute stamp;
    if (message.getAttribute(kSVXStunAttributeTimeStamp, &stamp) && stamp.binaryData.len >= 4) {
        const auto echo =
            static_cast<std::uint16_t>(stamp.binaryData.data[0] << 8 | stamp.binaryData.data[1]);
        const auto delay =
            static_cast<std::uint16_t>(stamp.binaryData.data[2] << 8 | stamp.binaryData.data[3]);
        rtt = static_cast<std::uint16_t>(timeStamp(arrivalTime) - echo - delay) / 1024.0;
    }
    SVX_LOG_DEFAULT(kLogCategory, "receive binding response from %s on %s(%u), RTT(%.3f ms)",
                    text(packet.remoteAddress).c_str(), text(packet.localAddress).c_str(),
                    packet.localInterfaceIndex, rtt * 1000);
    // A response answers one of our pairs' requests, and comes from where that request went: any
    // other is a stranger's, who must not become the link's destination.
    const SVXSockAddrPair* pair =
        SVXSockAddrPairTable_FindPairWithTransactionID(&m_table, message.transactionID().data());
    if (!pair || !SVXSockAddrIsEqual(pair->remoteAddress, packet.remoteAddress)) {
        if (const auto events = m_strangerResponseLog.take(arrivalTime))
            SVX_LOG_DEFAULT(kLogCategory,
                            "ignored %llu binding response(s) that answer no request of ours to their "
                            "source, the last from %s",
                            static_cast<unsigned long long>(*events), text(packet.remoteAddress).c_str());
        return;
    }
    SVXStunAttribute count;
    if (message.getAttribute(kSVXStunAttributeNominateCount, &count)) {
        if (static_cast<std::int32_t>(count.u32) > 0) {
            SVXSockAddrPairTable_UpdatePairState(&m_table, message.transactionID().data(),
                                                 kSVXSockAddrPairStateNominated);
            SVX_LOG_DEFAULT(kLogCategory, "Nominated connection(%d) is accepted by remoteParty.",
                            static_cast<int>(count.u32));
            updateLinkTransportAddress(packet.localInterfaceIndex, packet.localAddress, packet.remoteAddress);
        }
        return;
    }
    if (SVXSockAddrPairTable_UpdatePairState(&m_table, message.transactionID().data(),
                                             kSVXSockAddrPairStateChecked) &&
        m_completionHandler && !m_notifyReachableDone) {
        m_notifyReachableDone = true;
        SVX_LOG_DEFAULT(kLogCategory, "Notifying remote party is reachable for ACCEPT.");
        complete(std::nullopt);
    }
}

void SVXUDPGlobalLink::updateLinkTransportAddress(std::uint32_t interfaceIndex,
                                                  const platform::SVXSockAddrStorage& local,
                                                  const platform::SVXSockAddrStorage& remote) {
    const bool chosen = SVXSockAddrIsSet(m_sourceAddress) && SVXSockAddrIsSet(m_destinationAddress);
    if (chosen && !isBetter(local, m_sourceAddress) && !isBetter(remote, m_destinationAddress))
        return;
    m_sourceInterfaceIndex = interfaceIndex;
    m_sourceAddress = local;
    m_destinationAddress = remote;
    if (chosen)
        SVX_LOG_DEFAULT(kLogCategory, "update result: src[%s], dst[%s].", text(local).c_str(),
                        text(remote).c_str());
    else
        SVX_LOG_DEFAULT(kLogCategory, "add result: src[%s], dst[%s].", text(local).c_str(),
                        text(remote).c_str());
    m_udpLink->setDestinationAddress(platform::SVXSockAddrWrapper::wrapperWithRecord(remote), false,
                                     std::nullopt);
    if (chosen)
        return;
    m_state = kSVXLinkStateConnected;
    if (auto d = delegate())
        d->linkDidConnectForDeviceUniqueID(*this, deviceUniqueID(), hzquuid());
}

// ----- sending and reports ---------------------------------------------------------------------

SVXLinkSendResult SVXUDPGlobalLink::sendPacketBuffer(platform::SVXLinkPacketBuffer* packet,
                                                     const SVXOptionalString& toDeviceUniqueID,
                                                     const SVXOptionalString& toHzquuid) {
    return SVXLinkSendOverCarrier(m_state, kLogCategory, *m_udpLink, packet, toDeviceUniqueID, toHzquuid,
                                  m_total);
}

std::optional<std::string> SVXUDPGlobalLink::generateLinkReport(double time, bool isCurrentLink) {
    return SVXLinkTakeReport(isCurrentLink, "Global   ", SVXLinkStateLabel(m_state), m_total, m_previous,
                             m_previousReportTime, time);
}

platform::Value::Dict SVXUDPGlobalLink::copyLinkStatsDict() {
    return SVXLinkStatsDict(m_total);
}

}  // namespace svx
