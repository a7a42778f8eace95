#include "platform/message_wire.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <cmath>
#include <memory>

#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"
#include "platform/plist.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "MessageDelivery";

struct PKeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MDContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyDeleter>;

Error encodeError(std::string description) {
    return Error::withDescription(kMessageDeliveryErrorDomain, kMessageDeliveryErrorCannotEncode,
                                  std::move(description));
}

Error badReply(std::string description) {
    return Error::withDescription(kMessageDeliveryErrorDomain, kMessageDeliveryErrorBadReply,
                                  std::move(description));
}

// Ed25519 and Ed448 sign the message itself; the others sign its SHA-256 digest.
const EVP_MD* digestFor(EVP_PKEY* key) {
    const int type = EVP_PKEY_get_base_id(key);
    return type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
}

void appendText(Value::Data& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string percentEscaped(std::string_view text) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isUnreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0x0f]);
        }
    }
    return out;
}

class HeaderList {
  public:
    bool has(std::string_view name) const {
        for (const auto& [existing, value] : m_headers)
            if (equalsIgnoringCase(existing, name))
                return true;
        return false;
    }
    // A header the class set wins over one the transport would add under the same name.
    void addUnlessPresent(std::string name, std::string value) {
        if (!has(name))
            m_headers.emplace_back(std::move(name), std::move(value));
    }
    void addMap(const Value::Dict& map, const std::string& className) {
        for (const auto& [name, value] : map) {
            std::optional<std::string> text = VroMessageWire::headerText(value);
            if (!text || !VroMessageWire::headerText(Value(name)) || name.empty()) {
                // The name only: the value may be a secret.
                SVX_LOG_ERROR(kLogCategory, "Leaving out header %@ of %@: not sendable", name, className);
                continue;
            }
            addUnlessPresent(name, std::move(*text));
        }
    }
    std::vector<std::pair<std::string, std::string>> take() { return std::move(m_headers); }

  private:
    static bool equalsIgnoringCase(std::string_view a, std::string_view b) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(a[i])) !=
                std::tolower(static_cast<unsigned char>(b[i])))
                return false;
        return true;
    }
    std::vector<std::pair<std::string, std::string>> m_headers;
};

}  // namespace

Result<Value::Data> VroMessageWire::encodeBody(const Value::Dict& body, bool compress) {
    Result<Value::Data> encoded = plist::encodeBinary(Value(body));
    if (!encoded)
        return encodeError(format("Cannot encode the body: %@", encoded.error()));
    if (!compress)
        return encoded;
    return deflate(*encoded);
}

Result<Value::Data> VroMessageWire::deflate(std::span<const std::uint8_t> bytes) {
    uLongf size = compressBound(static_cast<uLong>(bytes.size()));
    Value::Data out(size);
    if (compress2(out.data(), &size, bytes.data(), static_cast<uLong>(bytes.size()), Z_DEFAULT_COMPRESSION) !=
        Z_OK)
        return encodeError("Cannot compress the body");
    out.resize(size);
    return out;
}

Result<Value::Data> VroMessageWire::inflate(std::span<const std::uint8_t> bytes, std::size_t maxSize) {
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return badReply("Cannot start inflating the reply");
    Value::Data out;
    std::uint8_t chunk[16384];
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    int status = Z_OK;
    while (status != Z_STREAM_END) {
        stream.next_out = chunk;
        stream.avail_out = sizeof chunk;
        status = ::inflate(&stream, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
            inflateEnd(&stream);
            return badReply("The reply is not a valid deflate stream");
        }
        const std::size_t produced = sizeof chunk - stream.avail_out;
        if (out.size() + produced > maxSize) {
            inflateEnd(&stream);
            return badReply("The inflated reply is too large");
        }
        out.insert(out.end(), chunk, chunk + produced);
        if (status == Z_OK && stream.avail_in == 0 && produced == 0) {
            inflateEnd(&stream);
            return badReply("The reply's deflate stream is truncated");
        }
    }
    // Bytes after the stream's end are not part of any reply we send.
    const bool trailing = stream.avail_in != 0;
    inflateEnd(&stream);
    if (trailing)
        return badReply("The reply has bytes after its deflate stream");
    return out;
}

