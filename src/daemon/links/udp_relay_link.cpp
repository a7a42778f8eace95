/*
 * Carries packets to another device through a relay server, over a single SVXUDPLink. It learns
 * the external address of a local interface from a discovery server and hands out invite data,
 * then allocates on the relay, binds a channel, and refreshes both until stopLink gives the
 * allocation back. The calls are expected in that order: createInviteDataWithParticipantID,
 * processRelayRequestResponseWithDictionary, processRelayUpdateWithDictionary, sendData, stopLink.
 * m_relayState records the progress and is compared by number, so the order of its values matters.
 * Packets arrive on the transport thread, which passes data straight on and copies control replies
 * to the main queue, where they are handled and where requests repeat.
 */
#include "daemon/links/udp_relay_link.h"

#include <algorithm>
#include <cstring>

#include "daemon/links/sock_addr_functions.h"
#include "platform/clock.h"
#include "platform/crypto.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/preferences.h"
#include "platform/queue.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "Relay";
constexpr const char* kBrisholmLogCategory = "SVXRelayConnection";
constexpr const char* kDuplicateLogCategory = "SVXUDSPRelayLink";
constexpr const char* kSettingsDomain = "com.orvale.svx";

constexpr double kRepeatInterval = 0.5;
// With a repeat every 0.5 seconds, a request that stays unanswered is sent about ten times before
// it is given up.
constexpr double kRequestTimeout = 5.0;
constexpr double kRefreshInterval = 30.0;
// Asked for in allocate and refresh requests. It is twice the refresh interval, so the allocation
// outlasts the gap between two refreshes.
constexpr std::int32_t kRelayLifetime = 60;

// STUN keeps the kind of message in fixed bits: a success response is the request plus 0x0100 and
// an error is the request plus 0x0110, so 0x0003 is answered by 0x0103 or 0x0113.
constexpr std::uint16_t kAllocateRequest = 0x0003;
constexpr std::uint16_t kRefreshRequest = 0x0004;
constexpr std::uint16_t kChannelBindRequest = 0x0009;
constexpr std::uint16_t kAllocateResponse = 0x0103;
constexpr std::uint16_t kRefreshResponse = 0x0104;
constexpr std::uint16_t kChannelBindResponse = 0x0109;
constexpr std::uint16_t kAllocateError = 0x0113;
constexpr std::uint16_t kRefreshError = 0x0114;
constexpr std::uint16_t kChannelBindError = 0x0119;

// Requests and replies both have this length, and linkDidReceivePacket recognises a reply by it.
constexpr std::size_t kBrisholmLength = 16;
constexpr std::uint32_t kBrisholmRequestType = 1;
constexpr std::uint32_t kBrisholmResponseType = 2;
// Two bytes of channel number followed by two bytes of data length, both with the high byte first.
constexpr std::size_t kChannelDataHeaderLength = 4;

// Returned as a std::string, because the characters are written into a local buffer that ends with
// the call.
std::string text(const platform::SVXSockAddrStorage& address) {
    char buffer[128];
    return SVXSockAddrToString(buffer, address);
}

// High byte first: 0x01020304 is written as 01 02 03 04.
void putBE32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value >> 24);
    out[1] = static_cast<std::uint8_t>(value >> 16);
    out[2] = static_cast<std::uint8_t>(value >> 8);
    out[3] = static_cast<std::uint8_t>(value);
}

// The bytes are widened before shifting. Otherwise a byte of 0x80 or more moved up by 24 bits
// would not fit the int it is promoted to.
std::uint32_t getBE32(const std::uint8_t* in) {
    return static_cast<std::uint32_t>(in[0]) << 24 | static_cast<std::uint32_t>(in[1]) << 16 |
           static_cast<std::uint32_t>(in[2]) << 8 | in[3];
}

// Low byte first, and only as many bytes as asked for: 70 written in 2 bytes gives 46 00.
void putLE(platform::Value::Data& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// An IPv4 socket address from 4 address bytes and 2 port bytes, both in network order.
platform::SVXSockAddrStorage ipv4Address(const std::uint8_t* address, const std::uint8_t* port) {
    // Within the record the port lies at offset 2 and the address at offset 4. hostOrderPort and
    // hostOrderIPv4 below, and the request built in createInviteDataWithParticipantID, read them
    // at those offsets.
    platform::SVXSockAddrStorage storage;
    storage.bytes[0] = 16;
    storage.bytes[1] = platform::kSVXAddressFamilyIPv4;
    std::memcpy(storage.bytes + 2, port, 2);
    std::memcpy(storage.bytes + 4, address, 4);
    return storage;
}

// Meaningful only for an IPv4 record, since it reads the four bytes at offset 4 without looking at
// the family.
std::uint32_t hostOrderIPv4(const platform::SVXSockAddrStorage& address) {
    return getBE32(address.bytes + 4);
}

// The port is stored high byte first, so the bytes 1F 90 give 8080.
std::uint16_t hostOrderPort(const platform::SVXSockAddrStorage& address) {
    return static_cast<std::uint16_t>(address.bytes[2] << 8 | address.bytes[3]);
}

// The relay server or peer address of a relay parameters map: a 4-byte address and a port number.
std::optional<platform::SVXSockAddrStorage> addressOf(const platform::Value::Dict& dictionary,
                                                      const char* addressKey, const char* portKey) {
    // Gives nothing when a key is missing, a value has another type, the address is not exactly 4
    // bytes or the port exceeds 65535. The caller then has to do without an address.
    const auto a = dictionary.find(addressKey);
    const auto p = dictionary.find(portKey);
    if (a == dictionary.end() || p == dictionary.end())
        return std::nullopt;
    const platform::Value::Data* bytes = a->second.asData();
    const std::optional<std::uint64_t> port = p->second.asUInt();
    if (!bytes || bytes->size() != 4 || !port || *port > 0xFFFF)
        return std::nullopt;
    // Turned into network order to suit ipv4Address: 8080 becomes 1F 90.
    const std::uint8_t portBytes[2] = {static_cast<std::uint8_t>(*port >> 8),
                                       static_cast<std::uint8_t>(*port)};
    return ipv4Address(bytes->data(), portBytes);
}

// The result points into the dictionary, so it must not be used after the dictionary has changed
// or gone. It is null for a missing key.
const platform::Value::Data* dataOf(const platform::Value::Dict& dictionary, const char* key) {
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : found->second.asData();
}

platform::Value dataValue(const std::uint8_t* bytes, std::size_t length) {
    return platform::Value(platform::Value::Data(bytes, bytes + length));
}

}  // namespace

// ----- creation ----------------------------------------------------------------------------------

