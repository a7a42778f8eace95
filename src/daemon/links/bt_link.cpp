/*
 * Carries packets over a pipe's non-blocking stream socket, each behind a one- or two-byte length
 * and with a checksum if its first byte has the high bit set. initWithPipe builds the link and
 * start puts the socket on the transport thread; the first writable event marks it connected, and
 * sends are refused before that. At most one unfinished frame waits in the link for the write
 * handler to flush. The read handler cuts the stream into packets for the delegate. A bad length,
 * checksum or packet makes it report to the peer, discard input until the socket runs dry and
 * parse afresh.
 */
#include "daemon/links/bt_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "daemon/core/daemon_housekeeping.h"
#include "daemon/core/monotonic_time.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

using platform::SVXLinkPacketBuffer;
using platform::SVXLinkPacketBufferCreateWithStart;
using platform::SVXLinkPacketBufferRelease;
using platform::SVXLinkPacketBufferReleaseUnlessCallerOwned;

namespace {
constexpr const char* kLogCategory = "BTLink";
constexpr const char* kDiagnosticsCategory = "SVXBTLink";
constexpr const char* kLinkManagerCategory = "LinkManager";
constexpr std::uint32_t kTraceSent = 0x2B090040;
constexpr std::uint32_t kTraceReceived = 0x2B090044;
constexpr std::uint32_t kMetricDataCorruption = 0x270009;
constexpr std::uint32_t kHeadRoom = platform::kSVXLinkPacketBufferReceiveHeadRoom;
// Room a send needs in front of the packet: a checksum and a long prefix.
constexpr std::uint32_t kFrameHeadRoom = 4;

// ENOBUFS counts as a full socket too, so a send that meets it keeps the frame for later instead
// of closing the link. Reads test only EAGAIN and EWOULDBLOCK.
bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS;
}

std::uint32_t headRoomOf(const SVXLinkPacketBuffer& buffer) {
    return static_cast<std::uint32_t>(buffer.data - buffer.storage());
}
}  // namespace

// The result is the number of bytes still missing: positive for an incomplete frame, zero for an
// exact one, negative when bytes of a following frame are already there. The room is the largest
// whole frame the buffer can hold; a longer one could never be completed and gives
// kSVXBTLinkFrameBadLength, which callers test for before looking at the sign.
SVXBTLinkFrameHeader SVXBTLinkParseFrameHeader(const SVXLinkPacketBuffer& buffer, std::uint32_t room) {
    SVXBTLinkFrameHeader header;
    if (buffer.length <= 0) {
        // Without a complete prefix the real need is unknown. A positive value is enough, since
        // callers then just wait for more input.
        header.result = 2;
        return header;
    }
    const std::uint8_t b0 = buffer.data[0];
    if (b0 & 0x80) {
        if (buffer.length < 2) {
            header.result = 2;
            return header;
        }
        header.prefixLength = 2;
        // Seven bits of the first byte lead and the second byte follows: 0x81 0x2C is (1 << 8) |
        // 0x2C = 300 payload bytes, 302 with the prefix. With 100 bytes held, the result is 202.
        header.payloadLength = ((b0 & 0x7F) << 8) | buffer.data[1];
    } else {
        header.prefixLength = 1;
        header.payloadLength = b0;
    }
    const std::int64_t total = header.prefixLength + header.payloadLength;
    header.result =
        total > room ? kSVXBTLinkFrameBadLength : static_cast<std::int32_t>(total - buffer.length);
    return header;
}

std::shared_ptr<SVXBTLink> SVXBTLink::initWithPipe(platform::HzqScalablePipePtr pipe,
                                                   const SVXOptionalString& deviceUniqueID,
                                                   const SVXOptionalString&,
                                                   std::shared_ptr<platform::TransportThread> transportThread,
                                                   SVXBTLinkEnvironment environment) {
    if (!pipe || !transportThread)
        return nullptr;
    const auto socket = pipe->outputStreamNativeSocket();
    if (!socket) {
        SVX_LOG_ERROR(kLogCategory, "output stream of pipe %@ gave no native socket handle", pipe);
        return nullptr;
    }
    SVX_LOG_DEFAULT(kLogCategory, "retrieved native socket %d from pipe %@", *socket, pipe);
    // The read loops stop on EAGAIN, so the socket has to be non-blocking; a blocking one would
    // hold up the transport thread. The flags are read first so that O_NONBLOCK is added to them
    // and the others stay as they were.
    const int flags = ::fcntl(*socket, F_GETFL);
    if (flags < 0) {
        SVX_LOG_ERROR(kLogCategory, "fcntl(F_GETFL) failed with socket %d", *socket);
        return nullptr;
    }
    ::fcntl(*socket, F_SETFL, flags | O_NONBLOCK);
    std::shared_ptr<SVXBTLink> link(new SVXBTLink(std::move(pipe), *socket, deviceUniqueID,
                                                  std::move(transportThread), std::move(environment)));
    if (const auto& peer = link->m_pipe->peer()) {
        // Registered here and not in the constructor because a weak pointer needs the shared_ptr
        // to exist first. A strong capture would let the observer keep the link alive, and the
        // destructor, which removes the observer, would not get to run.
        std::weak_ptr<SVXBTLink> weak = link;
        link->m_hostStateObserver = peer->addHostStateObserver([weak] {
            if (auto strong = weak.lock())
                strong->hostStateDidChange();
        });
    }
    return link;
}

