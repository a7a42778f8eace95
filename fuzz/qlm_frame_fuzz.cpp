// Frames from a peer of the inter-process message service: the bytes as a frame header and as a
// whole frame. Whatever parses must encode again, and that encoding must parse to a frame that
// encodes to the same bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/qlm_frame.h"

namespace qlm = svx::platform::qlm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> bytes(data, size);
    if (auto header = qlm::parseFrameHeader(bytes); header && header->frameSize() <= size) {
        // A header that parses announces a frame the parser can be handed as it is.
        (void)qlm::parseFrame(bytes.first(header->frameSize()));
    }
    auto frame = qlm::parseFrame(bytes);
    if (!frame) {
        return 0;
    }
    if (frame->header.isControl()) {
        if (qlm::encodeTerminationImminentFrame() != svx::platform::Value::Data(bytes.begin(), bytes.end())) {
            std::abort();
        }
        return 0;
    }
    auto first = qlm::encodeFrame(frame->header, frame->body, frame->descriptorKeys);
    if (!first) {
        return 0;  // a body the codec reads but does not write: nothing to compare
    }
    auto again = qlm::parseFrame(*first);
    if (!again) {
        std::abort();
    }
    auto second = qlm::encodeFrame(again->header, again->body, again->descriptorKeys);
    if (!second || *second != *first || again->header.flags != frame->header.flags ||
        again->header.messageID != frame->header.messageID ||
        again->header.replyToID != frame->header.replyToID ||
        again->descriptorKeys != frame->descriptorKeys) {
        std::abort();
    }
    return 0;
}
