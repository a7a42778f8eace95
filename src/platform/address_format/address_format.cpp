#include "platform/address_format.h"

#include <algorithm>
#include <cctype>

namespace svx::platform {

namespace {

constexpr std::string_view kPhonePrefix = "tel:";

bool isFormattingCharacter(char c) {
    return c == ' ' || c == '-' || c == '(' || c == ')' || c == '.';
}

std::size_t phonePrefixLength(std::string_view address) {
    if (address.size() < kPhonePrefix.size())
        return 0;
    for (std::size_t i = 0; i < kPhonePrefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(address[i])) != kPhonePrefix[i])
            return 0;
    return kPhonePrefix.size();
}

}  // namespace

bool isPhoneNumberAddress(std::string_view address) {
    address.remove_prefix(phonePrefixLength(address));
    bool sawDigit = false;
    bool sawAny = false;
    for (char c : address) {
        if (std::isdigit(static_cast<unsigned char>(c))) {
            sawDigit = true;
        } else if (c == '+') {
            if (sawAny)
                return false;
        } else if (!isFormattingCharacter(c)) {
            return false;
        }
        sawAny = true;
    }
    return sawDigit;
}

std::string stripFormattingFromAddress(std::string_view address) {
    if (!isPhoneNumberAddress(address))
        return std::string(address);
    const std::size_t prefix = phonePrefixLength(address);
    std::string out(address.substr(0, prefix));
    for (char c : address.substr(prefix))
        if (!isFormattingCharacter(c))
            out.push_back(c);
    return out;
}

std::string YrxStripLoginID(std::string_view loginID) {
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!loginID.empty() && isSpace(loginID.front()))
        loginID.remove_prefix(1);
    while (!loginID.empty() && isSpace(loginID.back()))
        loginID.remove_suffix(1);
    return stripFormattingFromAddress(loginID);
}

bool appearsToBeVqdID(std::string_view identifier) {
    return identifier.size() > 2 && identifier.starts_with("D:");
}

int JqzIDType(std::string_view identifier) {
    if (appearsToBeVqdID(identifier))
        return kJqzIDTypeVqdID;
    constexpr std::string_view kMailPrefix = "mailto:";
    if (identifier.size() >= kMailPrefix.size()) {
        bool mail = true;
        for (std::size_t i = 0; i < kMailPrefix.size() && mail; ++i)
            mail = std::tolower(static_cast<unsigned char>(identifier[i])) == kMailPrefix[i];
        if (mail)
            identifier.remove_prefix(kMailPrefix.size());
    }
    // An address needs something on both sides of its "@".
    if (const std::size_t at = identifier.find('@');
        at != std::string_view::npos && at > 0 && at + 1 < identifier.size())
        return kJqzIDTypeEmail;
    if (isPhoneNumberAddress(identifier))
        return kJqzIDTypePhoneNumber;
    return kJqzIDTypeNone;
}

namespace {

std::string_view trimmed(std::string_view text) {
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string_view withoutMailPrefix(std::string_view address) {
    constexpr std::string_view kMailPrefix = "mailto:";
    if (address.size() < kMailPrefix.size())
        return address;
    for (std::size_t i = 0; i < kMailPrefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(address[i])) != kMailPrefix[i])
            return address;
    return address.substr(kMailPrefix.size());
}

}  // namespace

bool YrxStringIsEmail(std::string_view string) {
    string = withoutMailPrefix(string);
    const std::size_t at = string.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 >= string.size() ||
        string.find('@', at + 1) != std::string_view::npos)
        return false;
    for (char c : string)
        if (std::isspace(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool YrxAreEmailsLogicallyTheSame(std::string_view first, std::string_view second) {
    first = withoutMailPrefix(trimmed(first));
    second = withoutMailPrefix(trimmed(second));
    if (!YrxStringIsEmail(first) || !YrxStringIsEmail(second) || first.size() != second.size())
        return false;
    for (std::size_t i = 0; i < first.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(first[i])) !=
            std::tolower(static_cast<unsigned char>(second[i])))
            return false;
    return true;
}

std::string YrxCanonicalizeFormattedString(std::string_view string, int format) {
    if (format != kYrxPhoneFormatCanonical || !isPhoneNumberAddress(string))
        return std::string(string);
    std::string out;
    for (char c : string.substr(phonePrefixLength(string)))
        if (!isFormattingCharacter(c))
            out.push_back(c);
    return out;
}

int JqzBestGuessJqzIDType(std::string_view login) {
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!login.empty() && isSpace(login.front()))
        login.remove_prefix(1);
    while (!login.empty() && isSpace(login.back()))
        login.remove_suffix(1);
    return JqzIDType(login);
}

std::string YrxCanonicalFormForEmail(std::string_view email) {
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!email.empty() && isSpace(email.front()))
        email.remove_prefix(1);
    while (!email.empty() && isSpace(email.back()))
        email.remove_suffix(1);
    constexpr std::string_view kMailto = "mailto:";
    std::string out(email);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (out.starts_with(kMailto))
        out.erase(0, kMailto.size());
    return out;
}

namespace {
constexpr std::string_view kURIPrefixes[] = {"tel:", "mailto:", "urn:"};

bool hasPrefixIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(prefix[i]))
            return false;
    return true;
}
}  // namespace

int YrxURIKindForURI(std::string_view uri) {
    for (int kind = 0; kind < 3; ++kind)
        if (hasPrefixIgnoringCase(uri, kURIPrefixes[kind]))
            return kind;
    return kYrxURIKindUnknown;
}

std::string YrxURIWithoutPrefix(std::string_view uri) {
    for (std::string_view prefix : kURIPrefixes)
        if (hasPrefixIgnoringCase(uri, prefix))
            return std::string(uri.substr(prefix.size()));
    return std::string(uri);
}

bool YrxIsEmergencyNumber(std::string_view phoneNumber) {
    // The short numbers that reach emergency services in the larger numbering plans.
    static constexpr std::string_view kEmergencyNumbers[] = {"000", "08",  "100", "101", "102", "108", "110",
                                                             "112", "118", "119", "120", "122", "911", "999"};
    std::string digits;
    for (char c : phoneNumber) {
        if (std::isdigit(static_cast<unsigned char>(c)))
            digits.push_back(c);
        else if (c != '+' && c != ' ' && c != '-' && c != '(' && c != ')' && c != '.')
            return false;
    }
    for (std::string_view number : kEmergencyNumbers)
        if (digits == number)
            return true;
    return false;
}

}  // namespace svx::platform