SVXBTLink::SVXBTLink(platform::HzqScalablePipePtr pipe, int socket, const SVXOptionalString& deviceUniqueID,
                     std::shared_ptr<platform::TransportThread> transportThread,
                     SVXBTLinkEnvironment environment)
    : m_pipe(std::move(pipe)),
      m_transport(std::move(transportThread)),
      m_environment(std::move(environment)),
      m_socket(socket),
      m_hzquuid(kSVXDefaultPairedDeviceID),
      m_deviceUniqueID(deviceUniqueID),
      m_previousReportTime(SVXMonotonicTime()) {
    // One report buffer lasts for the link's whole life. Marked caller-owned, it comes back from
    // sendPacketBuffer() instead of being released, so it can serve for the next corruption too.
    m_corruptionReport = SVXLinkPacketBufferCreateWithStart(kHeadRoom);
    m_corruptionReport->callerOwned = true;
}

SVXBTLink::~SVXBTLink() {
    // The socket leaves the thread before the buffers its handlers work on are released.
    invalidate();
    SVXLinkPacketBufferRelease(m_currentIncomingPacket);
    SVXLinkPacketBufferRelease(m_currentOutgoingPacket);
    SVXLinkPacketBufferRelease(m_corruptionReport);
    if (m_hostStateObserver && m_pipe->peer())
        m_pipe->peer()->removeHostStateObserver(m_hostStateObserver);
    SVX_LOG_DEFAULT(kLogCategory, "releasing pipe %@", m_pipe);
}

std::shared_ptr<SVXBTLink> SVXBTLink::self() {
    return std::static_pointer_cast<SVXBTLink>(shared_from_this());
}

std::string SVXBTLink::hzquuid() const {
    std::lock_guard lock(m_propertyLock);
    return m_hzquuid;
}

void SVXBTLink::setHzquuid(const std::string& hzquuid) {
    std::lock_guard lock(m_propertyLock);
    m_hzquuid = hzquuid;
}

SVXOptionalString SVXBTLink::deviceUniqueID() const {
    std::lock_guard lock(m_propertyLock);
    return m_deviceUniqueID;
}

void SVXBTLink::setDeviceUniqueID(const SVXOptionalString& deviceUniqueID) {
    std::lock_guard lock(m_propertyLock);
    m_deviceUniqueID = deviceUniqueID;
}

// The strong pointer returned keeps the delegate alive during a call, and the lock is dropped
// before that call is made, so a delegate can use the locked accessors without a deadlock. The
// result is null once the delegate is gone.
std::shared_ptr<SVXLinkDelegate> SVXBTLink::delegate() const {
    std::lock_guard lock(m_propertyLock);
    return m_delegate.lock();
}

void SVXBTLink::setDelegate(std::weak_ptr<SVXLinkDelegate> delegate) {
    std::lock_guard lock(m_propertyLock);
    m_delegate = std::move(delegate);
}

void SVXBTLink::start() {
    if (m_socket < 0)
        return;
    // The handlers hold the link until invalidate() takes the socket off the thread.
    auto strong = self();
    m_transport->addSocket(
        m_socket,
        [strong] {
            // invalidate() may run inside the handler and drop the stored closure along with its
            // reference; this local copy keeps the link alive until the handler returns.
            auto keep = strong;
            keep->processIncomingPacket();
        },
        [strong] {
            auto keep = strong;
            keep->processOutgoingPacket();
        });
    // A freshly added socket counts as having write events on. The first of them is what moves the
    // link to connected in processOutgoingPacket().
    m_writeSuspended = false;
}

// Can be called repeatedly: -1 marks a socket already taken off the thread. The descriptor is not
// closed here, as it was obtained from the pipe, which m_pipe holds until the link is destroyed.
// Removing the handlers can drop the last reference to the link, so a caller that goes on using it
// needs one of its own.
void SVXBTLink::invalidate() {
    if (m_socket == -1)
        return;
    m_transport->removeSocket(m_socket);
    m_socket = -1;
}

void SVXBTLink::reportSpace(bool available) {
    if (auto d = delegate())
        d->linkHasSpaceAvailable(*this, available, deviceUniqueID(), hzquuid());
}

// Write events are wanted for the first writability and while a frame waits. With nothing to send,
// a socket with free space would keep waking the thread. The flag keeps suspends and resumes
// paired.
void SVXBTLink::suspendWriteEvents() {
    if (m_writeSuspended || m_socket < 0)
        return;
    m_transport->suspendSocket(m_socket, platform::TransportThread::kDirectionWrite);
    m_writeSuspended = true;
}

// ----- sending ---------------------------------------------------------------------------------

