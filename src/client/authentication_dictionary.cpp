#include "client/authentication_dictionary.h"

#include <utility>

#include "platform/format.h"
#include "platform/redaction.h"
#include "platform/text.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kRedacted = "REDACTED";

void copyText(const Value::Dict& from, const char* key, Value::Dict& to) {
    auto it = from.find(key);
    if (it != from.end() && it->second.asString())
        to[key] = it->second;
}

void copyInteger(const Value::Dict& from, const char* key, Value::Dict& to) {
    auto it = from.find(key);
    if (it != from.end() && it->second.asInt())
        to[key] = Value(static_cast<long long>(*it->second.asInt()));
}

const std::string* uriOf(const Value& handle) {
    const Value::Dict* map = handle.asDict();
    if (!map)
        return nullptr;
    auto it = map->find("uri");
    return it == map->end() ? nullptr : it->second.asString();
}

}  // namespace

Value::Dict SVXParseAuthDictionary(const Value::Dict& response) {
    Value::Dict parsed;
    for (const char* key :
         {SVXAuthenticationServerResponseKeyOrvaleID, SVXAuthenticationServerResponseKeyAuthToken,
          SVXAuthenticationServerResponseKeyRealmUserID, SVXAuthenticationServerResponseKeyProfileID})
        copyText(response, key, parsed);
    copyInteger(response, SVXAuthenticationServerResponseKeyStatus, parsed);
    if (auto it = response.find(SVXAuthenticationServerResponseKeySelfHandle); it != response.end()) {
        if (const std::string* uri = uriOf(it->second))
            parsed[SVXAuthenticationDictionaryKeySelfHandle] = Value(Value::Dict{{"uri", Value(*uri)}});
    }
    if (auto it = response.find(SVXAuthenticationServerResponseKeyHandles); it != response.end()) {
        if (const Value::Array* handles = it->second.asArray()) {
            Value::Array kept;
            for (const Value& handle : *handles) {
                const std::string* uri = uriOf(handle);
                if (!uri)
                    continue;
                Value::Dict entry{{"uri", Value(*uri)}};
                copyInteger(*handle.asDict(), "status", entry);
                kept.push_back(Value(std::move(entry)));
            }
            parsed[SVXAuthenticationDictionaryKeyHandles] = Value(std::move(kept));
        }
    }
    return parsed;
}

Value::Dict SVXParseAuthDictionaryForServiceData(const Value::Dict& parameters) {
    return SVXParseAuthDictionary(parameters);
}

Value::Dict SVXAccountPropertiesFromAuthenticationDictionary(const Value::Dict& parsed) {
    Value::Dict properties = parsed;
    properties.erase(SVXAuthenticationDictionaryKeyAuthToken);
    properties.erase(SVXAuthenticationDictionaryKeyPassword);
    return properties;
}

std::string SVXAccountKeyForServerKey(std::string_view serverKey) {
    return std::string(serverKey);
}

std::string SVXStripJqzIDTypePrefix(std::string_view uri) {
    for (std::string_view prefix : {std::string_view("mailto:"), std::string_view("tel:")})
        if (uri.size() >= prefix.size() && platform::equalsIgnoringCase(uri.substr(0, prefix.size()), prefix))
            return std::string(uri.substr(prefix.size()));
    return std::string(uri);
}

std::vector<std::string> SVXVettedHandlesFromAuthenticationDictionary(const Value::Dict& parsed) {
    std::vector<std::string> vetted;
    auto it = parsed.find(SVXAuthenticationDictionaryKeyHandles);
    const Value::Array* handles = it == parsed.end() ? nullptr : it->second.asArray();
    if (!handles)
        return vetted;
    for (const Value& handle : *handles) {
        const std::string* uri = uriOf(handle);
        if (!uri || handle["status"].asInt() != kSVXVettedHandleStatus)
            continue;
        vetted.push_back(SVXStripJqzIDTypePrefix(*uri));
    }
    return vetted;
}

std::string SVXSelfHandleFromAuthenticationDictionary(const Value::Dict& parsed) {
    auto it = parsed.find(SVXAuthenticationDictionaryKeySelfHandle);
    const std::string* uri = it == parsed.end() ? nullptr : uriOf(it->second);
    return uri ? *uri : std::string();
}

std::vector<std::string> logLinesForParameters(const Value::Dict& parameters) {
    std::vector<std::string> lines;
    for (const auto& [key, value] : parameters) {
        if (key == SVXAuthenticationDictionaryKeyPassword) {
            lines.push_back("  => password : REDACTED");
            continue;
        }
        const Value shown =
            platform::isSecretKey(key) ? Value(kRedacted) : platform::redactedForLog(value, kRedacted);
        lines.push_back(platform::format("  => %@ : %@", key, shown));
    }
    return lines;
}

}  // namespace svx
