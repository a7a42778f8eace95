/*
 * Converts between JSON text and platform values in both directions. Reading first scans the raw
 * bytes for nesting, then parses without exceptions, checks the top level and converts the tree
 * recursively; the scan has to come first because it bounds the recursion of the later steps.
 * Writing converts the value to a JSON tree, where an unsupported item anywhere fails the whole
 * call, and then dumps it to text. Failures come back as errors in one domain, with code 3 for
 * reading and 2 for writing.
 */
#include "plugins/secureelement/json_reply.h"

#include <nlohmann/json.hpp>

#include <cmath>

namespace svx::secureelement {

using platform::Error;
using platform::Value;

namespace {

Error jsonError(std::int64_t code, std::string description) {
    return Error::withDescription(kNqfJSONErrorDomain, code, std::move(description));
}

// Arrays and objects nest no deeper than kNqfJSONMaxDepth, so neither the parse nor the
// conversion can run out of stack on a hostile reply.
bool nestsWithinLimit(const Value::Data& body) {
    // Works on bytes, not characters: in UTF-8 the bytes of a multi-byte character are all 0x80 or
    // above, so none looks like a quote or bracket. Inside a string only the closing quote
    // matters, and `escaped` skips the byte after a backslash, so in "a\"[" the bracket isn't
    // counted.
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const std::uint8_t byte : body) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (byte == '\\')
                escaped = true;
            else if (byte == '"')
                inString = false;
        } else if (byte == '"') {
            inString = true;
        } else if (byte == '[' || byte == '{') {
            // The 128th open bracket passes and the 129th ends the scan, however long the rest of
            // the body is.
            if (++depth > kNqfJSONMaxDepth)
                return false;
        } else if (byte == ']' || byte == '}') {
            // A surplus closing bracket can take the depth below zero, and the kinds of bracket
            // aren't matched up; the parser refuses such bodies afterwards.
            --depth;
        }
    }
    return true;
}

// Calls itself for each item of an array or object, to a depth that parse() has already limited.
Value valueFromJSON(const nlohmann::json& json) {
    switch (json.type()) {
        case nlohmann::json::value_t::boolean:
            return Value(json.get<bool>());
        case nlohmann::json::value_t::number_integer:
            return Value(static_cast<long long>(json.get<std::int64_t>()));
        // The parser gives non-negative integers this type, so a plain 5 arrives here and not
        // above. Values up to 9223372036854775807 become signed, so ordinary numbers have one kind
        // whatever their sign; 9223372036854775808 and up stay unsigned.
        case nlohmann::json::value_t::number_unsigned: {
            const auto number = json.get<std::uint64_t>();
            if (number <= static_cast<std::uint64_t>(INT64_MAX))
                return Value(static_cast<long long>(number));
            return Value(static_cast<unsigned long long>(number));
        }
        case nlohmann::json::value_t::number_float:
            return Value(json.get<double>());
        case nlohmann::json::value_t::string:
            return Value(json.get<std::string>());
        case nlohmann::json::value_t::array: {
            Value::Array array;
            array.reserve(json.size());
            for (const auto& item : json)
                array.push_back(valueFromJSON(item));
            return Value(std::move(array));
        }
        case nlohmann::json::value_t::object: {
            Value::Dict dict;
            for (const auto& [key, item] : json.items())
                dict.insert_or_assign(key, valueFromJSON(item));
            return Value(std::move(dict));
        }
        // JSON null ends up here and becomes a null value.
        default:
            return Value();
    }
}

// An error from an item at any depth is passed straight up, so the caller gets a complete tree or
// an error, never a part of one.
platform::Result<nlohmann::json> jsonFromValue(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null:
            return nlohmann::json(nullptr);
        case Value::Kind::Bool:
            return nlohmann::json(*value.asBool());
        case Value::Kind::Int:
            return nlohmann::json(*value.asInt());
        case Value::Kind::UInt:
            return nlohmann::json(*value.asUInt());
        case Value::Kind::Real:
            // JSON has no NaN or infinity, and the library would write them as null without an
            // error, so they are refused here.
            if (!std::isfinite(*value.asReal()))
                return jsonError(2, "Invalid number value (NaN or infinity) in JSON write");
            return nlohmann::json(*value.asReal());
        case Value::Kind::String:
            return nlohmann::json(*value.asString());
        case Value::Kind::Array: {
            nlohmann::json array = nlohmann::json::array();
            for (const Value& item : *value.asArray()) {
                auto converted = jsonFromValue(item);
                if (!converted)
                    return converted.error();
                array.push_back(std::move(*converted));
            }
            return array;
        }
        case Value::Kind::Dict: {
            nlohmann::json object = nlohmann::json::object();
            for (const auto& [key, item] : *value.asDict()) {
                auto converted = jsonFromValue(item);
                if (!converted)
                    return converted.error();
                object[key] = std::move(*converted);
            }
            return object;
        }
        // Named rather than left to a default, so a compiler that checks switches can point out a
        // kind added later.
        case Value::Kind::Data:
        case Value::Kind::Date:
            break;
    }
    return jsonError(2, "Invalid type in JSON write");
}

}  // namespace

platform::Result<Value> NqfJSONReply::parse(const Value::Data& body) {
    if (!nestsWithinLimit(body))
        return jsonError(3, "Too deeply nested");
    // The last argument turns exceptions off: malformed text, an empty body or invalid UTF-8 gives
    // a discarded value, which is tested next.
    nlohmann::json json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_discarded())
        return jsonError(3, "The data couldn't be read because it isn't in the correct format.");
    // Valid JSON such as 42 or "text" parses but is still refused.
    if (!json.is_object() && !json.is_array())
        return jsonError(3, "The top-level value is neither an object nor an array.");
    return valueFromJSON(json);
}

platform::Result<std::string> NqfJSONReply::serialize(const Value& info) {
    if (info.kind() != Value::Kind::Dict && info.kind() != Value::Kind::Array)
        return jsonError(2, "Invalid top-level type in JSON write");
    auto json = jsonFromValue(info);
    if (!json)
        return json.error();
    // The strings were not checked during conversion; dump() throws when a string or key isn't
    // valid UTF-8, and the catch turns that into an ordinary error.
    try {
        return json->dump();
    } catch (const nlohmann::json::exception&) {
        return jsonError(2, "Invalid string (not UTF-8) in JSON write");
    }
}

}  // namespace svx::secureelement