void SVXBTLink::finishFrame(SVXLinkPacketBuffer* frame, bool trace) {
    // frameLength is the whole frame with prefix and checksum, kept apart from length, which
    // shrinks as parts are written. A frame counts once, when its last byte has been handed to the
    // socket.
    m_totalBytesSent += static_cast<std::uint64_t>(frame->frameLength);
    ++m_totalPacketsSent;
    if (trace && m_environment.trace)
        m_environment.trace(kTraceSent);
}

// A packet that is not caller-owned is used up whatever the result: refused, sent or kept as the
// pending frame. A caller-owned one can be reused on return. SuccessWait means the link has taken
// the packet and flushes the rest itself, so sending it again would duplicate it; BufferFull means
// it was not sent.
SVXLinkSendResult SVXBTLink::sendPacketBuffer(SVXLinkPacketBuffer* packet, const SVXOptionalString&,
                                              const SVXOptionalString& toHzquuid) {
    if (!packet)
        return kSVXLinkSendResultInvalidParameter;
    if (toHzquuid && *toHzquuid != hzquuid()) {
        SVXLinkPacketBufferReleaseUnlessCallerOwned(packet);
        return kSVXLinkSendResultWrongDevice;
    }
    // Read before framing, which puts the length prefix in data[0].
    const bool trace = packet->data && packet->length > 0 && (packet->data[0] & kSVXLinkTraceFlag);
    if (state() != kSVXLinkStateConnected) {
        SVXLinkPacketBufferReleaseUnlessCallerOwned(packet);
        return kSVXLinkSendResultNotConnected;
    }
    // A second frame must not start while one is partly written, or its bytes would land in the
    // middle of the first on the stream.
    if (m_currentOutgoingPacket) {
        SVXLinkPacketBufferReleaseUnlessCallerOwned(packet);
        return kSVXLinkSendResultBufferFull;
    }
    // The long prefix carries 15 bits, at most 32767, and that length includes the two checksum
    // bytes a packet may gain.
    if (packet->length <= 0 || packet->length > 32767 - 2) {
        SVXLinkPacketBufferReleaseUnlessCallerOwned(packet);
        return kSVXLinkSendResultMessageTooBig;
    }

    // A caller-owned buffer is framed in place and put back as it was given once the send is
    // over; one with too little head room is framed in a copy.
    const bool callerOwned = packet->callerOwned;
    std::uint8_t* const givenData = packet->data;
    const std::int32_t givenLength = packet->length;
    // Adding a checksum moves data back by two, and the checksum's low byte then lands where the
    // packet's first byte was, so that byte is saved for the restore.
    const std::uint8_t givenFirstByte = packet->data[0];
    SVXLinkPacketBuffer* frame = packet;
    if (headRoomOf(*packet) < kFrameHeadRoom) {
        frame = SVXLinkPacketBufferCreateWithStart(kFrameHeadRoom, static_cast<std::uint32_t>(givenLength));
        std::memcpy(frame->data, givenData, static_cast<std::size_t>(givenLength));
        frame->length = givenLength;
    }
    // Runs once on each way out below, except when the packet itself becomes the pending frame.
    // The frame's bytes must not be used afterwards: a copy is gone, and a caller-owned buffer is
    // back in its given form.
    auto restoreGiven = [&] {
        if (frame != packet)
            SVXLinkPacketBufferRelease(frame);
        if (callerOwned) {
            packet->data = givenData;
            packet->length = givenLength;
            packet->data[0] = givenFirstByte;
        } else {
            SVXLinkPacketBufferRelease(packet);
        }
    };

    const std::uint8_t b0 = frame->data[0];
    if (b0 & 0x80) {
        // The first byte goes into the checksum separately from the rest, and the frame becomes
        // first byte, checksum high, checksum low, rest. A 10-byte packet grows to 12.
        // readFrames() computes the same sum, so the two have to change together.
        const std::uint16_t cs =
            platform::bufferChecksum(frame->data + 1, static_cast<std::size_t>(frame->length - 1), b0);
        frame->data -= 2;
        frame->capacity += 2;
        frame->length += 2;
        frame->data[0] = b0;
        frame->data[1] = static_cast<std::uint8_t>(cs >> 8);
        frame->data[2] = static_cast<std::uint8_t>(cs);
    }
    const std::int32_t n = frame->length;
    // Here n includes the checksum but not the prefix. A value of 12 gives the single byte 0x0C;
    // 300 gives 0x81 0x2C, the form SVXBTLinkParseFrameHeader() reads.
    if (n <= 127) {
        frame->data -= 1;
        frame->capacity += 1;
        frame->length = n + 1;
        frame->data[0] = static_cast<std::uint8_t>(n);
    } else {
        frame->data -= 2;
        frame->capacity += 2;
        frame->length = n + 2;
        frame->data[0] = static_cast<std::uint8_t>(0x80 | (n >> 8));
        frame->data[1] = static_cast<std::uint8_t>(n & 0xFF);
    }
    frame->frameLength = frame->length;

    // MSG_NOSIGNAL makes a closed connection show up as an error here rather than as a SIGPIPE,
    // which by default ends the process. errno is saved at once because logging may change it.
    const ssize_t written =
        ::send(m_socket, frame->data, static_cast<std::size_t>(frame->length), MSG_NOSIGNAL);
    const int error = errno;
    SVX_LOG_DEBUG(kLogCategory, "LMW %d/%d", static_cast<int>(written), frame->frameLength);
    if (written == 0) {
        restoreGiven();
        return kSVXLinkSendResultBufferFull;
    }
    if (written < 0) {
        SVX_LOG_DEFAULT(kLogCategory, "LMW errno %d", error);
        // A full socket is no failure: nothing has gone out, so the whole frame falls through and
        // becomes the pending one. Any other error takes the socket off the thread.
        if (!wouldBlock(error)) {
            invalidate();
            restoreGiven();
            return kSVXLinkSendResultUnknownError;
        }
    } else {
        // The three move together so that data and length describe exactly what is still unsent.
        // If the socket takes 200 bytes of a 302-byte frame, 102 remain while frameLength stays
        // 302.
        frame->data += written;
        frame->length -= static_cast<std::int32_t>(written);
        frame->capacity -= static_cast<std::uint32_t>(written);
        if (frame->length == 0) {
            finishFrame(frame, trace);
            restoreGiven();
            return kSVXLinkSendResultSuccess;
        }
    }

    // The rest waits for the socket to take it.
    if (callerOwned || frame != packet) {
        // The rest is copied before restoreGiven(), which releases or rewinds the buffer it sits
        // in. frameLength comes along so that the byte count covers the whole frame and not just
        // the rest.
        auto* pending = SVXLinkPacketBufferCreateWithStart(0, static_cast<std::uint32_t>(frame->length));
        std::memcpy(pending->data, frame->data, static_cast<std::size_t>(frame->length));
        pending->length = frame->length;
        pending->frameLength = frame->frameLength;
        restoreGiven();
        m_currentOutgoingPacket = pending;
    } else {
        m_currentOutgoingPacket = packet;
    }
    // Without the resume no write event would reach processOutgoingPacket(), and the pending frame
    // would stay and turn later sends away as BufferFull.
    if (m_writeSuspended && m_socket >= 0) {
        m_transport->resumeSocket(m_socket, platform::TransportThread::kDirectionWrite);
        m_writeSuspended = false;
    }
    return kSVXLinkSendResultSuccessWait;
}

