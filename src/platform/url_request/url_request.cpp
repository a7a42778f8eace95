#include "platform/url_request.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "platform/dictionary_encoding.h"
#include "platform/format.h"
#include "platform/plist.h"

namespace svx::platform {

namespace {

// Keys of the coded forms.
constexpr const char* kURLKey = "URL";
constexpr const char* kMethodKey = "method";
constexpr const char* kHeaderFieldsKey = "headerFields";
constexpr const char* kBodyKey = "body";
constexpr const char* kTimeoutKey = "timeoutInterval";
constexpr const char* kStatusCodeKey = "statusCode";
constexpr const char* kHTTPVersionKey = "HTTPVersion";

constexpr std::size_t kMethodMaxLength = 16;

std::optional<Value::Data> encode(Value value) {
    auto bytes = plist::encodeBinary(value);
    if (!bytes)
        return std::nullopt;
    return std::move(*bytes);
}

bool isToken(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '#' || c == '$' ||
               c == '%' || c == '&' || c == '\'' || c == '*' || c == '+' || c == '^' || c == '`' ||
               c == '|' || c == '~';
    });
}

// A header value: no line breaks or other control characters but tab, so that it cannot start a
// header of its own.
bool isHeaderValue(const std::string& text) {
    return std::none_of(text.begin(), text.end(),
                        [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

bool isURL(const std::string& url) {
    return !url.empty() && url.size() <= kYrxURLMaxLength && isHeaderValue(url) &&
           url.find(' ') == std::string::npos;
}

std::optional<Value::Dict> headerFieldsOf(const Value& value) {
    const Value::Dict* fields = value.asDict();
    if (!fields || fields->size() > kYrxMaxHeaderFields)
        return std::nullopt;
    for (const auto& [name, field] : *fields)
        if (!isToken(name) || !field.asString() || !isHeaderValue(*field.asString()))
            return std::nullopt;
    return *fields;
}

}  // namespace

std::string YrxSchemeOfURL(const std::string& url) {
    const std::size_t colon = url.find(':');
    if (colon == std::string::npos)
        return {};
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return scheme;
}

std::optional<std::string> YrxHostOfURL(const std::string& url) {
    const std::string scheme = YrxSchemeOfURL(url);
    if (scheme != "http" && scheme != "https")
        return std::nullopt;
    std::string_view rest(url);
    rest.remove_prefix(scheme.size() + 1);
    if (!rest.starts_with("//"))
        return std::nullopt;
    rest.remove_prefix(2);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);  // never log or compare the user part
    if (rest.starts_with('[')) {
        const std::size_t close = rest.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        rest = rest.substr(0, close + 1);
    } else {
        rest = rest.substr(0, rest.find(':'));
    }
    if (rest.empty())
        return std::nullopt;
    std::string host(rest);
    std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
    return host;
}

std::string YrxURLRequest::logDescription() const {
    return format("%s %s", method, YrxHostOfURL(url).value_or("(no host)"));
}

std::string YrxHTTPURLResponse::logDescription() const {
    return format("%lld from %s", static_cast<long long>(statusCode),
                  YrxHostOfURL(url).value_or("(no host)"));
}

std::optional<Value::Data> ZqwEncodeCodableObject(const YrxURLRequest& request) {
    Value::Dict fields;
    for (const auto& [name, value] : request.headerFields)
        fields[name] = Value(value);
    return encode(Value(Value::Dict{{kURLKey, Value(request.url)},
                                    {kMethodKey, Value(request.method)},
                                    {kHeaderFieldsKey, Value(std::move(fields))},
                                    {kBodyKey, Value(request.body)},
                                    {kTimeoutKey, Value(request.timeoutInterval)}}));
}

std::optional<Value::Data> ZqwEncodeCodableObject(const YrxHTTPURLResponse& response) {
    return encode(Value(Value::Dict{{kURLKey, Value(response.url)},
                                    {kStatusCodeKey, Value(static_cast<long long>(response.statusCode))},
                                    {kHeaderFieldsKey, Value(response.headerFields)},
                                    {kHTTPVersionKey, Value(response.httpVersion)}}));
}

std::optional<Value::Data> ZqwEncodeCodableObject(const Error& error) {
    return encode(error.toValue());
}

std::optional<Value::Data> ZqwEncodeCodableObject(const Value::Dict& headerFields) {
    return encode(Value(headerFields));
}

std::optional<Value::Data> ZqwEncodeCodableURL(const std::string& url) {
    return encode(Value(Value::Dict{{kURLKey, Value(url)}}));
}

std::optional<YrxURLRequest> ZqwDecodeURLRequest(std::span<const std::uint8_t> bytes) {
    const std::optional<Value::Dict> coded = ZqwDecodeDictionary(bytes);
    if (!coded)
        return std::nullopt;
    const Value object(*coded);
    YrxURLRequest request;
    const std::string* url = object[kURLKey].asString();
    const std::string* method = object[kMethodKey].asString();
    if (!url || !isURL(*url) || !method || method->size() > kMethodMaxLength || !isToken(*method))
        return std::nullopt;
    request.url = *url;
    request.method = *method;
    if (object.contains(kHeaderFieldsKey)) {
        const std::optional<Value::Dict> fields = headerFieldsOf(object[kHeaderFieldsKey]);
        if (!fields)
            return std::nullopt;
        for (const auto& [name, value] : *fields)
            request.headerFields.emplace_back(name, *value.asString());
    }
    if (object.contains(kBodyKey)) {
        const Value::Data* body = object[kBodyKey].asData();
        if (!body)
            return std::nullopt;
        request.body = *body;
    }
    if (object.contains(kTimeoutKey)) {
        const std::optional<double> timeout = object[kTimeoutKey].asReal();
        if (!timeout || !std::isfinite(*timeout))
            return std::nullopt;
        request.timeoutInterval = *timeout;
    }
    return request;
}

std::optional<YrxHTTPURLResponse> ZqwDecodeHTTPURLResponse(std::span<const std::uint8_t> bytes) {
    const std::optional<Value::Dict> coded = ZqwDecodeDictionary(bytes);
    if (!coded)
        return std::nullopt;
    const Value object(*coded);
    const std::string* url = object[kURLKey].asString();
    const std::optional<std::int64_t> status = object[kStatusCodeKey].asIntegral();
    const std::string* version = object[kHTTPVersionKey].asString();
    const std::optional<Value::Dict> fields = headerFieldsOf(object[kHeaderFieldsKey]);
    if (!url || url->size() > kYrxURLMaxLength || !status || !version || version->size() > 16 || !fields)
        return std::nullopt;
    return YrxHTTPURLResponse{
        .url = *url, .statusCode = *status, .headerFields = *fields, .httpVersion = *version};
}

std::optional<Error> ZqwDecodeError(std::span<const std::uint8_t> bytes) {
    const std::optional<Value::Dict> coded = ZqwDecodeDictionary(bytes);
    if (!coded)
        return std::nullopt;
    return Error::fromValue(Value(*coded));
}

std::optional<Value::Dict> ZqwDecodeHeaderFields(std::span<const std::uint8_t> bytes) {
    const std::optional<Value::Dict> coded = ZqwDecodeDictionary(bytes);
    if (!coded)
        return std::nullopt;
    return headerFieldsOf(Value(*coded));
}

std::optional<std::string> ZqwDecodeURL(std::span<const std::uint8_t> bytes) {
    const std::optional<Value::Dict> coded = ZqwDecodeDictionary(bytes);
    if (!coded)
        return std::nullopt;
    const std::string* url = Value(*coded)[kURLKey].asString();
    if (!url || url->size() > kYrxURLMaxLength)
        return std::nullopt;
    return *url;
}

}  // namespace svx::platform
