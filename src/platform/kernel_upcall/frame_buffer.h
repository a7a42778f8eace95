// Internal: the receiving side's buffer of an upcall connection. Each read of the socket lands in
// it at once, header, message and memory together (one read a frame when the sender wrote it in
// one go, instead of one per part), and frames are taken out of it whole.
//
// A read of a Unix stream socket that passes credentials never joins bytes of two senders, so the
// credentials of one read hold for every byte it returned. Reads are made only while the current
// frame is incomplete, so every read adds to the frame being served: once one came from someone
// else, that frame and all after it are not vouched for (the connection closes after its reply).
//
// What the buffer holds past the current frame is at most kReadAhead bytes beyond the largest
// message, or the frame's own memory: a peer that never reads its replies holds no more than that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace svx::platform::detail {

class UpcallFrameBuffer {
  public:
    static constexpr std::size_t kHeaderSize = 8;
    static constexpr std::size_t kReadAhead = 4096;

    enum class State {
        Incomplete,  // more bytes are needed for the current frame
        Whole,       // take() gives it
        Refused,     // its header announces a message the receiver does not take
    };

    struct Frame {
        std::uint32_t messageSize = 0;
        std::vector<std::uint8_t> message;
        // None when the memory was announced larger than kKernelUpcallMaxOutOfLineSize: never
        // delivered, and nothing after it is either.
        std::optional<std::vector<std::uint8_t>> outOfLine;
        bool vouched = true;
    };

    explicit UpcallFrameBuffer(std::uint32_t largestMessage);

    // Whether a receiver of `largest` bytes takes a message of `size`.
    static bool acceptableMessageSize(std::uint32_t size, std::uint32_t largest);

    // Where the next read goes: never empty while the current frame is incomplete.
    std::span<std::uint8_t> space();
    // `count` bytes were read into space(); `vouched`: they came from the process that connected.
    void took(std::size_t count, bool vouched);

    State state() const;
    // Of a frame whose header is in (Whole or Refused).
    std::uint32_t announcedMessageSize() const;
    std::uint32_t largestMessage() const { return m_largest; }
    // Bytes held of frames not yet taken.
    std::size_t held() const { return m_have; }
    // The current frame, which must be Whole; what follows it moves to the front.
    Frame take();

  private:
    // The current frame's bytes (header, message and memory that is taken), once its header is in.
    std::optional<std::size_t> frameLength() const;
    bool memoryTaken() const;

    std::uint32_t m_largest;
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_have = 0;
    bool m_vouched = true;
};

}  // namespace svx::platform::detail