void SVXBTLink::processOutgoingPacket() {
    // The first writability after creation (a suspended or connected link is past it).
    if (state() < kSVXLinkStateSuspended) {
        // suspendLink(true) on a link that is not yet connected only sets the flag, so it takes
        // effect here: the link goes straight to suspended, without the connect callback.
        if (m_linkSuspended) {
            SVX_LOG_DEFAULT(kLogCategory, "ready but already suspended");
            m_state = kSVXLinkStateSuspended;
            suspendWriteEvents();
            return;
        }
        SVX_LOG_DEFAULT(kLogCategory, "Ready to write into pipe %@", m_pipe);
        // The state is set before the delegate hears of it, so a packet sent from the callback
        // passes the connected check. A remainder that such a send leaves is picked up just below.
        m_state = kSVXLinkStateConnected;
        if (auto d = delegate())
            d->linkDidConnectForDeviceUniqueID(*this, deviceUniqueID(), hzquuid());
    }
    if (auto* pending = m_currentOutgoingPacket) {
        const ssize_t written =
            ::send(m_socket, pending->data, static_cast<std::size_t>(pending->length), MSG_NOSIGNAL);
        const int error = errno;
        SVX_LOG_DEBUG(kLogCategory, "LMW2 %d/%d", static_cast<int>(written), pending->frameLength);
        if (written > 0) {
            pending->data += written;
            pending->length -= static_cast<std::int32_t>(written);
            pending->capacity -= static_cast<std::uint32_t>(written);
            if (pending->length == 0) {
                // Cleared before the delegate is told of space, so that a send from that callback
                // is not refused because of the finished frame.
                m_currentOutgoingPacket = nullptr;
                finishFrame(pending, true);
                SVXLinkPacketBufferRelease(pending);
                reportSpace(true);
                suspendWriteEvents();
            }
        } else if (written < 0) {
            SVX_LOG_DEFAULT(kLogCategory, "Link manager send2 errno %d", error);
            if (!wouldBlock(error))
                invalidate();
        }
        return;
    }
    reportSpace(true);
    suspendWriteEvents();
}

// ----- receiving -------------------------------------------------------------------------------

void SVXBTLink::resetIncoming() {
    auto* buffer = m_currentIncomingPacket;
    // Parsing moves data forward and shrinks capacity; this puts both back and drops whatever
    // bytes are still held.
    buffer->data = buffer->storage() + kHeadRoom;
    buffer->capacity = kSVXBTLinkReceiveRoom;
    buffer->length = 0;
}

std::string SVXBTLink::streamBytes(const std::uint8_t* bytes, std::size_t count) const {
    // Before pairing the stream carries key material in the clear: only testers see it.
    if (m_environment.isInternalInstall && m_environment.isInternalInstall())
        return platform::Value::data(bytes, count).description();
    return platform::format("<%zu bytes>", count);
}

