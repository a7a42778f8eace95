// The one wire form of the messaging requests (see docs/architecture.md, "Identity-server
// requests on the wire"): bodies are binary property lists, optionally deflated; signatures are
// SHA-256 signatures over a fixed signing input; replies are property-list maps. Both the HTTP and
// the push delivery build with these functions, and the test servers check with them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/svx_base_message.h"
#include "platform/value.h"

namespace svx::platform {

// One HTTP request as it goes out.
struct VroWireRequest {
    std::string method;  // "POST" or "GET"
    std::string url;     // with the query string
    std::vector<std::pair<std::string, std::string>> headers;
    Value::Data body;
};

class VroMessageWire {
  public:
    static constexpr const char* kContentType = "application/x-plist";
    static constexpr const char* kCompressedEncoding = "deflate";
    // Replies larger than this are refused before decoding, and so are inflated ones.
    static constexpr std::size_t kMaxReplySize = 4 * 1024 * 1024;
    static constexpr std::size_t kMaxInflatedSize = 16 * 1024 * 1024;
    static constexpr std::size_t kNonceSize = 16;

    // Header names of what the delivery adds to every request it builds.
    static constexpr const char* kNonceHeader = "x-nonce";
    static constexpr const char* kIDCertificateHeader = "x-id-cert";
    static constexpr const char* kBodySignatureHeader = "x-id-sig";
    static constexpr const char* kRequestSignatureHeader = "x-id-request-sig";
    static constexpr const char* kPushCertificateHeader = "x-push-cert";
    static constexpr const char* kPushSignatureHeader = "x-push-sig";
    static constexpr const char* kPushTokenHeader = "x-push-token";
    // Followed by the user's index: "x-auth-user-id-0", "x-auth-cert-0", "x-auth-sig-0".
    static constexpr const char* kAuthUserIDHeaderPrefix = "x-auth-user-id-";
    static constexpr const char* kAuthCertificateHeaderPrefix = "x-auth-cert-";
    static constexpr const char* kAuthSignatureHeaderPrefix = "x-auth-sig-";

    // The body's bytes: the map as a binary property list, deflated (zlib format) when asked.
    static Result<Value::Data> encodeBody(const Value::Dict& body, bool compress);
    static Result<Value::Data> deflate(std::span<const std::uint8_t> bytes);
    // Inflates at most `maxSize` bytes; more is an error, not a truncation.
    static Result<Value::Data> inflate(std::span<const std::uint8_t> bytes, std::size_t maxSize);

    // A nonce: 8 bytes of Unix time in milliseconds (big-endian), then 8 random bytes.
    static Value::Data makeNonce(double unixTime);
    // What a signature covers. A body signature ("body") covers the nonce and the body; a request
    // signature ("request") covers the nonce, the bag key, the query string and the body. The body
    // is the encoded map before compression.
    static Value::Data bodySigningInput(const Value::Data& nonce, std::span<const std::uint8_t> body);
    static Value::Data requestSigningInput(const Value::Data& nonce, std::string_view bagKey,
                                           std::string_view query, std::span<const std::uint8_t> body);
    // SHA-256 signature with a DER private key (EC, RSA or Ed25519), and its check against a DER
    // certificate or DER public key.
    static Result<Value::Data> sign(const Value::Data& privateKeyDER, std::span<const std::uint8_t> input);
    static bool verify(const Value::Data& certificateOrPublicKeyDER, std::span<const std::uint8_t> input,
                       std::span<const std::uint8_t> signature);

    // The text of a header value: strings as they are, numbers in decimal, byte buffers in Base64.
    // None for another kind, or for text with a line break or NUL (it would end the header).
    static std::optional<std::string> headerText(const Value& value);
    // "a=1&b=2" with each name and value percent-escaped; values as headerText gives them.
    static std::string queryString(const Value::Dict& parameters);

    // The whole HTTP request of `message` to `url`: its headers (when it wants HTTP headers), the
    // device-authentication headers, the transport headers and signatures, and its body.
    static Result<VroWireRequest> buildHTTPRequest(const SVXBaseMessage& message, const std::string& url,
                                                   const Value::Dict& deviceAuthenticationHeaders,
                                                   const std::string& userAgent, double unixTime);

    // A reply body from outside: inflated when `contentEncoding` says deflate, then decoded; it
    // must be a map. Errors in kMessageDeliveryErrorDomain, code kMessageDeliveryErrorBadReply.
    static Result<Value::Dict> decodeReply(std::optional<std::string_view> contentEncoding,
                                           std::span<const std::uint8_t> body);
};

}  // namespace svx::platform