std::shared_ptr<SVXUDPRelayLink> SVXUDPRelayLink::create(
    const SVXOptionalString& deviceUniqueID, const std::string& hzquuid,
    std::shared_ptr<platform::TransportThread> transportThread) {
    // Set up in two steps, because the UDP link needs a shared pointer to this object as its
    // delegate and none exists while the constructor runs.
    std::shared_ptr<SVXUDPRelayLink> link(
        new SVXUDPRelayLink(deviceUniqueID, hzquuid, std::move(transportThread)));
    // This pointer shares the link's ownership count but points at its SVXLinkDelegate base. It is
    // set before the socket opens, so the first packet already finds a receiver.
    link->m_udpLink->setDelegate(
        std::shared_ptr<SVXLinkDelegate>(link, static_cast<SVXLinkDelegate*>(link.get())));
    // If no interface is offered the list is empty, and discovery then has no request to send.
    link->m_interfaceIPv4AddressArray =
        link->m_udpLink->newSocketWithIPVersion(0, false).value_or(std::vector<SVXInterfaceAddress>{});
    return link;
}

// m_udpLink takes its thread from m_transport, as the parameter has already been moved from.
// Members are initialised in the order of their declaration, so m_transport has to be declared
// before m_udpLink.
SVXUDPRelayLink::SVXUDPRelayLink(const SVXOptionalString& deviceUniqueID, const std::string& hzquuid,
                                 std::shared_ptr<platform::TransportThread> transportThread)
    : SVXLinkWithIdentity(deviceUniqueID, hzquuid),
      m_transport(std::move(transportThread)),
      m_udpLink(std::make_shared<SVXUDPLink>(deviceUniqueID, hzquuid, m_transport)) {}

// Scheduled repeats hold the link through self(), so it is destroyed only when none is pending.
// The timer holds it weakly, so it may still be running and is stopped here.
SVXUDPRelayLink::~SVXUDPRelayLink() {
    SVX_LOG_DEFAULT(kLogCategory, "Dealloc UDPRelayLink %@", description());
    if (m_refreshTimer)
        m_refreshTimer->invalidate();
    m_udpLink->invalidate();
}

// Ties the buffer's release to the last holder. The packet must also be marked callerOwned, or the
// UDP link would release it after the first send and it would be released twice.
SVXUDPRelayLink::RequestBuffer SVXUDPRelayLink::holdRequest(platform::SVXLinkPacketBuffer* packet) {
    return RequestBuffer(packet, platform::SVXLinkPacketBufferRelease);
}

// Works only while a shared pointer owns the link, so it must not be called from the constructor
// or the destructor.
std::shared_ptr<SVXUDPRelayLink> SVXUDPRelayLink::self() {
    return std::static_pointer_cast<SVXUDPRelayLink>(shared_from_this());
}

// One clock for request start times and the next refresh, so that they can be compared with each
// other.
double SVXUDPRelayLink::wallNow() {
    return platform::Clock::now().secondsSinceReferenceDate;
}

// Reads type, request ID, address and port from a reply of exactly 16 bytes; the last two bytes
// are ignored. Checking the type is left to the caller.
std::optional<SVXBrisholmResponse> SVXUDPRelayLink::readBrisholmResponse(const std::uint8_t* bytes,
                                                                         std::size_t length) {
    if (!bytes || length != kBrisholmLength)
        return std::nullopt;
    SVXBrisholmResponse response;
    response.type = getBE32(bytes);
    response.requestID = getBE32(bytes + 4);
    std::uint8_t address[4], port[2];
    // The address and port travel with every bit inverted, so the bytes 3F 57 on the wire stand
    // for C0 A8.
    for (int i = 0; i < 4; ++i)
        address[i] = static_cast<std::uint8_t>(~bytes[8 + i]);
    for (int i = 0; i < 2; ++i)
        port[i] = static_cast<std::uint8_t>(~bytes[12 + i]);
    response.external = ipv4Address(address, port);
    return response;
}

// Keeps bits 1 to 14 and sets bit 14, giving an even number from 0x4000 to 0x7FFE: call ID 0x12345
// leaves 0x2344 and becomes 0x6344. The first byte therefore starts with the bits 01, by which
// linkDidReceivePacket tells channel data from the rest. Call IDs that differ only in bit 0 share
// a channel.
std::uint16_t SVXUDPRelayLink::channelNumberForCallID(std::uint32_t callID) {
    return static_cast<std::uint16_t>((callID & 0x7FFE) | 0x4000);
}

// Returns a copy made under the lock, since the address is written by the main-queue side and
// compared on the transport thread.
platform::SVXSockAddrStorage SVXUDPRelayLink::relayServerAddress() const {
    std::lock_guard lock(m_serverLock);
    return m_relayServerAddress;
}

// Folds the finer relay states into the link states that callers know. Only Bound counts as
// connected; an allocation without a channel is still connecting.
SVXLinkState SVXUDPRelayLink::state() const {
    switch (m_relayState.load()) {
        case kSVXRelayStateIdle:
        case kSVXRelayStateDiscovering:
        case kSVXRelayStateDiscovered:
            return kSVXLinkStateNotReady;
        case kSVXRelayStateAllocating:
        case kSVXRelayStateAllocated:
        case kSVXRelayStateBinding:
            return kSVXLinkStateConnecting;
        case kSVXRelayStateBound:
            return kSVXLinkStateConnected;
        case kSVXRelayStateReleasing:
            return kSVXLinkStateDisconnecting;
        default:
            return kSVXLinkStateDisconnected;
    }
}

// ----- discovery ---------------------------------------------------------------------------------

