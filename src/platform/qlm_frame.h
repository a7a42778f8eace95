// The wire form of one message: a fixed header, then a binary property list whose top object is a
// dictionary. Descriptors travel beside the bytes (SCM_RIGHTS, sent with the frame's first byte);
// inside the body each one is a marker dictionary {kDescriptorMarkerKey: <slot>} at its key.
//
// Header, 32 bytes, little-endian:
//   0  u32 magic "QLMF"          4  u16 version (1)        6  u16 flags
//   8  u32 descriptor count     12  u32 body length
//  16  u64 message id           24  u64 id of the request answered (replies only, else 0)
//
// Every frame comes from outside: parsing checks each field and gives an error in kQLMErrorDomain
// (kQLMErrorBadFrame) that says what was wrong, never a crash or a read out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/qlm_message.h"
#include "platform/value.h"

namespace svx::platform::qlm {

inline constexpr std::size_t kFrameHeaderSize = 32;
inline constexpr std::uint32_t kFrameMagic = 0x464D4C51;  // "QLMF" in little-endian byte order
inline constexpr std::uint16_t kFrameVersion = 1;
inline constexpr const char* kDescriptorMarkerKey = "qlm-descriptor-slot";

enum FrameFlag : std::uint16_t {
    kFrameFlagReply = 1,                // answers the request named by replyToID
    kFrameFlagWantsReply = 2,           // the sender waits for a reply
    kFrameFlagTerminationImminent = 4,  // control frame without body: the sender is shutting down
};

struct FrameHeader {
    std::uint16_t flags = 0;
    std::uint32_t descriptorCount = 0;
    std::uint32_t bodyLength = 0;
    std::uint64_t messageID = 0;
    std::uint64_t replyToID = 0;

    std::size_t frameSize() const { return kFrameHeaderSize + bodyLength; }
    bool isControl() const { return (flags & kFrameFlagTerminationImminent) != 0; }
};

struct Frame {
    FrameHeader header;
    Value::Dict body;                         // markers removed
    std::vector<std::string> descriptorKeys;  // the key of each descriptor slot, in slot order
};

// Reads and checks the header at the start of `bytes` (which must hold at least kFrameHeaderSize
// bytes; fewer is an error): magic, version, known flags, flag combinations, and the body length
// and descriptor count against their limits. Lets a reader refuse a lying length before the body.
Result<FrameHeader> parseFrameHeader(std::span<const std::uint8_t> bytes);

// Parses exactly one whole frame: the header, then the body as a binary property list that must
// be a dictionary whose descriptor markers name each slot 0..count-1 exactly once.
Result<Frame> parseFrame(std::span<const std::uint8_t> bytes);

// Encodes a message frame: markers are put at the descriptor keys (slot = index in the vector).
// Refuses a body over kMaxMessageSize, more than kMaxDescriptors keys, and a body value that
// looks like a marker (the receiver would take it for a descriptor).
// Takes the body by value: a sender that gives up its message moves it in, uncopied.
Result<Value::Data> encodeFrame(const FrameHeader& header, Value::Dict body,
                                const std::vector<std::string>& descriptorKeys);
// The body-less control frame that announces the sender's shutdown.
Value::Data encodeTerminationImminentFrame();

}  // namespace svx::platform::qlm
