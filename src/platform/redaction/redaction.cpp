#include "platform/redaction.h"
#include "platform/text.h"

#include <cctype>

namespace svx::platform {

namespace {

using platform::equalsIgnoringCase;

// Deep enough for any record we write; a deeper hostile value is cut rather than recursed into.
constexpr int kMaxDepth = 64;

Value redacted(const Value& value, int depth) {
    if (const Value::Dict* dict = value.asDict()) {
        if (depth >= kMaxDepth)
            return Value(kRedactedText);
        Value::Dict out;
        for (const auto& [key, entry] : *dict)
            out.emplace(key, isSecretKey(key) ? Value(kRedactedText) : redacted(entry, depth + 1));
        return Value(std::move(out));
    }
    if (const Value::Array* array = value.asArray()) {
        if (depth >= kMaxDepth)
            return Value(kRedactedText);
        Value::Array out;
        out.reserve(array->size());
        for (const Value& entry : *array)
            out.push_back(redacted(entry, depth + 1));
        return Value(std::move(out));
    }
    return value;
}

}  // namespace

bool isSecretKey(std::string_view key) {
    return equalsIgnoringCase(key, "AuthToken") || equalsIgnoringCase(key, "Password");
}

Value redactedForLog(const Value& value) {
    return redacted(value, 0);
}

Value redactedForLog(const Value::Dict& dict) {
    return redacted(Value(dict), 0);
}

}  // namespace svx::platform