bool SVXUDPRelayLink::createInviteDataWithParticipantID(const std::string& participantID,
                                                        const std::uint32_t* callID,
                                                        InviteDataHandler completionHandler) {
    // Once an external address has been found the invite data cannot be asked for again. While
    // discovery is still running a new call is accepted and replaces the participant, the call ID
    // and the handler.
    if (m_relayState.load() >= kSVXRelayStateDiscovered) {
        SVX_LOG_DEFAULT(kLogCategory, "%s - skip due to invalid state [%d].",
                        "createInviteDataWithParticipantID", static_cast<int>(m_relayState.load()));
        return false;
    }
    m_participantID = participantID;
    // Without a call ID the value is 0, which later yields channel 0x4000.
    m_callID = callID ? *callID : 0;
    SVX_LOG_DEFAULT(kLogCategory, "%s - participantID [%@], callID [%u]", "createInviteDataWithParticipantID",
                    m_participantID, static_cast<unsigned>(m_callID));
    // State and handler are set before the first request goes out, so the reply finds both in
    // place.
    m_relayState.store(kSVXRelayStateDiscovering);
    m_inviteDataHandler = std::move(completionHandler);

    // The deployment names the discovery server; without one nothing can be discovered.
    auto& preferences = platform::Preferences::shared();
    const platform::Value configured =
        preferences.copyValue(kSVXRelayDiscoveryServerAddressKey, kSettingsDomain);
    const std::optional<std::uint64_t> configuredPort =
        preferences.copyValue(kSVXRelayDiscoveryServerPortKey, kSettingsDomain).asUInt();
    // A port that is missing, 0 or above 65535 is replaced by the default one.
    const std::uint16_t port = configuredPort && *configuredPort > 0 && *configuredPort <= 0xFFFF
                                   ? static_cast<std::uint16_t>(*configuredPort)
                                   : kSVXRelayDiscoveryServerDefaultPort;
    const std::string* address = configured.asString();
    const auto server =
        address ? platform::SVXSockAddrWrapper::wrapperWithAddressString(*address, port) : std::nullopt;
    // Only IPv4 will do, because the request and the reply have room for just four address bytes.
    if (!server || server->family() != platform::kSVXAddressFamilyIPv4) {
        SVX_LOG_ERROR(kLogCategory, "createInviteData - no discovery server configured");
        return true;
    }
    {
        // Stored before any request is sent: linkDidReceivePacket compares the sender with this
        // address and drops what it does not know.
        std::lock_guard lock(m_serverLock);
        m_brisholmServerAddress = server->record();
    }
    const double startTime = wallNow();
    // One request per interface, each with its own ID, so a reply can be matched to the interface
    // it speaks of.
    for (const SVXInterfaceAddress& entry : m_interfaceIPv4AddressArray) {
        // The mask clears the top bit, leaving a random ID from 0 to 0x7FFFFFFF.
        const std::uint32_t requestID = platform::secureRandomUInt32() & 0x7FFFFFFF;
        m_brisholmRequestDictionary.insert_or_assign(requestID, entry);
        platform::SVXLinkPacketBuffer* packet = platform::SVXLinkPacketBufferCreateWithStart(0);
        const platform::SVXSockAddrStorage& local = entry.address().record();
        // Layout: type in bytes 0 to 3, ID in 4 to 7, local address in 8 to 11, local port in 12
        // and 13, then two zero bytes. The address is sent as it is here; only the reply has it
        // inverted.
        putBE32(packet->data, kBrisholmRequestType);
        putBE32(packet->data + 4, requestID);
        std::memcpy(packet->data + 8, local.bytes + 4, 4);
        std::memcpy(packet->data + 12, local.bytes + 2, 2);
        packet->data[14] = packet->data[15] = 0;
        packet->length = static_cast<std::int32_t>(kBrisholmLength);
        packet->localInterfaceIndex = entry.index();
        packet->localAddress = local;
        packet->remoteAddress = server->record();
        // The same buffer is sent again at every repeat, so the UDP link must not release it.
        packet->callerOwned = true;
        repeatBrisholmRequest(holdRequest(packet), startTime, 0);
    }
    return true;
}

// Sends one discovery request and schedules itself again until time runs out or a reply has been
// accepted. Since the check looks at the shared state, the first reply ends the repeats for the
// other interfaces as well.
void SVXUDPRelayLink::repeatBrisholmRequest(const RequestBuffer& packet, double startTime, int attempt) {
    if (wallNow() - startTime > kRequestTimeout) {
        SVX_LOG_DEFAULT(kLogCategory, "sendBrisholmRequestWithPacketBuffer - time out. (#scheduled:%p, %d)",
                        static_cast<const void*>(packet.get()), attempt);
        return;
    }
    if (m_relayState.load() >= kSVXRelayStateDiscovered) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "sendBrisholmRequestWithPacketBuffer - connection data is done, skip. (#scheduled:%p, %d)",
            static_cast<const void*>(packet.get()), attempt);
        return;
    }
    const std::int32_t length = packet->length;
    const auto source = platform::SVXSockAddrWrapper::wrapperWithRecord(packet->localAddress);
    const auto server = platform::SVXSockAddrWrapper::wrapperWithRecord(packet->remoteAddress);
    // The source interface is named so that the request leaves through the very interface whose
    // external address is wanted.
    const SVXLinkSendResult result =
        source && server ? m_udpLink->sendPacketBufferFromSourceInterface(
                               packet.get(), packet->localInterfaceIndex, *source, *server, hzquuid())
                         : kSVXLinkSendResultInvalidParameter;
    // A failed send is only logged; the repeat below tries again until the time is up.
    if (result != kSVXLinkSendResultSuccess)
        SVX_LOG_ERROR(kLogCategory, "sendPacketBuffer - failed (%d).\n", static_cast<int>(result));
    else
        countSent(length);
    // The block holds both the link and the packet, so neither can go away before the last repeat
    // has run.
    platform::Queue::main().asyncAfter(kRepeatInterval, [self = self(), packet, startTime, attempt] {
        self->repeatBrisholmRequest(packet, startTime, attempt + 1);
    });
}

// Runs on the main queue with a copy of the datagram. It notes the external address on the
// matching interface and, for the first reply only, goes on to build the invite data.
void SVXUDPRelayLink::processBrisholmResponse(const std::vector<std::uint8_t>& bytes) {
    const std::optional<SVXBrisholmResponse> response = readBrisholmResponse(bytes.data(), bytes.size());
    if (!response) {
        SVX_LOG_ERROR(kBrisholmLogCategory, "ProcessSNATMAPResponse - invalid paramter %p",
                      static_cast<const void*>(bytes.data()));
        return;
    }
    if (response->type != kBrisholmResponseType) {
        SVX_LOG_ERROR(kBrisholmLogCategory, "ProcessSNATMAPResponse - incorrect Brisholm message type(%d)\n",
                      static_cast<int>(response->type));
        return;
    }
    const auto request = m_brisholmRequestDictionary.find(response->requestID);
    if (request != m_brisholmRequestDictionary.end()) {
        const auto external = platform::SVXSockAddrWrapper::wrapperWithRecord(response->external);
        // The dictionary holds a copy of the entry, but createInviteData searches the array, so
        // the entry there is looked up by its local address and updated.
        for (SVXInterfaceAddress& entry : m_interfaceIPv4AddressArray) {
            if (!SVXSockAddrIsEqual(entry.address().record(), request->second.address().record()))
                continue;
            entry.setExternal(external);
            SVX_LOG_DEFAULT(kLogCategory, "readBrisholmResponseWithBuffer - external mapping [%@]->[%@].",
                            text(entry.address().record()), text(response->external));
        }
    }
    // A later reply from another interface still has its mapping recorded above, but must neither
    // move the state back nor produce a second invitation.
    if (m_relayState.load() < kSVXRelayStateDiscovered) {
        m_relayState.store(kSVXRelayStateDiscovered);
        createInviteData();
    }
}

