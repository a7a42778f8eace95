#include "daemon/accounts/self_alias.h"

#include <memory>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_types.h"
#include "daemon/registration/control/orvale_registration.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDaemon";

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::shared_ptr<SVXOrvaleRegistration> primaryRegistrationOf(const SVXDAccount* account) {
    return account ? account->primaryRegistration() : nullptr;
}

}  // namespace

bool SVXURIIsSentinelSelfAlias(std::string_view uri) {
    const std::string_view sentinel = kSVXServiceDefaultsSentinelSelfAlias;
    if (uri.size() != sentinel.size())
        return false;
    for (std::size_t i = 0; i < uri.size(); ++i)
        if (lower(uri[i]) != lower(sentinel[i]))
            return false;
    return true;
}

std::optional<std::string> SVXURIResolvingSelfAlias(const std::string& uri, const SVXDAccount* account) {
    if (!SVXURIIsSentinelSelfAlias(uri))
        return uri;
    auto registration = primaryRegistrationOf(account);
    return registration ? registration->vqdHandle() : std::nullopt;
}

std::vector<std::string> SVXURIsResolvingSelfAlias(const std::vector<std::string>& uris,
                                                   const SVXDAccount* account) {
    std::vector<std::string> out;
    out.reserve(uris.size());
    for (const auto& uri : uris)
        if (auto resolved = SVXURIResolvingSelfAlias(uri, account))
            out.push_back(std::move(*resolved));
    return out;
}

std::string SVXURIReplacingSelfAlias(const std::string& uri, const std::string& replacement) {
    return SVXURIIsSentinelSelfAlias(uri) ? replacement : uri;
}

std::vector<std::string> SVXURIsReplacingSelfAlias(const std::vector<std::string>& uris,
                                                   const std::string& replacement) {
    std::vector<std::string> out;
    out.reserve(uris.size());
    for (const auto& uri : uris)
        out.push_back(SVXURIReplacingSelfAlias(uri, replacement));
    return out;
}

std::optional<std::string> SVXFromURIResolvingSelfAlias(const std::string& fromURI,
                                                        const SVXDAccount* account) {
    if (!SVXURIIsSentinelSelfAlias(fromURI))
        return fromURI;
    if (!account)
        return std::nullopt;
    auto registration = account->primaryRegistration();
    if (account->shouldRegisterUsingVqdHandle())
        return registration ? registration->vqdHandle() : std::nullopt;
    if (account->accountType() == SVXAccountTypeLocal)
        return account->loginID();
    const std::size_t count = registration ? registration->uris().size() : 0;
    SVX_LOG_DEFAULT(
        kLogCategory,
        "Non-vqdBased account used self alias as fromURI! Defaulting to enabled alias - %lu available.",
        static_cast<unsigned long>(count));
    if (count == 0)
        return std::nullopt;
    return registration->uris().front();
}

}  // namespace svx
