// Keyed archives: an object graph flattened into a binary property list, each object once in a
// table and referred to by its index, so that shared objects stay shared.
//
//     {"archiver": "sorvex", "version": 1, "top": <index>, "objects": [<object>, ...]}
//
// An object is a string, a number, {"kind": "dictionary", "keys": [<index>...], "values":
// [<index>...]} or {"kind": "array", "items": [<index>...]}. The archive comes from other
// processes: reading checks every index, refuses cycles and deep nesting, and decodes only the
// kinds the caller allows.
#pragma once

#include <cstdint>
#include <span>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kKeyedArchiveErrorDomain = "SVXKeyedArchiveErrorDomain";

class KeyedArchive {
  public:
    enum Kind : std::uint32_t { String = 1, Number = 2, Dictionary = 4, Array = 8 };
    static constexpr std::size_t kMaxDepth = 32;
    static constexpr std::size_t kMaxBytes = 1024 * 1024;
    static constexpr std::size_t kMaxObjectsRead = 65536;

    // Archives strings, numbers, dictionaries and arrays of them; anything else is an error.
    static Result<Value::Data> archive(const Value& root);
    // The root object, built from the kinds in `allowed` (a mask of Kind) alone: any other kind in
    // the graph, a bad index, a cycle or a malformed archive is an error.
    static Result<Value> unarchive(std::span<const std::uint8_t> bytes, std::uint32_t allowed);
    // A dictionary whose keys and values are all strings.
    static Result<Value::Dict> unarchiveStringDictionary(std::span<const std::uint8_t> bytes);
};

}  // namespace svx::platform
