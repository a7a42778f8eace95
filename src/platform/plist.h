// Property-list encoding and decoding: XML 1.0 and binary ("bplist00").
//
// Decoding treats its input as hostile: every length, offset and reference is checked and a bad
// input gives an Error in kPlistErrorDomain, never a crash or an out-of-bounds read. A dictionary
// that names a key twice is refused (kPlistErrorCorrupt) rather than resolved, since readers that
// pick different winners could be played off against each other.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::platform::plist {

inline constexpr const char* kPlistErrorDomain = "SVXPropertyListErrorDomain";
enum PlistErrorCode : std::int64_t {
    kPlistErrorCorrupt = 1,         // malformed input
    kPlistErrorUnsupported = 2,     // well formed, but holds something we do not decode
    kPlistErrorTooDeep = 3,         // nesting beyond kMaxDepth, or a reference cycle
    kPlistErrorNotEncodable = 4,    // the value cannot be written in the asked format
    kPlistErrorTooLarge = 5,        // stands for more than kMaxExpandedValues values
    kPlistErrorNotADictionary = 6,  // a dictionary file whose top object is something else
};

// Deepest container nesting accepted when decoding.
inline constexpr int kMaxDepth = 512;

// Most values a decoded document may stand for, counting a shared object once per reference to
// it: a binary list lets many references name one container, so a few hundred bytes could stand
// for 2^N values, and whatever walks the result (a description, a redaction) would do 2^N work.
// Larger documents give kPlistErrorTooLarge.
inline constexpr std::uint64_t kMaxExpandedValues = 1'000'000;

// Binary form. Null is written as the binary null object; dictionaries keep their key order.
// Strings (keys included) must be valid UTF-8, else kPlistErrorNotEncodable.
Result<Value::Data> encodeBinary(const Value& value);
// The same, appended to `out` (a frame's header, say, already there); `out` is unchanged on error.
Result<void> appendBinary(const Value& value, Value::Data& out);
// The same for a message that is decoded once and dropped: equal leaves are written each time they
// occur and only containers that other values share are written once, which saves the search for
// equals. Readers take either form; what is stored, or sized against a limit
// another program checks, uses appendBinary.
Result<void> appendBinaryMessage(const Value& value, Value::Data& out);
// XML form. Null, strings with characters XML 1.0 cannot carry (NUL, most control characters) and
// dates outside years 1 to 9999 give kPlistErrorNotEncodable; dates are written in whole seconds.
Result<std::string> encodeXML(const Value& value);

// Decodes either form, told apart by the "bplist00" magic.
Result<Value> decode(std::span<const std::uint8_t> bytes);
Result<Value> decodeBinary(std::span<const std::uint8_t> bytes);
Result<Value> decodeXML(std::string_view text);

// A store kept as one property-list file whose top object is a dictionary: a missing file reads as
// an empty dictionary; one larger than `maxSize`, not a regular file or not a dictionary is an
// error (kPlistErrorNotADictionary for the last).
Result<Value::Dict> readDictionaryFile(const std::filesystem::path& path, std::size_t maxSize);
// Writes it in binary form atomically (files::writeAtomically), its directory made (0755) when
// missing.
Result<void> writeDictionaryFile(const std::filesystem::path& path, Value::Dict dict, mode_t mode);

}  // namespace svx::platform::plist
