#include "daemon/registration/server/reply_for_log.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/format.h"
#include "platform/redaction.h"

namespace svx {

using platform::Value;

namespace {

constexpr int kMaxDepth = 32;

Value forLog(const Value& value, int depth) {
    if (const Value::Data* data = value.asData())
        return Value(platform::format("<%zu bytes>", data->size()));
    if (const Value::Dict* dict = value.asDict()) {
        if (depth >= kMaxDepth)
            return Value(platform::kRedactedText);
        Value::Dict out;
        for (const auto& [key, entry] : *dict)
            out.emplace(key,
                        SVXReplyKeyIsSecret(key) ? Value(platform::kRedactedText) : forLog(entry, depth + 1));
        return Value(std::move(out));
    }
    if (const Value::Array* array = value.asArray()) {
        if (depth >= kMaxDepth)
            return Value(platform::kRedactedText);
        Value::Array out;
        out.reserve(array->size());
        for (const Value& entry : *array)
            out.push_back(forLog(entry, depth + 1));
        return Value(std::move(out));
    }
    return value;
}

}  // namespace

bool SVXReplyKeyIsSecret(std::string_view key) {
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (platform::isSecretKey(lower) || lower == "sig" || lower.ends_with("-sig"))
        return true;
    for (const char* word : {"signature", "token", "password", "secret"})
        if (lower.find(word) != std::string::npos)
            return true;
    return false;
}

Value SVXReplyForLog(const Value::Dict& reply) {
    return forLog(Value(reply), 0);
}

}  // namespace svx
