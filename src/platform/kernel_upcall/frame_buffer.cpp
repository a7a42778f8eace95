/*
 * Gathers the bytes of a stream into frames and cuts them out again. The caller asks state();
 * while it is Incomplete, it reads into space() and reports the count with took(), and once it is
 * Whole, take() hands out the frame and moves the rest to the front. Sizes are worked out from the
 * header at the start of the buffer, so nothing but m_have and the bytes themselves says how far
 * the current frame has come.
 */
#include "platform/kernel_upcall/frame_buffer.h"

#include <algorithm>
#include <cstring>

#include "platform/kernel_upcall.h"

namespace svx::platform::detail {

namespace {

std::uint32_t get32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

}  // namespace

UpcallFrameBuffer::UpcallFrameBuffer(std::uint32_t largestMessage) : m_largest(largestMessage) {}

bool UpcallFrameBuffer::acceptableMessageSize(std::uint32_t size, std::uint32_t largest) {
    // With a largest of 1024, sizes 24 and 28 pass; 20 is shorter than the header, 26 is no
    // multiple of 4 and 1028 is too long.
    return size >= kKernelUpcallMessageHeaderSize && size <= largest && size % 4 == 0;
}

std::uint32_t UpcallFrameBuffer::announcedMessageSize() const {
    return m_have >= kHeaderSize ? get32(m_bytes.data()) : 0;
}

bool UpcallFrameBuffer::memoryTaken() const {
    // Reads the header's second word, so the callers must first know that all 8 header bytes are
    // in.
    return get32(m_bytes.data() + 4) <= kKernelUpcallMaxOutOfLineSize;
}

std::optional<std::size_t> UpcallFrameBuffer::frameLength() const {
    if (m_have < kHeaderSize) {
        return std::nullopt;
    }
    const std::size_t memory = memoryTaken() ? get32(m_bytes.data() + 4) : 0;
    // A 24-byte message with 100 bytes of memory makes 132; with 70000 announced, above the limit
    // of 65536, the memory is left out and the frame is 32 bytes.
    return kHeaderSize + announcedMessageSize() + memory;
}

UpcallFrameBuffer::State UpcallFrameBuffer::state() const {
    const std::optional<std::size_t> length = frameLength();
    if (!length) {
        return State::Incomplete;
    }
    if (!acceptableMessageSize(announcedMessageSize(), m_largest)) {
        return State::Refused;
    }
    return m_have >= *length ? State::Whole : State::Incomplete;
}

std::span<std::uint8_t> UpcallFrameBuffer::space() {
    // Room for a frame of the largest message and a little memory, or for the whole current frame
    // when its memory is larger (a refused header reads no further).
    std::size_t wanted = kHeaderSize + m_largest + kReadAhead;
    if (const std::optional<std::size_t> length = frameLength();
        length && acceptableMessageSize(announcedMessageSize(), m_largest)) {
        wanted = std::max(wanted, *length);
    }
    if (m_bytes.size() < wanted) {
        m_bytes.resize(wanted);
    }
    // The span is good only until the next space() or take(), as resizing may move the bytes.
    return std::span<std::uint8_t>(m_bytes).subspan(m_have);
}

void UpcallFrameBuffer::took(std::size_t count, bool vouched) {
    m_have = std::min(m_bytes.size(), m_have + count);
    // Once false it stays false, also for later frames.
    m_vouched = m_vouched && vouched;
}

UpcallFrameBuffer::Frame UpcallFrameBuffer::take() {
    Frame frame;
    frame.messageSize = announcedMessageSize();
    frame.vouched = m_vouched;
    const std::uint8_t* message = m_bytes.data() + kHeaderSize;
    frame.message.assign(message, message + frame.messageSize);
    // Worked out before the move below, which overwrites the header it is read from.
    const std::size_t length = *frameLength();
    if (memoryTaken()) {
        frame.outOfLine.emplace(message + frame.messageSize, static_cast<const std::uint8_t*>(m_bytes.data() + length));
    }
    // Memory left unread ends the stream: nothing after it is a frame boundary anyone can tell.
    const std::size_t rest = frame.outOfLine ? m_have - length : 0;
    // The ranges may overlap, hence memmove: with 200 bytes held and a frame of 132, the last 68
    // move to the front.
    std::memmove(m_bytes.data(), m_bytes.data() + length, rest);
    m_have = rest;
    if (m_bytes.size() > kHeaderSize + m_largest + kReadAhead && m_have <= kHeaderSize + m_largest + kReadAhead) {
        m_bytes.resize(kHeaderSize + m_largest + kReadAhead);
        m_bytes.shrink_to_fit();  // a large frame's memory is not kept for the connection's life
    }
    return frame;
}

}  // namespace svx::platform::detail