void SVXBTLink::closeOnReadError(bool resyncing, long count, int error) {
    if (resyncing)
        SVX_LOG_DEFAULT(kLogCategory, "Link manager recv(resync) %d errno %d - closing connection",
                        static_cast<int>(count), error);
    else
        SVX_LOG_DEFAULT(kLogCategory, "Link manager recv %d errno %d - closing connection",
                        static_cast<int>(count), error);
    // The null pointer and the socket value of -1 each end the loop in processIncomingPacket().
    SVXLinkPacketBufferRelease(m_currentIncomingPacket);
    m_currentIncomingPacket = nullptr;
    invalidate();
}

void SVXBTLink::processIncomingPacket() {
    if (!m_currentIncomingPacket) {
        m_currentIncomingPacket = SVXLinkPacketBufferCreateWithStart(kHeadRoom);
        resetIncoming();
    }
    // A read that fills all the room it asked for is followed at once by another.
    while (m_socket >= 0 && m_currentIncomingPacket) {
        // Checked on every turn because readFrames() may have found corruption on the one before;
        // the drain then goes on within the same event.
        if (m_resyncing) {
            drainAfterCorruption();
            return;
        }
        if (!readFrames())
            return;
    }
}

// Does one recv and hands on the complete frames now in the buffer. Returns true if the read
// filled its room, as more may then be waiting. On entry data is at the front of the receive area
// and length counts the bytes of an unfinished frame, or is 0.
bool SVXBTLink::readFrames() {
    SVXLinkPacketBuffer* buffer = m_currentIncomingPacket;
    // This is above zero: an unfinished frame is shorter than its total, which the header check
    // holds to the capacity. A recv asked for zero bytes would return 0 and pass for a closed
    // stream.
    const std::uint32_t room = buffer->capacity - static_cast<std::uint32_t>(buffer->length);
    const ssize_t count = ::recv(m_socket, buffer->data + buffer->length, room, 0);
    const int error = errno;
    if (count < 0 && (error == EAGAIN || error == EWOULDBLOCK))
        return false;
    if (count <= 0) {
        // A count of 0 is the peer's orderly close. errno says nothing about it then, so 0 is
        // logged.
        closeOnReadError(false, static_cast<long>(count), count == 0 ? 0 : error);
        return false;
    }
    const bool filledRoom = static_cast<std::uint32_t>(count) == room;
    m_totalReceivedRawBytes += static_cast<std::uint32_t>(count);
    buffer->length += static_cast<std::int32_t>(count);

    // Drops everything held, frames behind the bad one included, since it is no longer known where
    // they begin. Returning filledRoom lets the drain start at once when more input is likely;
    // otherwise the next readable event starts it.
    auto corruption = [&] {
        resetIncoming();
        localDetectedCorruption();
        return filledRoom;
    };

    // The room a frame of this pass may take: the area less the prefixes already taken.
    std::uint32_t passRoom = buffer->capacity;
    SVXBTLinkFrameHeader header = SVXBTLinkParseFrameHeader(*buffer, passRoom);
    if (header.result == kSVXBTLinkFrameBadLength) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Tarrow corruption! Bad packet length found. Initiate resync incoming stream! (last recv "
            "%d/%u) data(%d) = %@",
            static_cast<int>(count), m_totalReceivedRawBytes, buffer->length,
            streamBytes(buffer->data, static_cast<std::size_t>(buffer->length)));
        return corruption();
    }
    if (header.result > 0)
        return filledRoom;

    bool tookFrame = false;
    while (header.result <= 0) {
        const std::int32_t frameBytes = header.prefixLength + header.payloadLength;
        // From here data is at the payload, and length counts the payload plus whatever follows
        // it.
        buffer->data += header.prefixLength;
        buffer->capacity -= static_cast<std::uint32_t>(header.prefixLength);
        buffer->length = std::max(0, buffer->length - header.prefixLength);
        passRoom -= static_cast<std::uint32_t>(header.prefixLength);
        std::int32_t payload = header.payloadLength;
        // An empty frame has no packet for the delegate, yet it counts in the totals as one
        // packet, with its prefix as the bytes.
        if (payload == 0) {
            SVX_LOG_DEFAULT(kLogCategory, "Link manager received zero byte packet (total recv:%d)",
                            static_cast<int>(count));
        } else {
            std::uint8_t* data = buffer->data;
            // The high bit announces a checksum in the two bytes after the first. A payload of one
            // or two bytes cannot hold it and goes on as it is.
            if (payload >= 3 && (data[0] & 0x80)) {
                const std::uint16_t received = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
                const std::uint16_t computed =
                    platform::bufferChecksum(data + 3, static_cast<std::size_t>(payload - 3), data[0]);
                if (received != computed) {
                    SVX_LOG_DEFAULT(
                        kLogCategory,
                        "Tarrow corruption! Link manager received %d byte packet (last recv %d/%u) with "
                        "bad checksum (old:%04x new %04x). Initiate resync incoming stream! data(%d) %@",
                        frameBytes, static_cast<int>(count), m_totalReceivedRawBytes,
                        static_cast<unsigned>(received), static_cast<unsigned>(computed), buffer->length,
                        streamBytes(buffer->data, static_cast<std::size_t>(buffer->length)));
                    return corruption();
                }
                // The first byte moves up against the body and data skips the two bytes before it,
                // which rebuilds the packet in place. A 12-byte payload becomes the 10-byte packet
                // that was sent. Reducing payload as well keeps data + payload pointing at the
                // next frame.
                data[2] = data[0];
                buffer->data += 2;
                buffer->capacity -= 2;
                buffer->length -= 2;
                payload -= 2;
            }
            if ((buffer->data[0] & kSVXLinkTraceFlag) && m_environment.trace)
                m_environment.trace(kTraceReceived);
            SVX_LOG_DEBUG(kLogCategory, "LMR %d/%d/%u", payload, static_cast<int>(count),
                          m_totalReceivedRawBytes);
            // The delegate is to see just this packet, so length is cut to it for the call and
            // then put back to all the bytes held. Without a delegate the packet is dropped but
            // counts as understood.
            const std::int32_t held = buffer->length;
            buffer->length = payload;
            bool understood = true;
            if (auto d = delegate())
                understood = d->linkDidReceivePacket(*this, *buffer, deviceUniqueID(), hzquuid());
            buffer->length = held;
            if (!understood) {
                SVX_LOG_DEFAULT(
                    kLinkManagerCategory,
                    "Tarrow corruption! This packet(%dB) (last recv %d/%u) did not decode! data(%d) %@",
                    payload, static_cast<int>(count), m_totalReceivedRawBytes, buffer->length,
                    streamBytes(buffer->data, static_cast<std::size_t>(buffer->length)));
                return corruption();
            }
        }
        m_totalBytesReceived += static_cast<std::uint64_t>(frameBytes);
        ++m_totalPacketsReceived;
        tookFrame = true;
        // Nothing follows this frame, so the buffer is rewound without copying.
        if (buffer->length <= payload) {
            resetIncoming();
            return filledRoom;
        }
        buffer->data += payload;
        buffer->capacity -= static_cast<std::uint32_t>(payload);
        buffer->length -= payload;
        header = SVXBTLinkParseFrameHeader(*buffer, passRoom);
        if (header.result == kSVXBTLinkFrameBadLength) {
            SVX_LOG_DEFAULT(
                kLogCategory,
                "Tarrow corruption! Bad packet length found. Initiate resync incoming stream! (last "
                "recv %d/%u) data(%d) = %@",
                static_cast<int>(count), m_totalReceivedRawBytes, buffer->length,
                streamBytes(buffer->data, static_cast<std::size_t>(buffer->length)));
            return corruption();
        }
    }
    // The beginning of an unfinished frame moves to the front, so the next read has the full area
    // to complete it. The two ranges may overlap, hence memmove.
    if (tookFrame && buffer->length > 0) {
        std::memmove(buffer->storage() + kHeadRoom, buffer->data, static_cast<std::size_t>(buffer->length));
        buffer->data = buffer->storage() + kHeadRoom;
        buffer->capacity = kSVXBTLinkReceiveRoom;
    }
    return filledRoom;
}

