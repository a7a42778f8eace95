/*
 * Converts between the bytes of a frame and its header, body dictionary and descriptor keys. A
 * frame is a fixed little-endian header followed by a binary property list. The descriptors are
 * not in these bytes: encodeFrame stores a marker with a slot number under each descriptor's key,
 * and parseFrame takes the markers out again and lists the keys by slot. parseFrameHeader works on
 * the header alone, so announced sizes can be checked before the body is at hand.
 */
#include "platform/qlm_frame.h"

#include <string>

#include "platform/format.h"
#include "platform/plist.h"
#include "platform/plist/binary_message.h"

namespace svx::platform::qlm {

namespace {

// parseFrameHeader refuses bits outside this mask, so a new flag has to be added here as well.
constexpr std::uint16_t kKnownFlags = kFrameFlagReply | kFrameFlagWantsReply | kFrameFlagTerminationImminent;

Error badFrame(std::string description) {
    return Error::withDescription(kQLMErrorDomain, kQLMErrorBadFrame, std::move(description));
}

// Works byte by byte, so neither the alignment of `p` nor the host's byte order matters: the bytes
// 34 12 read as 16 bits give 0x1234. The caller guarantees sizeof(T) readable bytes.
template <class T>
T readLE(const std::uint8_t* p) {
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
    }
    return value;
}

template <class T>
void writeLE(std::uint8_t* p, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        p[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The slot of a marker dictionary, or -1 when `value` is not shaped like a marker.
std::int64_t markerSlot(const Value& value) {
    // Callers must compare with -1 and not merely test for a negative result: a marker holding -5
    // or a string gives -2 and has to be refused, whereas -1 means an ordinary value.
    const Value::Dict* dict = value.asDict();
    if (dict == nullptr || dict->size() != 1 || !dict->contains(kDescriptorMarkerKey)) {
        return -1;
    }
    std::optional<std::int64_t> slot = dict->begin()->second.asInt();
    return slot && *slot >= 0 ? *slot : -2;  // -2: a marker with a bad slot
}

// The offsets must agree with parseFrameHeader. The last field ends at byte 32, so that much room
// is needed at `p`. Magic and version come from the constants, not from `h`.
void writeHeader(std::uint8_t* p, const FrameHeader& h) {
    writeLE<std::uint32_t>(p, kFrameMagic);
    writeLE<std::uint16_t>(p + 4, kFrameVersion);
    writeLE<std::uint16_t>(p + 6, h.flags);
    writeLE<std::uint32_t>(p + 8, h.descriptorCount);
    writeLE<std::uint32_t>(p + 12, h.bodyLength);
    writeLE<std::uint64_t>(p + 16, h.messageID);
    writeLE<std::uint64_t>(p + 24, h.replyToID);
}

}  // namespace

Result<FrameHeader> parseFrameHeader(std::span<const std::uint8_t> bytes) {
    // More bytes than the header are accepted here; parseFrame compares the total.
    if (bytes.size() < kFrameHeaderSize) {
        return badFrame(format("frame header truncated: %zu of %zu bytes", bytes.size(), kFrameHeaderSize));
    }
    const std::uint8_t* p = bytes.data();
    std::uint32_t magic = readLE<std::uint32_t>(p);
    if (magic != kFrameMagic) {
        return badFrame(format("bad frame magic 0x%08x", magic));
    }
    std::uint16_t version = readLE<std::uint16_t>(p + 4);
    if (version != kFrameVersion) {
        return badFrame(format("unsupported frame version %u", version));
    }
    FrameHeader h;
    h.flags = readLE<std::uint16_t>(p + 6);
    h.descriptorCount = readLE<std::uint32_t>(p + 8);
    h.bodyLength = readLE<std::uint32_t>(p + 12);
    h.messageID = readLE<std::uint64_t>(p + 16);
    h.replyToID = readLE<std::uint64_t>(p + 24);

    if ((h.flags & ~kKnownFlags) != 0) {
        return badFrame(format("unknown frame flags 0x%x", h.flags));
    }
    // Returns before the message checks below, which demand a body and a message id that a control
    // frame must not have.
    if (h.isControl()) {
        if (h.flags != kFrameFlagTerminationImminent || h.bodyLength != 0 || h.descriptorCount != 0 ||
            h.messageID != 0 || h.replyToID != 0) {
            return badFrame("control frame with a body, descriptors, ids or other flags");
        }
        return h;
    }
    if (h.bodyLength > kMaxMessageSize) {
        return badFrame(
            format("body length %u exceeds the limit of %zu bytes", h.bodyLength, kMaxMessageSize));
    }
    if (h.bodyLength == 0) {
        return badFrame("message frame without a body");
    }
    if (h.descriptorCount > kMaxDescriptors) {
        return badFrame(
            format("descriptor count %u exceeds the limit of %zu", h.descriptorCount, kMaxDescriptors));
    }
    if (h.messageID == 0) {
        return badFrame("message frame without a message id");
    }
    bool reply = (h.flags & kFrameFlagReply) != 0;
    if (reply && (h.flags & kFrameFlagWantsReply) != 0) {
        return badFrame("a reply that wants a reply");
    }
    // The reply flag and a nonzero replyToID must come together: a flag with id 0 compares true
    // with false and is refused, as is an id without the flag.
    if (reply != (h.replyToID != 0)) {
        return badFrame(reply ? "reply frame without the id of its request"
                              : "request frame with a reply-to id");
    }
    return h;
}

Result<Frame> parseFrame(std::span<const std::uint8_t> bytes) {
    Result<FrameHeader> header = parseFrameHeader(bytes);
    if (!header) {
        return header.error();
    }
    Frame frame;
    frame.header = *header;
    // The size must match exactly, so both a cut-off body and trailing bytes are refused.
    if (bytes.size() != frame.header.frameSize()) {
        return badFrame(format("frame of %zu bytes announces %zu", bytes.size(), frame.header.frameSize()));
    }
    if (frame.header.isControl()) {
        return frame;
    }
    Result<Value> body = plist::decodeBinary(bytes.subspan(kFrameHeaderSize));
    if (!body) {
        return badFrame("body is not a valid binary property list: " + body.error().localizedDescription());
    }
    std::optional<Value::Dict> dict = std::move(*body).takeDict();
    if (!dict) {
        return badFrame("body is not a dictionary");
    }
    frame.body = std::move(*dict);

    // parseFrameHeader has already limited this count, so a peer cannot force a huge allocation
    // here.
    std::size_t count = frame.header.descriptorCount;
    frame.descriptorKeys.assign(count, std::string());
    std::vector<bool> seen(count, false);
    // Advanced by hand, because erasing invalidates the current iterator and returns the next one.
    for (auto it = frame.body.begin(); it != frame.body.end();) {
        std::int64_t slot = markerSlot(it->second);
        if (slot == -1) {
            ++it;
            continue;
        }
        // With two descriptors, slots 0 and 1 pass; 2 and the bad-slot result -2 are refused.
        if (slot < 0 || static_cast<std::uint64_t>(slot) >= count) {
            return badFrame(
                format("descriptor marker at \"%s\" names a slot outside the %zu sent", it->first, count));
        }
        if (seen[slot]) {
            return badFrame(format("descriptor slot %lld is named twice", slot));
        }
        seen[slot] = true;
        // The key is copied before the erase below destroys it.
        frame.descriptorKeys[slot] = it->first;
        it = frame.body.erase(it);
    }
    // Duplicates were refused above, so after this check each slot has exactly one key.
    for (std::size_t slot = 0; slot < count; ++slot) {
        if (!seen[slot]) {
            return badFrame(format("descriptor slot %zu has no key in the body", slot));
        }
    }
    return frame;
}

Result<Value::Data> encodeFrame(const FrameHeader& header, Value::Dict body,
                                const std::vector<std::string>& descriptorKeys) {
    if (descriptorKeys.size() > kMaxDescriptors) {
        return Error::withDescription(kQLMErrorDomain, kQLMErrorTooManyDescriptors,
                                      format("a message carries at most %zu descriptors, not %zu",
                                             kMaxDescriptors, descriptorKeys.size()));
    }
    // Runs before the markers are added, while the body holds just the caller's values. parseFrame
    // would take such a value for a descriptor, so even one with a bad slot is refused.
    for (const auto& [key, value] : body) {
        if (markerSlot(value) != -1) {
            return Error::withDescription(kQLMErrorDomain, kQLMErrorInvalidMessage,
                                          format("body value at \"%s\" looks like a descriptor marker", key));
        }
    }
    // The position in descriptorKeys is the slot: keys "in" and "out" get markers 0 and 1.
    for (std::size_t slot = 0; slot < descriptorKeys.size(); ++slot) {
        body.insert_or_assign(descriptorKeys[slot], Value(Value::Dict{{kDescriptorMarkerKey, Value(slot)}}));
    }
    // The body is encoded straight behind the header's room, so the frame is never copied whole.
    Value::Data out(kFrameHeaderSize);
    Result<void> encoded = plist::appendBinaryMessage(body, out);
    if (!encoded) {
        return Error(kQLMErrorDomain, kQLMErrorInvalidMessage,
                     {{kErrorDescriptionKey, Value("message body cannot be encoded")},
                      {kErrorUnderlyingErrorKey, encoded.error().toValue()}});
    }
    const std::size_t bodyLength = out.size() - kFrameHeaderSize;
    if (bodyLength > kMaxMessageSize) {
        return Error::withDescription(
            kQLMErrorDomain, kQLMErrorMessageTooLarge,
            format("message body of %zu bytes exceeds the limit of %zu", bodyLength, kMaxMessageSize));
    }
    // Count and length are replaced by the real ones, whatever the caller set; flags and ids are
    // taken from `header`.
    FrameHeader h = header;
    h.descriptorCount = static_cast<std::uint32_t>(descriptorKeys.size());
    h.bodyLength = static_cast<std::uint32_t>(bodyLength);
    writeHeader(out.data(), h);
    return out;
}

Value::Data encodeTerminationImminentFrame() {
    // The other fields keep their defaults, which have to be zero for parseFrameHeader to accept
    // the frame.
    FrameHeader h;
    h.flags = kFrameFlagTerminationImminent;
    Value::Data out(kFrameHeaderSize);
    writeHeader(out.data(), h);
    return out;
}

}  // namespace svx::platform::qlm
