/*
 * Builds token URIs and takes them apart. The parser accepts the prefix and hex digits in either
 * case while the builder writes lowercase digits, so parsing and then building gives one uniform
 * spelling of a token. Plain URIs come from the same parser: whatever it rejects is returned
 * unchanged.
 */
#include "daemon/identity/token_uri.h"

#include <algorithm>
#include <cctype>

namespace svx {

namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               // The casts keep a char above 0x7F from reaching tolower as a negative value, which
               // is undefined behaviour.
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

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

std::optional<platform::Value::Data> SVXStripPotentialTokenURI(std::string_view senderID, std::string* uri) {
    const std::string_view prefix(kSVXTokenURIPrefix);
    if (!startsWithIgnoringCase(senderID, prefix))
        return std::nullopt;
    senderID.remove_prefix(prefix.size());
    const auto slash = senderID.find('/');
    // Without a slash, find gives npos and substr takes the whole rest as hex. "token:3C0a/x"
    // gives 3C0a, hence the bytes 0x3C and 0x0A.
    const std::string_view hex = senderID.substr(0, slash);
    if (hex.empty() || hex.size() % 2 != 0)
        return std::nullopt;
    platform::Value::Data token;
    token.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = hexDigit(hex[i]);
        const int low = hexDigit(hex[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        token.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    // Written only once every digit has passed, so a failed call leaves the caller's string
    // untouched.
    if (uri)
        *uri = slash == std::string_view::npos ? std::string() : std::string(senderID.substr(slash + 1));
    return token;
}

std::string SVXTokenURIForToken(const platform::Value::Data& token, std::string_view uri) {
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

std::string SVXPlainURIForURI(std::string_view uri) {
    std::string plain;
    if (SVXStripPotentialTokenURI(uri, &plain))
        return plain;
    return std::string(uri);
}

}  // namespace svx
