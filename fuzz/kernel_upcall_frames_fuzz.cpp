// The upcall receiver's frame buffer: the bytes after the first two are a stream cut into reads
// (each a length byte, its top bit saying whether the read came from someone else, then that
// many bytes), fed as the receiver feeds it. The frames it gives must be those of a plain parse
// of the whole stream, each vouched for only while every read so far was, and its buffer bounded.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/kernel_upcall.h"
#include "platform/kernel_upcall/frame_buffer.h"

namespace {

using svx::platform::detail::UpcallFrameBuffer;

std::uint32_t get32(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint32_t largest = 24 + 4 * (data[0] % 16);
    // The reads, and the stream they make.
    struct Read {
        std::vector<std::uint8_t> bytes;
        bool vouched;
    };
    std::vector<Read> reads;
    std::vector<std::uint8_t> stream;
    for (std::size_t at = 2; at < size;) {
        const std::size_t length = std::min<std::size_t>(data[at] & 0x7f, size - at - 1);
        Read read{std::vector<std::uint8_t>(data + at + 1, data + at + 1 + length), (data[at] & 0x80) == 0};
        stream.insert(stream.end(), read.bytes.begin(), read.bytes.end());
        reads.push_back(std::move(read));
        at += 1 + length;
    }
    // Small memory sizes only, unless the input asks for a large one.
    const bool allowLarge = (data[1] & 1) != 0;

    UpcallFrameBuffer buffer(largest);
    std::size_t parsed = 0;  // where the plain parse is in the stream
    std::size_t nextRead = 0, inRead = 0;
    bool allVouched = true;
    for (int steps = 0; steps < 10000; ++steps) {
        check(buffer.held() <= 8 + largest + UpcallFrameBuffer::kReadAhead + svx::platform::kKernelUpcallMaxOutOfLineSize);
        const UpcallFrameBuffer::State state = buffer.state();
        if (state == UpcallFrameBuffer::State::Refused) {
            const std::uint32_t announced = get32(stream.data() + parsed);
            check(!UpcallFrameBuffer::acceptableMessageSize(announced, largest));
            check(buffer.announcedMessageSize() == announced);
            return 0;
        }
        if (state == UpcallFrameBuffer::State::Whole) {
            check(stream.size() - parsed >= 8);
            const std::uint32_t messageSize = get32(stream.data() + parsed);
            const std::uint32_t memory = get32(stream.data() + parsed + 4);
            if (memory > 4096 && !allowLarge) {
                return 0;
            }
            const UpcallFrameBuffer::Frame frame = buffer.take();
            check(frame.messageSize == messageSize);
            check(frame.vouched == allVouched);
            check(frame.message.size() == messageSize &&
                  std::memcmp(frame.message.data(), stream.data() + parsed + 8, messageSize) == 0);
            if (memory > svx::platform::kKernelUpcallMaxOutOfLineSize) {
                check(!frame.outOfLine);
                return 0;  // nothing after unread memory is a frame
            }
            check(frame.outOfLine && frame.outOfLine->size() == memory &&
                  (memory == 0 ||
                   std::memcmp(frame.outOfLine->data(), stream.data() + parsed + 8 + messageSize, memory) == 0));
            parsed += 8 + messageSize + memory;
            continue;
        }
        // Incomplete: the next read, no larger than the room there is.
        while (nextRead < reads.size() && inRead == reads[nextRead].bytes.size()) {
            ++nextRead;
            inRead = 0;
        }
        if (nextRead == reads.size()) {
            return 0;
        }
        const std::span<std::uint8_t> space = buffer.space();
        check(!space.empty());
        const Read& read = reads[nextRead];
        const std::size_t count = std::min(space.size(), read.bytes.size() - inRead);
        std::memcpy(space.data(), read.bytes.data() + inRead, count);
        inRead += count;
        allVouched = allVouched && read.vouched;
        buffer.took(count, read.vouched);
    }
    return 0;
}