Value::Data VroMessageWire::makeNonce(double unixTime) {
    Value::Data nonce(kNonceSize, 0);
    const double milliseconds = std::isfinite(unixTime) && unixTime > 0 ? unixTime * 1000.0 : 0.0;
    auto millis = static_cast<std::uint64_t>(milliseconds);
    for (int i = 7; i >= 0; --i) {
        nonce[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(millis & 0xff);
        millis >>= 8;
    }
    if (RAND_bytes(nonce.data() + 8, 8) != 1)
        SVX_LOG_FAULT(kLogCategory, "No random bytes for a request nonce");
    return nonce;
}

Value::Data VroMessageWire::bodySigningInput(const Value::Data& nonce, std::span<const std::uint8_t> body) {
    Value::Data input;
    appendText(input, "svx-body-1");
    input.insert(input.end(), nonce.begin(), nonce.end());
    input.insert(input.end(), body.begin(), body.end());
    return input;
}

Value::Data VroMessageWire::requestSigningInput(const Value::Data& nonce, std::string_view bagKey,
                                                std::string_view query, std::span<const std::uint8_t> body) {
    Value::Data input;
    appendText(input, "svx-request-1");
    input.insert(input.end(), nonce.begin(), nonce.end());
    appendText(input, bagKey);
    appendText(input, query);
    input.insert(input.end(), body.begin(), body.end());
    return input;
}

Result<Value::Data> VroMessageWire::sign(const Value::Data& privateKeyDER,
                                         std::span<const std::uint8_t> input) {
    const unsigned char* cursor = privateKeyDER.data();
    PKey key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(privateKeyDER.size())));
    if (!key)
        return encodeError("The signing key cannot be read");
    std::unique_ptr<EVP_MD_CTX, MDContextDeleter> context(EVP_MD_CTX_new());
    std::size_t length = 0;
    if (!context ||
        EVP_DigestSignInit(context.get(), nullptr, digestFor(key.get()), nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &length, input.data(), input.size()) != 1)
        return encodeError("Cannot sign the request");
    Value::Data signature(length);
    if (EVP_DigestSign(context.get(), signature.data(), &length, input.data(), input.size()) != 1)
        return encodeError("Cannot sign the request");
    signature.resize(length);
    return signature;
}

bool VroMessageWire::verify(const Value::Data& certificateOrPublicKeyDER, std::span<const std::uint8_t> input,
                            std::span<const std::uint8_t> signature) {
    const unsigned char* cursor = certificateOrPublicKeyDER.data();
    const long size = static_cast<long>(certificateOrPublicKeyDER.size());
    PKey key;
    if (std::unique_ptr<X509, X509Deleter> certificate(d2i_X509(nullptr, &cursor, size)); certificate) {
        key.reset(X509_get_pubkey(certificate.get()));
    } else {
        cursor = certificateOrPublicKeyDER.data();
        key.reset(d2i_PUBKEY(nullptr, &cursor, size));
    }
    if (!key)
        return false;
    std::unique_ptr<EVP_MD_CTX, MDContextDeleter> context(EVP_MD_CTX_new());
    return context &&
           EVP_DigestVerifyInit(context.get(), nullptr, digestFor(key.get()), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(), input.data(), input.size()) ==
               1;
}

std::optional<std::string> VroMessageWire::headerText(const Value& value) {
    std::string text;
    if (const std::string* string = value.asString()) {
        text = *string;
    } else if (const Value::Data* data = value.asData()) {
        return VroStringFromBaseData(*data);
    } else if (std::optional<std::int64_t> integer = value.asInt();
               integer && value.kind() != Value::Kind::Real) {
        return std::to_string(*integer);
    } else if (std::optional<std::uint64_t> unsignedInteger = value.asUInt()) {
        return std::to_string(*unsignedInteger);
    } else if (value.kind() == Value::Kind::Real) {
        return format("%g", *value.asReal());
    } else {
        return std::nullopt;
    }
    for (char c : text)
        if (c == '\r' || c == '\n' || c == '\0')
            return std::nullopt;
    return text;
}

std::string VroMessageWire::queryString(const Value::Dict& parameters) {
    std::string query;
    for (const auto& [name, value] : parameters) {
        std::optional<std::string> text = headerText(value);
        if (!text)
            continue;
        if (!query.empty())
            query += '&';
        query += percentEscaped(name) + "=" + percentEscaped(*text);
    }
    return query;
}

