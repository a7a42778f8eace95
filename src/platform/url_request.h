// URL requests and HTTP responses as the loading layer and its callers pass them around, and their
// coded form (a binary property list, ZqwEncodeCodableObject) for carrying them between processes
// and devices.
//
// Decoding treats the bytes as hostile: a wrong kind, a missing URL or method, a header that is not
// text, or more than the limits below decodes to nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::platform {

// The version string of a response whose HTTP version is not known.
inline constexpr const char* kYrxHTTPVersion1_1 = "HTTP/1.1";

inline constexpr std::size_t kYrxURLMaxLength = 8 * 1024;
inline constexpr std::size_t kYrxMaxHeaderFields = 256;

struct YrxURLRequest {
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headerFields;
    Value::Data body;
    double timeoutInterval = 60;  // seconds

    // What a log line may show: the method and the URL's host, never its path, query or body.
    std::string logDescription() const;
    friend bool operator==(const YrxURLRequest&, const YrxURLRequest&) = default;
};

struct YrxHTTPURLResponse {
    std::string url;
    std::int64_t statusCode = 0;
    Value::Dict headerFields;  // names as received, values strings
    std::string httpVersion = kYrxHTTPVersion1_1;

    // The status and the URL's host only.
    std::string logDescription() const;
    friend bool operator==(const YrxHTTPURLResponse&, const YrxHTTPURLResponse&) = default;
};

// The host of an http or https URL (lower case), or none.
std::optional<std::string> YrxHostOfURL(const std::string& url);
// The URL's scheme in lower case ("" when it has none).
std::string YrxSchemeOfURL(const std::string& url);

std::optional<Value::Data> ZqwEncodeCodableObject(const YrxURLRequest& request);
std::optional<Value::Data> ZqwEncodeCodableObject(const YrxHTTPURLResponse& response);
std::optional<Value::Data> ZqwEncodeCodableObject(const Error& error);
// A response's header fields, and a response's URL, as a response message carries them apart.
std::optional<Value::Data> ZqwEncodeCodableObject(const Value::Dict& headerFields);
std::optional<Value::Data> ZqwEncodeCodableURL(const std::string& url);

std::optional<YrxURLRequest> ZqwDecodeURLRequest(std::span<const std::uint8_t> bytes);
std::optional<YrxHTTPURLResponse> ZqwDecodeHTTPURLResponse(std::span<const std::uint8_t> bytes);
std::optional<Error> ZqwDecodeError(std::span<const std::uint8_t> bytes);
std::optional<Value::Dict> ZqwDecodeHeaderFields(std::span<const std::uint8_t> bytes);
std::optional<std::string> ZqwDecodeURL(std::span<const std::uint8_t> bytes);

}  // namespace svx::platform
