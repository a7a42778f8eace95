/*
 * Carries packets between a link's owner and the proximity service for one peer. Outgoing packets
 * pass sendPacketBuffer(), which frames them in place and hands them to the manager or keeps one
 * framed copy; hasSpaceAvailableNow() later sends that copy or reopens the slot. Incoming items
 * pass receiveNow(), which checks and unframes them in one reused buffer and lends that to the
 * delegate. start() has to come first, as sends are refused until the state is connected.
 */
#include "daemon/links/btle_link.h"

#include <cstring>
#include <utility>

#include "platform/clock.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "BTLELink";
constexpr std::uint8_t kChecksumFlag = 0x80;

}  // namespace

// make_shared gives the link the shared ownership that onTransportThread() relies on when it calls
// shared_from_this().
std::shared_ptr<SVXBTLELink> SVXBTLELink::initWithHxqLinkManager(
    std::weak_ptr<SVXHxqPacketSendingProtocol> hxqLinkManager, const std::string& identifier,
    std::shared_ptr<platform::TransportThread> transportThread) {
    return std::make_shared<SVXBTLELink>(std::move(hxqLinkManager), identifier, std::move(transportThread));
}

SVXBTLELink::SVXBTLELink(std::weak_ptr<SVXHxqPacketSendingProtocol> hxqLinkManager,
                         const std::string& identifier,
                         std::shared_ptr<platform::TransportThread> transportThread)
    : SVXLinkWithIdentity(std::nullopt, identifier),
      m_linkID(identifier),
      m_peerID(platform::UUID::parse(identifier)),
      m_hxqLinkManager(std::move(hxqLinkManager)),
      m_transportThread(std::move(transportThread)),
      m_previousReportTime(platform::Clock::monotonicNow()) {}

// Queued work holds a strong reference to the link, so this cannot run while a hop is pending.
SVXBTLELink::~SVXBTLELink() {
    platform::SVXLinkPacketBufferRelease(m_incomingPacketBuffer);
}

// The captured strong reference keeps the link alive until the block has run. Cancelled work is
// dropped without touching the link's state. Without a thread the work has finished by the time
// this returns.
void SVXBTLELink::onTransportThread(std::function<void(SVXBTLELink&)> work) {
    auto self = std::static_pointer_cast<SVXBTLELink>(shared_from_this());
    if (!m_transportThread) {
        work(*self);
        return;
    }
    m_transportThread->addBlock([self, work = std::move(work)](bool cancelled) {
        if (!cancelled)
            work(*self);
    });
}

void SVXBTLELink::start() {
    if (m_state.load() >= kSVXLinkStateDisconnected)
        return;
    // Slot and state are set before the delegate is told, so a packet it sends from inside the
    // callback goes straight out.
    m_hasSpaceAvailable = true;
    m_state = kSVXLinkStateConnected;
    if (auto d = delegate())
        d->linkDidConnectForDeviceUniqueID(*this, std::nullopt, hzquuid());
}

SVXLinkSendResult SVXBTLELink::sendToManager(const std::uint8_t* bytes, std::size_t length) {
    auto manager = m_hxqLinkManager.lock();
    if (!manager || !m_peerID)
        return kSVXLinkSendResultNotConnected;
    return manager->sendData(bytes, length, *m_peerID);
}

SVXLinkSendResult SVXBTLELink::sendPacketBuffer(platform::SVXLinkPacketBuffer* packet,
                                                const SVXOptionalString&,
                                                const SVXOptionalString& toHzquuid) {
    if (!packet)
        return kSVXLinkSendResultInvalidParameter;
    // The buffer is ours from here on, whatever the result.
    struct Release {
        platform::SVXLinkPacketBuffer* packet;
        ~Release() { platform::SVXLinkPacketBufferReleaseUnlessCallerOwned(packet); }
    } release{packet};

    if (toHzquuid && *toHzquuid != hzquuid())
        return kSVXLinkSendResultWrongDevice;
    if (m_state.load() != kSVXLinkStateConnected)
        return kSVXLinkSendResultNotConnected;
    // Checked before the slot, so a later packet cannot overtake the waiting one. The flag lets
    // the delegate hear of room after this refusal.
    if (m_outgoingData) {
        m_shouldSendHasSpaceAvailable = true;
        return kSVXLinkSendResultBufferFull;
    }
    // An empty packet has no first byte to frame; the other side would drop it as corrupt.
    if (!packet->data || packet->length <= 0)
        return kSVXLinkSendResultInvalidParameter;

    const std::uint8_t first = packet->data[0];
    // Framing adds two bytes behind the first: 80 01 02 03 04 becomes 80 hi lo 01 02 03 04, so
    // length goes from 5 to 7. The checksum is taken before any byte moves, and the length check
    // above keeps rest from wrapping below zero.
    if (first & kChecksumFlag) {
        const std::size_t rest = static_cast<std::size_t>(packet->length) - 1;
        const std::uint16_t checksum = platform::bufferChecksum(packet->data + 1, rest, first);
        const auto headRoom = static_cast<std::size_t>(packet->data - packet->storage());
        if (headRoom >= 2) {
            // The start steps back two bytes, so the payload already sits at offset 3 and just the
            // first byte has to be copied.
            packet->data -= 2;
            packet->capacity += 2;
            packet->data[0] = first;
        } else if (static_cast<std::size_t>(packet->capacity) >= rest + 3) {
            // No head room: the rest moves up instead.
            std::memmove(packet->data + 3, packet->data + 1, rest);
        } else {
            return kSVXLinkSendResultMessageTooBig;
        }
        packet->data[1] = static_cast<std::uint8_t>(checksum >> 8);
        packet->data[2] = static_cast<std::uint8_t>(checksum & 0xFF);
        packet->length += 2;
    }

    const auto length = static_cast<std::size_t>(packet->length);
    if (m_hasSpaceAvailable) {
        m_total.bytesSent += length;
        ++m_total.packetsSent;
        m_hasSpaceAvailable = false;
        return sendToManager(packet->data, length);
    }
    // The buffer may be released on return, so the bytes are copied. They are already framed, go
    // out later as they are, and count as sent only then.
    m_outgoingData.emplace(packet->data, packet->data + length);
    m_shouldSendHasSpaceAvailable = true;
    return kSVXLinkSendResultSuccessWait;
}