void SVXUDPRelayLink::createInviteData() {
    // The first interface in the list with a known external address is taken, which need not be
    // the one whose reply came first in general.
    const auto entry = std::find_if(m_interfaceIPv4AddressArray.begin(), m_interfaceIPv4AddressArray.end(),
                                    [](const SVXInterfaceAddress& a) { return a.external().has_value(); });
    if (entry == m_interfaceIPv4AddressArray.end()) {
        SVX_LOG_ERROR(kLogCategory, "createInviteData - failed to find external IP/port for invite data");
        return;
    }
    // From here on relay requests carry this local address; startRelayRequestWithType refuses to
    // run before it is set.
    m_relayLocalAddress = entry->address().record();
    const platform::SVXSockAddrStorage& external = entry->external()->record();
    // The invitation reads the external address back from bytes 1 to 4: the byte order is fixed.
    platform::Value::Data blob;
    // The fields add up to 21 bytes: the address in 1 to 4, the call ID in 6 to 9, a random value
    // in 10 to 13 and the port in 19 and 20. Adding or removing a field moves all that follow it.
    blob.push_back(0x10);
    // The host-order number is written low byte first, so the address bytes come out reversed: C0
    // A8 00 01 becomes 01 00 A8 C0.
    putLE(blob, hostOrderIPv4(external), 4);
    blob.push_back(3);
    putLE(blob, m_callID, 4);
    putLE(blob, platform::secureRandomUInt32() & 0x7FFFFFFF, 4);
    putLE(blob, 70, 2);
    putLE(blob, 0, 2);
    blob.push_back(0);
    // Also low byte first, so port 8080 is written as 90 1F.
    putLE(blob, hostOrderPort(external), 2);
    platform::Value::Dict inviteData{{"InviteDataConnectionBlob", platform::Value(std::move(blob))},
                                     {"SendrikBlockServiceCallID", platform::Value(std::uint64_t{m_callID})}};
    SVX_LOG_DEFAULT(kLogCategory, "createInviteData - done. [%@]", platform::Value(inviteData));
    // The handler can be empty here, because stopLink clears it.
    if (m_inviteDataHandler)
        m_inviteDataHandler(std::move(inviteData), std::nullopt);
}

// ----- allocation, binding, refresh --------------------------------------------------------------

bool SVXUDPRelayLink::processRelayRequestResponseWithDictionary(const platform::Value::Dict* dictionary,
                                                                AllocationHandler completionHandler) {
    if (!dictionary) {
        SVX_LOG_ERROR(kLogCategory, "processRelayRequestResponseWithDictionary - invalid parameter.");
        return false;
    }
    const platform::Value::Data* connectionID = dataOf(*dictionary, "LvqRelayParameter_ConnectionID");
    // The same response may be delivered more than once. One with the connection ID already held
    // starts no second allocation, and the handler passed with it is not stored. Without an ID on
    // both sides nothing can be compared and the response counts as new.
    if (m_requestResponseDictionary && connectionID) {
        const platform::Value::Data* held =
            dataOf(*m_requestResponseDictionary, "LvqRelayParameter_ConnectionID");
        if (held && *held == *connectionID) {
            SVX_LOG_DEFAULT(kDuplicateLogCategory,
                            "Duplicate requestResponse dictionary with connectionID %@, ignore",
                            platform::Value(*connectionID));
            return true;
        }
    }
    // A copy is kept because the allocate request is written from it later, and
    // processAllocateResponse adds its results to it.
    m_requestResponseDictionary = *dictionary;
    const auto server =
        addressOf(*dictionary, "LvqRelayParameter_SelfRelayIP", "LvqRelayParameter_SelfRelayPort");
    {
        std::lock_guard lock(m_serverLock);
        m_relayServerAddress = server.value_or(platform::SVXSockAddrStorage{});
    }
    // Handler and state are in place before the request is sent, since the reply handling uses
    // both.
    m_allocationHandler = std::move(completionHandler);
    m_relayState.store(kSVXRelayStateAllocating);
    SVX_LOG_DEFAULT(kLogCategory, "resolved relay server [%@]", text(relayServerAddress()));
    startRelayRequestWithType(kAllocateRequest, kRelayLifetime);
    return true;
}

bool SVXUDPRelayLink::processRelayUpdateWithDictionary(const platform::Value::Dict* dictionary) {
    if (!dictionary) {
        SVX_LOG_ERROR(kLogCategory, "processRelayUpdateWithDictionary - invalid parameter.");
        return false;
    }
    // A repeated update must not pull a bound channel back to Binding. It is reported as handled
    // and changes nothing.
    if (m_relayState.load() >= kSVXRelayStateBound) {
        SVX_LOG_ERROR(kLogCategory, "Relay channel is already bound, duplicte relayUpdate push?");
        return true;
    }
    m_updateDictionary = *dictionary;
    // This may happen before the allocate response has arrived; processAllocateResponse takes care
    // not to set the state back.
    m_relayState.store(kSVXRelayStateBinding);
    // Derived from the call ID given with the invite data, so the same call ID always leads to the
    // same channel.
    m_channelNumber = channelNumberForCallID(m_callID);
    SVX_LOG_DEFAULT(kLogCategory, "processRelayUpdateWithDictionary - channelNumber (%04X)",
                    static_cast<unsigned>(m_channelNumber));
    // The lifetime has no effect on a channel bind; that message is written from the channel
    // number instead.
    startRelayRequestWithType(kChannelBindRequest, kRelayLifetime);
    return true;
}