// Reads and throws away the input that is waiting. A read that does not fill the buffer is taken
// as the end of it, and the next byte to arrive is parsed as a frame prefix. The buffer was reset
// when the corruption was found, so each read can use the full capacity.
void SVXBTLink::drainAfterCorruption() {
    SVXLinkPacketBuffer* buffer = m_currentIncomingPacket;
    for (;;) {
        const ssize_t count = ::recv(m_socket, buffer->data, buffer->capacity, 0);
        const int error = errno;
        SVX_LOG_DEBUG(kLogCategory, "Link manager read %d/%d bytes during resync", static_cast<int>(count),
                      static_cast<int>(buffer->capacity));
        if (count < 0 && error != EAGAIN && error != EWOULDBLOCK) {
            closeOnReadError(true, static_cast<long>(count), error);
            return;
        }
        if (count > 0 && static_cast<std::uint32_t>(count) == buffer->capacity) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "received %dB with %dB buffer. Continue resyncing incoming stream. content = %@",
                            static_cast<int>(count), static_cast<int>(buffer->capacity),
                            streamBytes(buffer->data, static_cast<std::size_t>(count)));
            continue;
        }
        // A count of 0 and a would-block error both end the drain with nothing read. A closed
        // stream is not handled here: a later readFrames() gets the 0 again and closes the link.
        const int read = count > 0 ? static_cast<int>(count) : 0;
        SVX_LOG_DEFAULT(
            kLogCategory,
            "Tarrow corruption! received %dB with %dB buffer. Resync incoming stream done! content = %@",
            read, static_cast<int>(buffer->capacity),
            read > 0 ? streamBytes(buffer->data, static_cast<std::size_t>(read)) : std::string());
        m_resyncing = false;
        resetIncoming();
        const double now = SVXMonotonicTime();
        // m_lastResyncTime was set when the corruption was found, so 1.25 s between then and now
        // gives 1250 ms.
        const auto recoveryMs = static_cast<std::uint64_t>((now - m_lastResyncTime) * 1000.0);
        m_lastResyncTime = now;
        if (!(m_environment.boolSetting && m_environment.boolSetting("DontSubmitDataCorruptionToPellowd"))) {
            SVX_LOG_DEFAULT(kDiagnosticsCategory,
                            "submitting pellowd metric - TarrowDataCorruptionRecoveryTimeInMs = %lld ms",
                            static_cast<long long>(recoveryMs));
            if (m_environment.submitAggregateMetric)
                m_environment.submitAggregateMetric("com.orvale.SVX.TarrowDataCorruptionRecoveryTimeInMs",
                                                    static_cast<std::int64_t>(recoveryMs));
        } else {
            SVX_LOG_DEFAULT(kDiagnosticsCategory,
                            "DontSubmitDataCorruptionToPellowd is set. Not submitting "
                            "TarrowDataCorruptionRecoveryTimeInMs = %lld ms to pellowd",
                            static_cast<long long>(recoveryMs));
        }
        return;
    }
}