void SVXBTLELink::setHasSpaceAvailable(bool hasSpaceAvailable) {
    onTransportThread(
        [hasSpaceAvailable](SVXBTLELink& self) { self.hasSpaceAvailableNow(hasSpaceAvailable); });
}

void SVXBTLELink::hasSpaceAvailableNow(bool hasSpaceAvailable) {
    SVX_LOG_DEBUG(kLogCategory, "setHasSpaceAvailable %@", hasSpaceAvailable ? "YES" : "NO");
    if (!hasSpaceAvailable) {
        m_hasSpaceAvailable = false;
        return;
    }
    if (m_outgoingData) {
        // The delegate hears of room only after the service has reported this send too.
        const platform::Value::Data waiting = std::move(*m_outgoingData);
        // Moving the bytes out leaves the optional engaged, so this reset is what empties the
        // waiting place.
        m_outgoingData.reset();
        m_total.bytesSent += waiting.size();
        ++m_total.packetsSent;
        m_hasSpaceAvailable = false;
        (void)sendToManager(waiting.data(), waiting.size());
        return;
    }
    m_hasSpaceAvailable = true;
    if (m_shouldSendHasSpaceAvailable) {
        // Cleared before the call, so a delegate that fills the link again from inside it can set
        // the flag anew and still hear of the next room.
        m_shouldSendHasSpaceAvailable = false;
        if (auto d = delegate())
            d->linkHasSpaceAvailable(*this, true, std::nullopt, hzquuid());
    }
}

void SVXBTLELink::didReceiveData(const platform::Value::Data& data) {
    onTransportThread([data](SVXBTLELink& self) { self.receiveNow(data); });
}

// Undoes the two-byte shift made by unframing. Without it each framed item would start two bytes
// further on and leave two bytes less capacity.
void SVXBTLELink::resetIncomingBuffer() {
    m_incomingPacketBuffer->data =
        m_incomingPacketBuffer->storage() + platform::kSVXLinkPacketBufferReceiveHeadRoom;
    m_incomingPacketBuffer->capacity = static_cast<std::uint32_t>(kSVXBTLELinkMaxItem);
    m_incomingPacketBuffer->length = 0;
}

void SVXBTLELink::receiveNow(const platform::Value::Data& data) {
    const int length = static_cast<int>(data.size());
    SVX_LOG_DEBUG(kLogCategory, "didReceiveData length %uB", static_cast<unsigned>(data.size()));
    m_total.bytesReceived += data.size();
    ++m_total.packetsReceived;
    // The limit equals the receive buffer's capacity, so the copy below fits. Dropped items have
    // already been counted above.
    if (data.size() > kSVXBTLELinkMaxItem) {
        SVX_LOG_DEFAULT(kLogCategory, "Received data too big (%d) - rejecting", length);
        return;
    }
    if (data.empty() || ((data[0] & kChecksumFlag) && data.size() < 3)) {
        SVX_LOG_DEFAULT(kLogCategory, "Data corruption! Too short for its frame (%d): %@", length,
                        platform::Value(data));
        return;
    }
    if (!m_incomingPacketBuffer) {
        m_incomingPacketBuffer = platform::SVXLinkPacketBufferCreateWithStart(
            platform::kSVXLinkPacketBufferReceiveHeadRoom, static_cast<std::uint32_t>(kSVXBTLELinkMaxItem));
    }
    platform::SVXLinkPacketBuffer& buffer = *m_incomingPacketBuffer;
    std::memcpy(buffer.data, data.data(), data.size());
    buffer.length = length;

    const std::uint8_t first = data[0];
    if (first & kChecksumFlag) {
        const std::uint16_t received = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
        const std::uint16_t computed = platform::bufferChecksum(buffer.data + 3, data.size() - 3, first);
        if (received != computed) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Data corruption! Checksum check failed (old:%04x new:%04x) data(%d): %@",
                            static_cast<unsigned>(received), static_cast<unsigned>(computed), length,
                            platform::Value(data));
            resetIncomingBuffer();
            return;
        }
        // The start moves onto the low checksum byte, which the first byte then overwrites: 80 hi
        // lo 01 02 becomes 80 01 02, length 5 to 3, and the payload stays where it is.
        buffer.data += 2;
        buffer.capacity -= 2;
        buffer.length -= 2;
        buffer.data[0] = first;
    }
    if (auto d = delegate()) {
        if (!d->linkDidReceivePacket(*this, buffer, std::nullopt, hzquuid()))
            SVX_LOG_DEFAULT(kLogCategory, "Data corruption! This data did not decode(%d): %@", length,
                            platform::Value(data));
    }
    resetIncomingBuffer();
}

std::optional<std::string> SVXBTLELink::generateLinkReport(double time, bool isCurrentLink) {
    return SVXLinkTakeReport(isCurrentLink, "BTLE     ", SVXLinkStateLabel(state()), m_total, m_previous,
                             m_previousReportTime, time);
}

// There is no hop here or in generateLinkReport(), so both belong on the thread that owns the
// counters.
platform::Value::Dict SVXBTLELink::copyLinkStatsDict() {
    return SVXLinkStatsDict(m_total);
}

}  // namespace svx
