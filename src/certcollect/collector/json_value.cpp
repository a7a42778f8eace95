#include "certcollect/collector/json_value.h"

#include "platform/message_conversions.h"

namespace svx::certcollect {

using platform::Value;

nlohmann::json jsonFromValue(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null:
            return nullptr;
        case Value::Kind::Bool:
            return *value.asBool();
        case Value::Kind::Int:
            return *value.asInt();
        case Value::Kind::UInt:
            return *value.asUInt();
        case Value::Kind::Real:
            return *value.asReal();
        case Value::Kind::String:
            return *value.asString();
        case Value::Kind::Data:
            return platform::VroBase64StringFromData(*value.asData());
        case Value::Kind::Date:
            return value.asDate()->unixTime();
        case Value::Kind::Array: {
            nlohmann::json array = nlohmann::json::array();
            for (const Value& item : *value.asArray())
                array.push_back(jsonFromValue(item));
            return array;
        }
        case Value::Kind::Dict: {
            nlohmann::json object = nlohmann::json::object();
            for (const auto& [key, item] : *value.asDict())
                object[key] = jsonFromValue(item);
            return object;
        }
    }
    return nullptr;
}

std::optional<std::string> compactJSON(const Value& value) {
    try {
        return jsonFromValue(value).dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace svx::certcollect