// Builds one request, records its transaction ID and starts the repeats. It needs the local
// address found by discovery and the server address from the relay response, and sends nothing
// while either is unset.
void SVXUDPRelayLink::startRelayRequestWithType(std::uint16_t type, std::int32_t lifeTime) {
    const platform::SVXSockAddrStorage server = relayServerAddress();
    if (!SVXSockAddrIsSet(m_relayLocalAddress) || !SVXSockAddrIsSet(server)) {
        SVX_LOG_ERROR(kLogCategory, "startRelayRequestWithType - invalid relay state, bailing ...");
        return;
    }
    SVXStunMessage message(type);
    platform::SVXLinkPacketBuffer* packet = platform::SVXLinkPacketBufferCreateWithStart(0);
    packet->localAddress = m_relayLocalAddress;
    packet->remoteAddress = server;
    packet->callerOwned = true;
    bool written = false;
    switch (type) {
        case kAllocateRequest:
            // The dictionary is tested first, so it is not dereferenced when absent; written then
            // stays false and nothing is sent.
            written = m_requestResponseDictionary && message.allocationRequestWithDictionaryToBuffer(
                                                         &*m_requestResponseDictionary, packet->data,
                                                         packet->capacity, &packet->length, lifeTime);
            break;
        case kChannelBindRequest:
            written = m_updateDictionary && message.channelBindRequestWithDictionaryToBuffer(
                                                &*m_updateDictionary, packet->data, packet->capacity,
                                                &packet->length, m_channelNumber);
            break;
        case kRefreshRequest:
            written =
                message.refreshRequestToBuffer(packet->data, packet->capacity, &packet->length, lifeTime);
            break;
        default:
            SVX_LOG_ERROR(kLogCategory, "startRelayRequestWithType - invalid message type (%04X)",
                          static_cast<unsigned>(type));
    }
    // Taken into ownership before the check, so that the early return releases the packet too.
    const RequestBuffer request = holdRequest(packet);
    if (!written)
        return;
    // Must be recorded before sending, because processStunPacket ignores a reply whose transaction
    // ID it does not find here. Entries are not taken out after a reply, so an answer to an
    // earlier repeat is still recognised.
    m_stunReqToTransID[message.transactionID()] = type;
    SVX_LOG_DEFAULT(kLogCategory, "startRelayRequestWithType - type(%04X) [%@]", static_cast<unsigned>(type),
                    dataValue(packet->data, static_cast<std::size_t>(packet->length)));
    // A refresh with lifetime 0 is the request that gives the allocation back; the flag lets
    // relayRequestIsDone wait for the released state in that case.
    repeatRelayRequest(request, type, type == kRefreshRequest && lifeTime == 0, wallNow(), 0);
}

// Decides whether a repeat is still needed. An allocation is done when the state says so, but
// binds and refreshes recur while the state stays the same, so they also need their own done flag,
// which refreshTick clears and the reply sets.
bool SVXUDPRelayLink::relayRequestIsDone(std::uint16_t type, bool sendItNow) const {
    const std::int32_t state = m_relayState.load();
    // True when the next refresh is more than a second away. It stays false until
    // startRelayRefreshTimer has set a time, so a bind sent before the allocation is answered
    // keeps repeating.
    const bool refreshAhead = m_nextRefreshTime > wallNow() + 1.0;
    switch (type) {
        case kAllocateRequest:
            return state >= kSVXRelayStateAllocated;
        case kChannelBindRequest:
            return state >= kSVXRelayStateBound && refreshAhead && m_channelRefreshDone;
        default:
            // The release ends once it is answered; the refresh timer no longer runs then.
            if (sendItNow)
                return state == kSVXRelayStateReleased;
            return state >= kSVXRelayStateAllocated && refreshAhead && m_alloclRefreshDone;
    }
}

// Sends a relay request and schedules the next attempt, until it is answered or five seconds have
// passed. Error replies do not stop it, as they change neither the state nor the done flags.
void SVXUDPRelayLink::repeatRelayRequest(const RequestBuffer& packet, std::uint16_t type, bool sendItNow,
                                         double startTime, int attempt) {
    if (wallNow() - startTime > kRequestTimeout) {
        SVX_LOG_ERROR(kLogCategory, "sendRelayRequestWithType - type(%04X) time out. (#scheduled:%p %d)",
                      static_cast<unsigned>(type), static_cast<const void*>(packet.get()), attempt);
        // When the release itself goes unanswered the link is declared released anyway, so the
        // delegate still hears of the disconnect. Other requests simply end.
        const std::int32_t state = m_relayState.load();
        if (state == kSVXRelayStateReleasing || state == kSVXRelayStateReleased)
            release(true);
        return;
    }
    // The first attempt is sent without this check, since a flag left from an earlier exchange
    // must not suppress a new request.
    if (attempt > 0 && relayRequestIsDone(type, sendItNow))
        return;
    const std::int32_t length = packet->length;
    const auto server = platform::SVXSockAddrWrapper::wrapperWithRecord(packet->remoteAddress);
    const SVXLinkSendResult result =
        server ? m_udpLink->sendPacketBufferToDestination(packet.get(), *server, hzquuid())
               : kSVXLinkSendResultInvalidParameter;
    if (result != kSVXLinkSendResultSuccess)
        SVX_LOG_ERROR(kLogCategory, "sendRelayRequestWithType - failed (%d).\n", static_cast<int>(result));
    else
        countSent(length);
    platform::Queue::main().asyncAfter(
        kRepeatInterval, [self = self(), packet, type, sendItNow, startTime, attempt] {
            self->repeatRelayRequest(packet, type, sendItNow, startTime, attempt + 1);
        });
}

void SVXUDPRelayLink::startRelayRefreshTimer() {
    // At most one timer runs; a further allocate response leaves it and its schedule alone.
    if (m_refreshTimer)
        return;
    m_nextRefreshTime = wallNow() + kRefreshInterval;
    // The link owns the timer, so a strong pointer in the block would keep the link alive through
    // its own timer and the destructor would never run.
    std::weak_ptr<SVXLink> weak = weak_from_this();
    m_refreshTimer = platform::Timer::create(
        platform::Queue::main(), kRefreshInterval, true,
        [weak] {
            if (auto link = std::static_pointer_cast<SVXUDPRelayLink>(weak.lock()))
                link->refreshTick();
        },
        platform::Timer::Options{1.0, "relay refresh", false});
    SVX_LOG_DEFAULT(kLogCategory, "startRelayRefreshTimer - timer (%p), nextRefresh (%.6f)",
                    static_cast<const void*>(m_refreshTimer.get()), m_nextRefreshTime);
    // The first refresh goes out at once.
    m_refreshTimer->setNextFire(0);
}

// Renews the allocation, and the channel too once it is bound. In states before Allocated or after
// Bound neither request is sent.
void SVXUDPRelayLink::refreshTick() {
    SVX_LOG_DEFAULT(kLogCategory, "Refresh Now (%.6f)! Next (%.6f)", wallNow(), m_nextRefreshTime);
    // Cleared before the requests go out: the flags still hold the last round's answers, and the
    // new repeats would stop after one send.
    m_alloclRefreshDone = false;
    m_channelRefreshDone = false;
    // Read once, so that both checks below judge the same state.
    const std::int32_t state = m_relayState.load();
    if (state >= kSVXRelayStateAllocated && state <= kSVXRelayStateBound)
        startRelayRequestWithType(kRefreshRequest, kRelayLifetime);
    if (state == kSVXRelayStateBound)
        startRelayRequestWithType(kChannelBindRequest, kRelayLifetime);
    // The start set this to 30 seconds ahead and the first tick comes at once, moving it to 60.
    // The time thus stays well ahead while a refresh is under way, and relayRequestIsDone can
    // accept the answer.
    m_nextRefreshTime += kRefreshInterval;
}

