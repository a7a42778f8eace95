#include "platform/peer_uri.h"

#include <algorithm>
#include <cctype>

#include "platform/text.h"

namespace svx::platform {
namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<Value::Data> SVXStripPotentialTokenURI(std::string_view senderID, std::string* uri) {
    const std::string_view prefix(kSVXTokenURIPrefix);
    if (senderID.size() < prefix.size() || !equalsIgnoringCase(senderID.substr(0, prefix.size()), prefix))
        return std::nullopt;
    senderID.remove_prefix(prefix.size());
    const auto slash = senderID.find('/');
    const std::string_view hex = senderID.substr(0, slash);
    if (hex.empty() || hex.size() % 2 != 0)
        return std::nullopt;
    Value::Data token;
    token.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hexDigit(hex[i]);
        const int low = hexDigit(hex[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        token.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    if (uri)
        *uri = slash == std::string_view::npos ? std::string() : std::string(senderID.substr(slash + 1));
    return token;
}

std::string SVXTokenURIForToken(const Value::Data& token, std::string_view uri) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(kSVXTokenURIPrefix);
    for (std::uint8_t byte : token) {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0f]);
    }
    out.push_back('/');
    out.append(uri);
    return out;
}

std::string SVXPlainURI(std::string_view uri, std::optional<Value::Data>* token) {
    std::string plain;
    std::optional<Value::Data> named = SVXStripPotentialTokenURI(uri, &plain);
    if (!named)
        plain = std::string(uri);
    if (token)
        *token = std::move(named);
    return plain;
}

std::string SVXNormalizedURI(std::string_view uri) {
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!uri.empty() && isSpace(uri.front()))
        uri.remove_prefix(1);
    while (!uri.empty() && isSpace(uri.back()))
        uri.remove_suffix(1);
    std::string out(uri);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    return out;
}

}  // namespace svx::platform