Result<VroWireRequest> VroMessageWire::buildHTTPRequest(const SVXBaseMessage& message, const std::string& url,
                                                        const Value::Dict& deviceAuthenticationHeaders,
                                                        const std::string& userAgent, double unixTime) {
    VroWireRequest request;
    request.method = message.wantsHTTPGet() ? "GET" : "POST";
    const std::string query = queryString(message.additionalQueryStringParameters().value_or(Value::Dict{}));
    request.url = query.empty() ? url : url + (url.find('?') == std::string::npos ? "?" : "&") + query;

    // Signatures cover the body before compression, so that a server checks what it decoded.
    const bool compressed = message.wantsCompressedBody();
    Value::Data plainBody;
    if (request.method == "POST") {
        Result<Value::Data> body = encodeBody(message.messageBody().value_or(Value::Dict{}), false);
        if (!body)
            return body.error();
        plainBody = std::move(*body);
    }

    const std::string className = message.className();
    HeaderList headers;
    if (message.wantsHTTPHeaders())
        headers.addMap(message.additionalMessageHeaders().value_or(Value::Dict{}), className);
    headers.addMap(deviceAuthenticationHeaders, className);
    headers.addUnlessPresent("User-Agent", userAgent);
    if (request.method == "POST") {
        headers.addUnlessPresent("Content-Type", kContentType);
        if (compressed)
            headers.addUnlessPresent("Content-Encoding", kCompressedEncoding);
    }

    const Value::Data nonce = makeNonce(unixTime);
    headers.addUnlessPresent(kNonceHeader, VroBase64StringFromData(nonce));
    const std::string bagKey = message.bagKey().value_or("");
    const Value::Data requestInput = requestSigningInput(nonce, bagKey, query, plainBody);

    if (const std::optional<Value::Data> token = message.pushToken())
        headers.addUnlessPresent(kPushTokenHeader, VroStringFromBaseData(*token));
    const std::optional<Value::Data> pushCertificate = message.pushCertificate();
    const std::optional<Value::Data> pushKey = message.pushPrivateKey();
    if (pushCertificate && pushKey) {
        Result<Value::Data> signature = sign(*pushKey, requestInput);
        if (!signature)
            return signature.error();
        headers.addUnlessPresent(kPushCertificateHeader, VroStringFromBaseData(*pushCertificate));
        headers.addUnlessPresent(kPushSignatureHeader, VroBase64StringFromData(*signature));
    }

    if (message.wantsSignature() || message.wantsBodySignature()) {
        const std::optional<Value::Data> certificate = message.IDCertificate();
        const std::optional<Value::Data> key = message.identityPrivateKey();
        if (certificate && key) {
            headers.addUnlessPresent(kIDCertificateHeader, VroStringFromBaseData(*certificate));
            if (message.wantsBodySignature()) {
                Result<Value::Data> signature = sign(*key, bodySigningInput(nonce, plainBody));
                if (!signature)
                    return signature.error();
                headers.addUnlessPresent(kBodySignatureHeader, VroBase64StringFromData(*signature));
            }
            if (message.wantsSignature()) {
                Result<Value::Data> signature = sign(*key, requestInput);
                if (!signature)
                    return signature.error();
                headers.addUnlessPresent(kRequestSignatureHeader, VroBase64StringFromData(*signature));
            }
        } else {
            // The server refuses it; its answer says more than a refusal of ours would.
            SVX_LOG_ERROR(kLogCategory, "No signing identity for %@, sending it unsigned", className);
        }
    }

    const std::vector<SVXBaseMessage::AuthUser> users = message.authUsers();
    for (std::size_t i = 0; i < users.size(); ++i) {
        Result<Value::Data> signature = sign(users[i].privateKey, requestInput);
        if (!signature)
            return signature.error();
        const std::string index = std::to_string(i);
        std::optional<std::string> userID = headerText(Value(users[i].userID));
        if (!userID)
            return encodeError("An authenticated user ID cannot go in a header");
        headers.addUnlessPresent(kAuthUserIDHeaderPrefix + index, *userID);
        headers.addUnlessPresent(kAuthCertificateHeaderPrefix + index,
                                 VroStringFromBaseData(users[i].certificate));
        headers.addUnlessPresent(kAuthSignatureHeaderPrefix + index, VroBase64StringFromData(*signature));
    }

    request.headers = headers.take();
    if (compressed && request.method == "POST") {
        Result<Value::Data> deflated = deflate(plainBody);
        if (!deflated)
            return deflated.error();
        request.body = std::move(*deflated);
    } else {
        request.body = std::move(plainBody);
    }
    return request;
}

Result<Value::Dict> VroMessageWire::decodeReply(std::optional<std::string_view> contentEncoding,
                                                std::span<const std::uint8_t> body) {
    if (body.size() > kMaxReplySize)
        return badReply("The reply is too large");
    Value::Data inflated;
    if (contentEncoding && !contentEncoding->empty() && *contentEncoding != "identity") {
        if (*contentEncoding != kCompressedEncoding)
            return badReply("The reply has an unknown content encoding");
        Result<Value::Data> result = inflate(body, kMaxInflatedSize);
        if (!result)
            return result.error();
        inflated = std::move(*result);
        body = inflated;
    }
    Result<Value> decoded = plist::decode(body);
    if (!decoded)
        return badReply("The reply is not a property list");
    const Value::Dict* map = decoded->asDict();
    if (!map)
        return badReply("The reply is not a map");
    return *map;
}

}  // namespace svx::platform