// ----- responses ---------------------------------------------------------------------------------

void SVXUDPRelayLink::processStunPacket(const std::vector<std::uint8_t>& bytes) {
    // The type given here is only a start value; the type used below is the one read from the
    // bytes.
    SVXStunMessage message(0);
    if (!message.read(bytes.data(), static_cast<std::int32_t>(bytes.size()))) {
        SVX_LOG_ERROR(kLogCategory, "processStunPacket failed.");
        return;
    }
    const auto type = static_cast<std::uint16_t>(message.type());
    // Only replies to a request sent by this link are handled; one with an unknown transaction ID
    // is logged and ignored.
    if (!m_stunReqToTransID.count(message.transactionID())) {
        const SVXStunTransactionID& id = message.transactionID();
        SVX_LOG_ERROR(kLogCategory, "processStunPacket - found no matching request, type (%04X) transID %@",
                      static_cast<unsigned>(type), dataValue(id.data(), id.size()));
        return;
    }
    switch (type) {
        case kAllocateResponse:
            SVX_LOG_DEFAULT(kLogCategory, "processStunPacket - receive ALLOCATE_RESPONSE");
            processAllocateResponse(message);
            return;
        case kRefreshResponse:
            SVX_LOG_DEFAULT(kLogCategory, "processStunPacket - receive REFRESH_RESPONSE");
            processRefreshResponse(message);
            return;
        case kChannelBindResponse:
            SVX_LOG_DEFAULT(kLogCategory, "processStunPacket - receive CHANNEL_BIND_RESPONSE");
            processChannelBindResponse(message);
            return;
        case kAllocateError:
        case kRefreshError:
        // Errors are only logged. The request keeps repeating, so a passing failure can still turn
        // into a success before the time-out.
        case kChannelBindError: {
            SVX_LOG_ERROR(kLogCategory, "processStunPacket - receive error response type (%04X).",
                          static_cast<unsigned>(type));
            SVXStunAttribute error;
            if (message.getAttribute(kSVXStunAttributeErrorCode, &error)) {
                // The length comes from the message, so it is limited to between 0 and the size of
                // the reason field before the text is read.
                const auto reasonLength = static_cast<std::size_t>(
                    std::clamp(error.errorCode.len, 0, static_cast<std::int32_t>(kSVXStunMaxReasonLength)));
                // The code is sent as a hundreds digit and a remainder: class 4 with number 37 is
                // shown as 437.
                SVX_LOG_ERROR(
                    kLogCategory, "processStunPacket - error code:(%u) reason:(%s)",
                    static_cast<unsigned>(error.errorCode.errorClass * 100 + error.errorCode.errorNumber),
                    std::string(error.errorCode.errorReason, reasonLength).c_str());
            }
            return;
        }
        default:
            SVX_LOG_ERROR(kLogCategory, "processStunPacket - receive invalid STUN message, type (%04X)",
                          static_cast<unsigned>(type));
    }
}

// Checks the reply fully before changing anything, then completes the relay parameters, moves the
// state on, starts the refresh timer and hands the parameters to the allocation handler.
void SVXUDPRelayLink::processAllocateResponse(const SVXStunMessage& message) {
    SVXStunAttribute mapped, integrity;
    if (!message.getAttribute(kSVXStunAttributeXorMappedAddress, &mapped) ||
        mapped.ss.family() != platform::kSVXAddressFamilyIPv4) {
        SVX_LOG_ERROR(kLogCategory, "processAllocateResponse - get XOR_MAPPED_ADDRESS failed.");
        return;
    }
    // At least 20 bytes are required because exactly 20 are copied into the token below.
    if (!message.getAttribute(kSVXStunAttributeMessageIntegrity, &integrity) ||
        integrity.binaryData.len < 20) {
        SVX_LOG_ERROR(kLogCategory, "processAllocateResponse - get MESSAGE_INTEGRITY failed.");
        return;
    }
    // Has a value here: an allocate request is written only from a held dictionary, and nothing in
    // the link's methods empties it again.
    platform::Value::Dict& parameters = *m_requestResponseDictionary;
    parameters["LvqRelayParameter_SelfRelayNatIP"] = dataValue(mapped.ss.bytes + 4, 4);
    parameters["LvqRelayParameter_SelfRelayNatPort"] =
        platform::Value(std::uint64_t{hostOrderPort(mapped.ss)});
    parameters["LvqRelayParameter_Token"] = dataValue(integrity.binaryData.data, 20);
    m_alloclRefreshDone = true;
    const std::int32_t state = m_relayState.load();
    // Only ever moves forward. If the relay update came first the state is already Binding, and
    // setting it to Allocated would lose that.
    if (state < kSVXRelayStateAllocated)
        m_relayState.store(kSVXRelayStateAllocated);
    if (!m_refreshTimer) {
        if (state > kSVXRelayStateAllocated)
            SVX_LOG_DEFAULT(kLogCategory,
                            "Current relayState (%d), relayUpdatePush arrived before AllocateResponse.",
                            static_cast<int>(state));
        startRelayRefreshTimer();
    }
    SVX_LOG_DEFAULT(kLogCategory, "processAllocateResponse - calling allocation completion block");
    if (m_allocationHandler)
        m_allocationHandler(parameters, std::nullopt);
}

// Handles the answer to the first bind as well as to the renewals from refreshTick; only the first
// one connects the link.
void SVXUDPRelayLink::processChannelBindResponse(const SVXStunMessage& message) {
    if (!message.hasAttribute(kSVXStunAttributeMessageIntegrity)) {
        SVX_LOG_ERROR(kLogCategory, "processChannelBindResponse - get MESSAGE_INTEGRITY failed.");
        return;
    }
    // Set before the early return, because a renewal on a bound channel also waits for this flag
    // to stop repeating.
    m_channelRefreshDone = true;
    // Keeps a renewal from being told as a new connect, and a late answer from reviving a link
    // that is already being released.
    if (m_relayState.load() >= kSVXRelayStateBound)
        return;
    m_relayState.store(kSVXRelayStateBound);
    // The channel header that sendData puts before the data takes these four bytes.
    m_headerOverhead.store(4);
    // The state was stored beforehand, so the log line and the delegate already see the link as
    // connected.
    SVX_LOG_DEFAULT(kLogCategory, "processChannelBindResponse - connected to device [%@], SVXLinkState [%s]",
                    hzquuid(), SVXLinkStateLabel(state()));
    if (auto d = delegate())
        d->linkDidConnectForDeviceUniqueID(*this, deviceUniqueID(), hzquuid());
}

