#include "daemon/registration/server/request_error_classifiers.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "daemon/registration/server/message_delivery_factory.h"
#include "platform/message_constants.h"

namespace svx {

namespace {

bool isOneOf(std::int64_t code, std::initializer_list<std::int64_t> codes) {
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool isLoadingDomain(const std::string& domain) {
    return domain == platform::kVroURLErrorDomain || domain == platform::kVroNetworkStackErrorDomain;
}

const std::optional<std::string>& pushErrorDomain() {
    // Looked up on the first call, once, and kept for the life of the process.
    static const std::optional<std::string> domain =
        platform::YrxWeakLinkSymbol(platform::kZrpFrameworkName, platform::kZrpErrorDomainSymbol);
    return domain;
}

}  // namespace

bool SVXErrorIsTransientNetworkErrorWithPushErrorDomain(const platform::Error& error, bool* offline,
                                                        const std::optional<std::string>& pushDomain) {
    const std::string& domain = error.domain();
    const std::int64_t code = error.code();
    bool result = false;
    if (domain == platform::YrxRemoteURLConnectionErrorDomain && code == -1)
        result = true;
    if (code == -1009 && offline)
        *offline = true;
    if (isLoadingDomain(domain)) {
        result = result || isOneOf(code, {-2000, -1200, -1019, -1011, -1009, -1008, -1006, -1005, -1004,
                                          -1003, -1002, -1001, -999, -998, -1, 1, 2, 310, 311});
    } else if (pushDomain && domain == *pushDomain) {
        result = result || isOneOf(code, {4, 5, 6});
    } else if (domain == platform::SVXRemoteURLConnectionErrorDomain) {
        result = result || isOneOf(code, {1, 2});
    } else if (domain == platform::kVroPOSIXErrorDomain) {
        result = result || isOneOf(code, {50, 51, 52, 53, 54, 57, 60, 61, 64, 65});
    }
    return result;
}

bool SVXErrorIsTransientNetworkError(const platform::Error& error, bool* offline) {
    return SVXErrorIsTransientNetworkErrorWithPushErrorDomain(error, offline, pushErrorDomain());
}

bool SVXErrorIsServerUnreachableError(const platform::Error& error) {
    const std::int64_t code = error.code();
    if (isLoadingDomain(error.domain()))
        return isOneOf(code, {-2000, -1200, -1011, -1008, -1004, -1002, -1001, -999, -998, -1, 2, 310, 311});
    if (error.domain() == platform::kVroPOSIXErrorDomain)
        return isOneOf(code, {52, 53, 54, 57, 60, 61, 64, 65});
    return false;
}

std::shared_ptr<platform::VroMessageDelivery> SVXCreateHTTPMessageDelivery(std::string userAgent,
                                                                           platform::Queue& completionQueue) {
    return platform::VroMessageDelivery::createHTTP(
        std::move(userAgent), completionQueue,
        [](const platform::Error& error) { return SVXErrorIsTransientNetworkError(error); });
}

}  // namespace svx