// ----- corruption ------------------------------------------------------------------------------

void SVXBTLink::localDetectedCorruption() {
    const double t = SVXMonotonicTime();
    SVXLinkPacketBuffer* report = m_corruptionReport;
    // The buffer is reused and framing moves its pointers, so position, capacity and content are
    // set up anew each time.
    report->data = report->storage() + kHeadRoom;
    report->capacity = kSVXBTLinkReceiveRoom;
    report->data[0] = kSVXLinkCommandDataCorruption;
    report->length = 1;
    const auto result = sendPacketBuffer(report, deviceUniqueID(), hzquuid());
    // With either result the link cannot take another packet now, so the delegate is told to hold
    // back. processOutgoingPacket() reports space again once the waiting frame is gone.
    if (result == kSVXLinkSendResultSuccessWait || result == kSVXLinkSendResultBufferFull)
        reportSpace(false);
    m_resyncing = true;
    m_lastResyncTime = t;
    dumpLogs(t, true);
}

void SVXBTLink::remoteDetectedCorruption() {
    SVX_LOG_DEFAULT(kDiagnosticsCategory, "Remote device detected data corruption");
    dumpLogs(SVXMonotonicTime(), false);
}

void SVXBTLink::dumpLogs(double time, bool isDownstream) {
    // Each direction has its own last time, so a report for one does not silence the other. Within
    // the interval the call does nothing at all, metrics included.
    double& last = isDownstream ? m_lastDownstreamDumpLogTime : m_lastUpstreamDumpLogTime;
    if (!(time - last > kSVXBTLinkDumpLogInterval))
        return;
    auto setting = [this](std::string_view key) {
        return m_environment.boolSetting && m_environment.boolSetting(key);
    };
    if (setting("ReportDataCorruption")) {
        copySerialLog(time);
        // The callback is copied rather than reached through the link, which may be destroyed
        // before the five seconds are over.
        auto collect = m_environment.collectLogs;
        platform::Queue::main().asyncAfter(5.0, [isDownstream, collect] {
            SVX_LOG_DEFAULT(kDiagnosticsCategory, "Start collecting logs due to %@ Tarrow corruption",
                            isDownstream ? "Downstream" : "Upstream");
            if (collect)
                collect("SVX", isDownstream ? "Downstream data corruption" : "Upstream data corruption", 2,
                        152);
        });
    }
    if (!setting("DontSubmitDataCorruptionToPellowd")) {
        SVX_LOG_DEFAULT(kDiagnosticsCategory, "submitting pellowd metric - TarrowDataCorruption");
        if (m_environment.submitAggregateMetric)
            m_environment.submitAggregateMetric("com.orvale.SVX.TarrowDataCorruption", 1);
    } else {
        SVX_LOG_DEFAULT(kDiagnosticsCategory,
                        "DontSubmitDataCorruptionToPellowd is set. Not submitting to pellowd");
    }
    if (m_environment.submitQldMetric)
        m_environment.submitQldMetric(kMetricDataCorruption, 1);
    last = time;
}