void SVXUDPRelayLink::processRefreshResponse(const SVXStunMessage& message) {
    m_alloclRefreshDone = true;
    SVXStunAttribute lifetime;
    // A lifetime of 0 answers the request sent by stopLink and means the allocation is gone. An
    // ordinary refresh brings another value and needs nothing beyond the flag.
    if (message.getAttribute(kSVXStunAttributeLifetime, &lifetime) && lifetime.u32 == 0)
        release(false);
}

// Reached from the reply with lifetime 0 or from the time-out of the release request; timedOut
// changes only what is logged.
void SVXUDPRelayLink::release(bool timedOut) {
    // Only the move into "released" is told: a late time-out after the answer tells nothing more.
    if (m_relayState.exchange(kSVXRelayStateReleased) == kSVXRelayStateReleased)
        return;
    if (timedOut)
        SVX_LOG_DEFAULT(kLogCategory, "SVXUDPRelayLink time out, SVXLinkState (%s)",
                        SVXLinkStateLabel(state()));
    else
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Received RefreshResponse with lifetime 0, relay is now discarded, SVXLinkState (%s) RC (%d).",
            SVXLinkStateLabel(state()), static_cast<int>(weak_from_this().use_count()));
    if (auto d = delegate())
        d->linkDidDisconnectForDeviceUniqueID(*this, deviceUniqueID(), hzquuid());
}

// ----- stopping ----------------------------------------------------------------------------------

void SVXUDPRelayLink::stopLink() {
    // Stops in a fixed order: the timer first, so that no refresh renews the allocation while it
    // is being given back, then the handlers, so that late replies call nobody, and last the
    // release request. The disconnect is not told here but from release().
    SVX_LOG_DEFAULT(kLogCategory, "=== stopLink ===");
    if (m_refreshTimer) {
        SVX_LOG_DEFAULT(kLogCategory, "cancel relay refreshTimer %p...",
                        static_cast<const void*>(m_refreshTimer.get()));
        m_refreshTimer->invalidate();
        m_refreshTimer.reset();
    }
    if (m_inviteDataHandler) {
        SVX_LOG_DEFAULT(kLogCategory, "Invalidate inviteDataHandler %p",
                        static_cast<const void*>(&m_inviteDataHandler));
        m_inviteDataHandler = nullptr;
    }
    if (m_allocationHandler) {
        SVX_LOG_DEFAULT(kLogCategory, "Invalidate allocationHandler %p",
                        static_cast<const void*>(&m_allocationHandler));
        m_allocationHandler = nullptr;
    }
    if (m_cancelHandler) {
        SVX_LOG_DEFAULT(kLogCategory, "Invalidate cancelHandler %p",
                        static_cast<const void*>(&m_cancelHandler));
        m_cancelHandler = nullptr;
    }
    // Must precede the request, as the time-out in repeatRelayRequest completes the release only
    // if it finds the state Releasing or Released.
    m_relayState.store(kSVXRelayStateReleasing);
    SVX_LOG_DEFAULT(kLogCategory, "Discard relay start ... SVXLinkState [%s]", SVXLinkStateLabel(state()));
    startRelayRequestWithType(kRefreshRequest, 0);
}

// ----- receiving (transport thread) --------------------------------------------------------------

void SVXUDPRelayLink::linkDidConnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                                      const std::string&) {
    // Not expected: the inner UDP link reports a connect when a destination is set, and this class
    // sets none but names the address in each send.
    SVX_LOG_ERROR(kLogCategory, "Something is NOT right!");
}

void SVXUDPRelayLink::linkDidDisconnectForDeviceUniqueID(SVXLinkEventSource&, const SVXOptionalString&,
                                                         const std::string&) {
    SVX_LOG_ERROR(kLogCategory, "Something is NOT right!");
}

// Sorts datagrams from the inner link on the transport thread. Data is passed on at once;
// discovery and STUN replies are copied to the main queue, where the rest of the relay state is
// handled. False is returned only for an empty packet; a dropped one counts as handled.
bool SVXUDPRelayLink::linkDidReceivePacket(SVXLinkEventSource&, platform::SVXLinkPacketBuffer& packet,
                                           const SVXOptionalString&, const std::string&) {
    if (packet.length <= 0 || !packet.data)
        return false;
    const auto length = static_cast<std::size_t>(packet.length);
    const std::uint8_t* bytes = packet.data;
    bool fromDiscovery, fromRelay;
    {
        // Both comparisons are made under one lock, since the addresses can be changed meanwhile
        // by the calls that start discovery and allocation.
        std::lock_guard lock(m_serverLock);
        fromDiscovery = SVXSockAddrIsSet(m_brisholmServerAddress) &&
                        SVXSockAddrIsEqual(packet.remoteAddress, m_brisholmServerAddress);
        fromRelay = SVXSockAddrIsSet(m_relayServerAddress) &&
                    SVXSockAddrIsEqual(packet.remoteAddress, m_relayServerAddress);
    }
    // ChannelData starts with the bits 01 (its channel number); discovery replies start 00, so a
    // 16-byte ChannelData is still data.
    const bool channelData = length >= kChannelDataHeaderLength && (bytes[0] & 0xC0) == 0x40;
    // Channel data is ruled out first, because 12 bytes of data plus the 4-byte header have the
    // same length as a discovery reply.
    const bool brisholm = !channelData && length == kBrisholmLength;
    // The discovery server gives only its replies; everything else comes from the relay server.
    if (!(brisholm ? fromDiscovery || fromRelay : fromRelay)) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "didReceivePacket - packet (%uB) from [%s] is not from a relay server, drop",
                        static_cast<unsigned>(length), text(packet.remoteAddress).c_str());
        return true;
    }
    // Counted before sorting, so the totals include control replies and channel headers. Relaxed
    // order is enough, as the counters guard no other data.
    m_totalPacketsReceived.fetch_add(1, std::memory_order_relaxed);
    m_totalBytesReceived.fetch_add(length, std::memory_order_relaxed);

    // Too short to hold a channel header, so it is handed on unchanged.
    if (length < kChannelDataHeaderLength) {
        SVX_LOG_DEBUG(kLogCategory, "didReceivePacket - data packet");
        deliverData(packet);
    } else if (channelData) {
        SVX_LOG_DEBUG(kLogCategory, "didReceivePacket - ChannelData (len:%d B)", static_cast<int>(length));
        // The header is skipped in place, without copying: start, remaining room and length move
        // together by 4. A packet of 20 bytes becomes 16 bytes of data, and one of just 4 becomes
        // empty.
        packet.data += kChannelDataHeaderLength;
        packet.capacity -= kChannelDataHeaderLength;
        packet.length =
            std::max<std::int32_t>(packet.length - static_cast<std::int32_t>(kChannelDataHeaderLength), 0);
        deliverData(packet);
    } else if (brisholm) {
        SVX_LOG_DEFAULT(kLogCategory, "didReceivePacket - Brisholm, relayState(%d)",
                        static_cast<int>(relayState()));
        // The bytes are copied because the packet belongs to the caller and may be reused before
        // the main queue runs the block.
        platform::Queue::main().async(
            [self = self(), copy = std::vector<std::uint8_t>(bytes, bytes + length)] {
                self->processBrisholmResponse(copy);
            });
    } else if (length < kSVXStunHeaderLength) {
        // Shorter than a STUN header, so it cannot be a control message and is treated as data.
        SVX_LOG_DEBUG(kLogCategory, "didReceivePacket - data packet");
        deliverData(packet);
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "didReceivePacket - STUN packet [type:%04X %@]",
                        static_cast<unsigned>(bytes[1] << 8 | bytes[2]), dataValue(bytes, length));
        platform::Queue::main().async(
            [self = self(), copy = std::vector<std::uint8_t>(bytes, bytes + length)] {
                self->processStunPacket(copy);
            });
    }
    return true;
}

