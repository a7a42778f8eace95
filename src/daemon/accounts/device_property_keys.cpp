#include "daemon/accounts/device_property_keys.h"

#include <algorithm>
#include <cctype>

#include "daemon/core/service.h"

namespace svx {

namespace {

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

}  // namespace

std::string SVXCopyIDForDeviceUniqueID(std::string_view deviceUniqueID) {
    return std::string(kSVXDeviceIDPrefix) + std::string(deviceUniqueID);
}

std::string SVXStripURIPrefix(std::string_view uri) {
    for (std::string_view prefix : {std::string_view("tel:"), std::string_view("mailto:")}) {
        if (uri.size() >= prefix.size() &&
            SVXDServiceEqualsIgnoringCase(uri.substr(0, prefix.size()), prefix))
            return std::string(uri.substr(prefix.size()));
    }
    return std::string(uri);
}

std::string SVXStripJqzIDPrefix(std::string_view senderID) {
    const std::string_view prefix(kSVXDeviceIDPrefix);
    if (startsWithIgnoringCase(senderID, prefix))
        senderID.remove_prefix(prefix.size());
    return std::string(senderID);
}

std::string SVXBestGuessURI(std::string_view login) {
    if (startsWithIgnoringCase(login, "mailto:") || startsWithIgnoringCase(login, "tel:"))
        return std::string(login);
    if (login.find('@') != std::string_view::npos)
        return "mailto:" + std::string(login);
    const bool phoneLike = !login.empty() && std::all_of(login.begin(), login.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == ' ' || c == '-' || c == '(' ||
               c == ')' || c == '.';
    });
    if (phoneLike && std::any_of(login.begin(), login.end(),
                                 [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
        return "tel:" + std::string(login);
    return std::string(login);
}

}  // namespace svx