void SVXBTLink::copySerialLog(double time) {
    // Copied in process into a directory of our own: no shell, no shared temporary directory, no
    // name another user could have placed a link at.
    const auto& directory = m_environment.serialLogCopyDirectory;
    if (directory.empty())
        return;
    std::error_code ec;
    // The error code is not looked at, because a directory that could not be made fails the check
    // below. lstat, unlike stat, does not follow a link in the last part of the path, so a link is
    // turned down as not being a directory.
    std::filesystem::create_directories(directory, ec);
    struct stat dirStat {};
    if (::lstat(directory.c_str(), &dirStat) != 0 || !S_ISDIR(dirStat.st_mode) ||
        dirStat.st_uid != ::geteuid()) {
        SVX_LOG_ERROR(kDiagnosticsCategory, "serial log copy directory %s is not ours, not copying",
                      directory.c_str());
        return;
    }
    ::chmod(directory.c_str(), 0700);
    const int source = ::open(m_environment.serialLogPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (source < 0) {
        SVX_LOG_DEFAULT(kDiagnosticsCategory, "no serial log at %s (errno %d), not copying",
                        m_environment.serialLogPath.c_str(), errno);
        return;
    }
    // A time of 12.5 gives uart-12.500000.log. O_EXCL makes the open fail if that name exists, so
    // an earlier copy is not overwritten.
    const auto target = directory / platform::format("uart-%.06f.log", time);
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        SVX_LOG_ERROR(kDiagnosticsCategory, "cannot create serial log copy %s (errno %d)", target.c_str(),
                      errno);
        ::close(source);
        return;
    }
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(source, chunk, sizeof chunk);
        if (n <= 0)
            break;
        // A short write counts as a failure too. The copy stops there, and the part already
        // written stays on disk.
        if (::write(out, chunk, static_cast<std::size_t>(n)) != n) {
            SVX_LOG_ERROR(kDiagnosticsCategory, "serial log copy %s is incomplete (errno %d)", target.c_str(),
                          errno);
            break;
        }
    }
    ::close(out);
    ::close(source);
}

// ----- host state, suspension, report ----------------------------------------------------------

void SVXBTLink::hostStateDidChange() {
    const auto& peer = m_pipe->peer();
    std::string text = "nil peer";
    // Only state 1 means asleep. An unknown state and a missing peer both count as awake.
    bool awake = true;
    if (peer) {
        const std::int64_t hostState = peer->hostState();
        text = hostState == 0 ? "unknown" : hostState == 1 ? "asleep" : "awake";
        awake = hostState != 1;
    }
    SVX_LOG_DEFAULT(kLogCategory, "BT reports %@ as (%@) interpreting as awake? %@.", hzquuid(), text,
                    awake ? "YES" : "NO");
    {
        std::lock_guard lock(m_hostStateLock);
        // A repeat of the same value is not passed on, except that the first report goes out even
        // if it matches the initial flag. The lock covers just the two flags and is free again
        // before the delegate is called.
        if (awake == m_remoteHostAwake && m_postedFirstHostStateChange)
            return;
        m_remoteHostAwake = awake;
        m_postedFirstHostStateChange = true;
    }
    auto d = delegate();
    if (d && d->respondsToHostAwake())
        d->linkHostAwakeDidChange(*this, awake, deviceUniqueID(), hzquuid());
}

// The exchanges swap only connected and suspended, so a link that is not yet connected keeps its
// state and just remembers the flag. While suspended, sendPacketBuffer() refuses packets as not
// connected, but a frame already pending still goes out. Repeated calls with the same value do
// nothing.
void SVXBTLink::suspendLink(bool suspend) {
    if (suspend && !m_linkSuspended) {
        SVX_LOG_DEFAULT(kLogCategory, "BTLink is now suspended");
        m_linkSuspended = true;
        SVXLinkState expected = kSVXLinkStateConnected;
        m_state.compare_exchange_strong(expected, kSVXLinkStateSuspended);
    } else if (!suspend && m_linkSuspended) {
        SVX_LOG_DEFAULT(kLogCategory, "BTLink is now resumed");
        m_linkSuspended = false;
        SVXLinkState expected = kSVXLinkStateSuspended;
        m_state.compare_exchange_strong(expected, kSVXLinkStateConnected);
    }
}

// The totals run from the link's creation. Bytes include length prefixes and checksums in both
// directions; a frame that is dropped as corrupt is not counted.
platform::Value::Dict SVXBTLink::copyLinkStatsDict() {
    return {{"bytesReceived", platform::Value(m_totalBytesReceived)},
            {"bytesSent", platform::Value(m_totalBytesSent)},
            {"packetsReceived", platform::Value(m_totalPacketsReceived)},
            {"packetsSent", platform::Value(m_totalPacketsSent)}};
}

std::optional<std::string> SVXBTLink::generateLinkReport(double time, bool isCurrentLink) {
    std::optional<std::string> report;
    // A previous time of 0 means there is nothing to measure from, so the call just takes the
    // snapshot below and returns no report.
    if (m_previousReportTime != 0)
        report = SVXLinkReportLines(
            isCurrentLink, "Tarrow   ", SVXLinkStateLabel(state()),
            {m_totalBytesSent, m_totalPacketsSent, m_totalBytesReceived, m_totalPacketsReceived},
            {m_previousBytesSent, m_previousPacketsSent, m_previousBytesReceived, m_previousPacketsReceived},
            time - m_previousReportTime);
    // The present totals become the base for the next report, which thus covers only the traffic
    // in between. The time passed in has to come from the same clock as SVXMonotonicTime(), which
    // set the first base.
    m_previousReportTime = time;
    m_previousBytesSent = m_totalBytesSent;
    m_previousPacketsSent = m_totalPacketsSent;
    m_previousBytesReceived = m_totalBytesReceived;
    m_previousPacketsReceived = m_totalPacketsReceived;
    return report;
}

}  // namespace svx
