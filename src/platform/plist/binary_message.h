// Private to the binary codec and its checks.
//
// A message body held as a bare dictionary is written without first being wrapped in a value,
// for the frame codec: the same bytes as appendBinaryMessage(Value(body), out).
//
// Messages are written in one walk of the tree and read first as a tree whose every object is met
// once, each falling back to the general way (the encoder's and decoder's tables) for what it
// does not take. The general way is reachable here so that checks can hold the two against each
// other: the same bytes written, the same values or errors read.
#pragma once

#include <span>

#include "platform/plist.h"

namespace svx::platform::plist {

Result<void> appendBinaryMessage(const Value::Dict& body, Value::Data& out);

Result<void> appendBinaryMessageWithTables(const Value& value, Value::Data& out);
Result<Value> decodeBinaryWithTables(std::span<const std::uint8_t> bytes);

}  // namespace svx::platform::plist