// The delegate sees this link and its own device identifier as the source, not the inner UDP link.
void SVXUDPRelayLink::deliverData(platform::SVXLinkPacketBuffer& packet) {
    if (auto d = delegate())
        d->linkDidReceivePacket(*this, packet, deviceUniqueID(), hzquuid());
}

// ----- sending -----------------------------------------------------------------------------------

SVXLinkSendResult SVXUDPRelayLink::sendData(const platform::Value::Data& data,
                                            const SVXOptionalString& toDeviceID) {
    // The channel number is valid only after the bind, so nothing is sent up to and including
    // Binding.
    if (m_relayState.load() <= kSVXRelayStateBinding) {
        SVX_LOG_ERROR(kLogCategory, "sendData - SVXUDPRelayLink is not ready.");
        return kSVXLinkSendResultUnknownError;
    }
    if (data.empty()) {
        SVX_LOG_ERROR(kLogCategory, "sendData - empty data, ignore");
        return kSVXLinkSendResultUnknownError;
    }
    const std::size_t total = data.size() + kChannelDataHeaderLength;
    // Two limits: the header has 16 bits for the data length, and the header and data together
    // must fit one packet buffer.
    if (data.size() > 0xFFFF || total > platform::kSVXLinkPacketBufferDefaultRoom) {
        SVX_LOG_ERROR(kLogCategory, "sendData - data too large (%zu B)", data.size());
        return kSVXLinkSendResultMessageTooBig;
    }
    platform::SVXLinkPacketBuffer* packet = platform::SVXLinkPacketBufferCreateWithStart(0);
    // For channel 0x6344 and 300 bytes of data the header is 63 44 01 2C.
    packet->data[0] = static_cast<std::uint8_t>(m_channelNumber >> 8);
    packet->data[1] = static_cast<std::uint8_t>(m_channelNumber);
    packet->data[2] = static_cast<std::uint8_t>(data.size() >> 8);
    packet->data[3] = static_cast<std::uint8_t>(data.size());
    std::memcpy(packet->data + kChannelDataHeaderLength, data.data(), data.size());
    packet->length = static_cast<std::int32_t>(total);
    SVX_LOG_DEBUG(kLogCategory, "sendData - %d B.", static_cast<int>(total));
    const auto server = platform::SVXSockAddrWrapper::wrapperWithRecord(relayServerAddress());
    if (!server) {
        // The packet has not been handed to the UDP link yet, so it must be released here.
        platform::SVXLinkPacketBufferRelease(packet);
        return kSVXLinkSendResultNotConnected;
    }
    // The UDP link takes over the packet, which is not marked callerOwned. It must not be touched
    // afterwards, so the count below uses total and not the packet's length.
    const SVXLinkSendResult result = m_udpLink->sendPacketBufferToDestination(packet, *server, toDeviceID);
    if (result == kSVXLinkSendResultSuccess)
        countSent(static_cast<std::int32_t>(total));
    return result;
}

// A negative length counts as 0 bytes; cast directly to an unsigned number it would add a huge
// value to the total.
void SVXUDPRelayLink::countSent(std::int32_t length) {
    m_totalPacketsSent.fetch_add(1, std::memory_order_relaxed);
    m_totalBytesSent.fetch_add(static_cast<std::uint64_t>(std::max(length, 0)), std::memory_order_relaxed);
}

// Ready-made packets are not sent over this link; data goes through sendData. The buffer is still
// released here, because callers hand it over whatever the result, unless they marked it as their
// own.
SVXLinkSendResult SVXUDPRelayLink::sendPacketBuffer(platform::SVXLinkPacketBuffer* packet,
                                                    const SVXOptionalString&, const SVXOptionalString&) {
    platform::SVXLinkPacketBufferReleaseUnlessCallerOwned(packet);
    return kSVXLinkSendResultNotSupported;
}

// ----- statistics --------------------------------------------------------------------------------

std::optional<std::string> SVXUDPRelayLink::generateLinkReport(double time, bool isCurrentLink) {
    // The totals are read once and used both for the report and as the next baseline, so traffic
    // arriving in between is counted in the following report and not lost.
    const SVXLinkTraffic total = traffic();
    std::optional<std::string> report;
    // The first call only records the baseline, whatever the caller's time.
    if (m_hasReportBaseline)
        report = SVXLinkReportLines(isCurrentLink, "UDPRelay ", SVXLinkStateLabel(state()), total, m_previous,
                                    time - m_previousReportTime);
    m_hasReportBaseline = true;
    m_previous = total;
    // Only the difference between two calls matters: times of 100 and then 101 give a span of 1
    // second.
    m_previousReportTime = time;
    return report;
}

// The four counters are read one after another, so under traffic they may differ by a packet that
// is just being counted.
SVXLinkTraffic SVXUDPRelayLink::traffic() const {
    SVXLinkTraffic total;
    total.bytesSent = m_totalBytesSent.load(std::memory_order_relaxed);
    total.packetsSent = m_totalPacketsSent.load(std::memory_order_relaxed);
    total.bytesReceived = m_totalBytesReceived.load(std::memory_order_relaxed);
    total.packetsReceived = m_totalPacketsReceived.load(std::memory_order_relaxed);
    return total;
}

platform::Value::Dict SVXUDPRelayLink::copyLinkStatsDict() {
    return SVXLinkStatsDict(traffic());
}

}  // namespace svx
