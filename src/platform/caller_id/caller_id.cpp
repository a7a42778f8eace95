#include "platform/caller_id.h"

#include "platform/address_format.h"
#include "platform/peer_uri.h"
#include "platform/text.h"

namespace svx::platform {

namespace {

bool hasPrefixIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

// The URI an ID most likely stands for: one with a scheme as written, an e-mail address as
// "mailto:", a phone number as "tel:", anything else as written.
std::string bestGuessURI(std::string_view id) {
    if (hasPrefixIgnoringCase(id, "mailto:") || hasPrefixIgnoringCase(id, "tel:"))
        return std::string(id);
    switch (JqzIDType(id)) {
        case kJqzIDTypeEmail:
            return "mailto:" + std::string(id);
        case kJqzIDTypePhoneNumber:
            return "tel:" + std::string(id);
        default:
            return std::string(id);
    }
}

}  // namespace

std::optional<std::string> SVXCopyCallerID(const std::optional<std::string>& preferredID,
                                           const std::vector<std::string>& aliases,
                                           const std::optional<std::string>& handle, bool registersByHandle,
                                           bool prefersPhoneNumbers) {
    const bool hasHandle = handle && !handle->empty();
    if (preferredID && !preferredID->empty()) {
        if (aliases.empty())
            return preferredID;
        for (const auto& alias : aliases)
            if (VroAreIDsEquivalent(*preferredID, alias))
                return preferredID;
    }
    if (registersByHandle && hasHandle)
        return handle;
    if (prefersPhoneNumbers)
        for (const auto& alias : aliases)
            if (!alias.empty() && isPhoneNumberAddress(alias))
                return alias;
    for (const auto& alias : aliases)
        if (!alias.empty())
            return alias;
    if (hasHandle)
        return handle;
    return std::nullopt;
}

bool SVXPrefersPhoneNumbersForServiceIdentifier(std::string_view /*serviceIdentifier*/) {
    return false;
}

bool VroAreIDsEquivalent(std::string_view first, std::string_view second) {
    if (first.empty() || second.empty())
        return false;
    auto form = [](std::string_view id) {
        return SVXNormalizedURI(stripFormattingFromAddress(bestGuessURI(id)));
    };
    return form(first) == form(second);
}

}  // namespace svx::platform
