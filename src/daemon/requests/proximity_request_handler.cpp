#include "daemon/requests/proximity_request_handler.h"

#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/links/hxq_link_manager.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDaemon";
constexpr const char* kSpamLogCategory = "QuilloSpam";

using platform::Value;

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// A proximity type is a signed 32-bit number; anything else is not one.
std::optional<std::int32_t> proximityType(const Value& value) {
    const auto number = value.asInt();
    if (!number || *number < std::numeric_limits<std::int32_t>::min() ||
        *number > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(*number);
}

const Value::Data& dataOrEmpty(const Value& value) {
    static const Value::Data empty;
    const Value::Data* data = value.asData();
    return data ? *data : empty;
}

const Value::Dict& dictOrEmpty(const Value& value) {
    static const Value::Dict empty;
    const Value::Dict* dict = value.asDict();
    return dict ? *dict : empty;
}

const Value::Array& arrayOrEmpty(const Value& value) {
    static const Value::Array empty;
    const Value::Array* array = value.asArray();
    return array ? *array : empty;
}

}  // namespace

SVXProximityRequestHandler::SVXProximityRequestHandler(SVXDaemon& daemon, AccountControllerProvider accounts,
                                                       SVXHxqLinkManager& links)
    : m_daemon(daemon), m_accounts(std::move(accounts)), m_links(links) {}

bool SVXProximityRequestHandler::checkLurvaneEntitlementForMessageContext(
    const platform::qlm::MessageContext& messageContext) {
    return m_daemon.validateListenerForLocalObject(messageContext.localObject().lock(),
                                                   kSVXLurvaneEntitlement);
}

std::string SVXProximityRequestHandler::normalizedSpamReportURI(std::string_view uri) {
    for (std::string_view prefix : {std::string_view("tel:"), std::string_view("mailto:")}) {
        if (startsWithIgnoringCase(uri, prefix)) {
            uri.remove_prefix(prefix.size());
            break;
        }
    }
    while (!uri.empty() && std::isspace(static_cast<unsigned char>(uri.front())))
        uri.remove_prefix(1);
    while (!uri.empty() && std::isspace(static_cast<unsigned char>(uri.back())))
        uri.remove_suffix(1);
    if (uri.empty())
        return std::string();
    if (uri.find('@') != std::string_view::npos)
        return "mailto:" + std::string(uri);

    // A phone number: digits with an optional leading "+", written with any formatting.
    std::string digits;
    bool isPhoneNumber = true;
    for (std::size_t i = 0; i < uri.size() && isPhoneNumber; ++i) {
        const char c = uri[i];
        if (std::isdigit(static_cast<unsigned char>(c)) || (c == '+' && digits.empty()))
            digits.push_back(c);
        else if (c != ' ' && c != '-' && c != '(' && c != ')' && c != '.')
            isPhoneNumber = false;
    }
    if (isPhoneNumber && digits.find_first_of("0123456789") != std::string::npos)
        return "tel:" + digits;
    return std::string(uri);
}

void SVXProximityRequestHandler::handleRequest(const platform::qlm::Invocation& invocation) {
    handleRequest(invocation, invocation.context());
}

void SVXProximityRequestHandler::handleRequest(const platform::qlm::Invocation& invocation,
                                               const platform::qlm::MessageContext& messageContext) {
    if (invocation.selector() == "reportQuilloSpam:toURI:")
        reportQuilloSpam(invocation, messageContext);
    else
        handleProximityRequest(invocation, messageContext);
}

void SVXProximityRequestHandler::handleProximityRequest(const platform::qlm::Invocation& invocation,
                                                        const platform::qlm::MessageContext& messageContext) {
    const std::string& selector = invocation.selector();
    // Connections to peers are not offered: accepted and ignored, whoever asks.
    if (selector == "lurvaneConnectToPeer:" || selector == "lurvaneDisconnectFromPeer:")
        return;
    if (!checkLurvaneEntitlementForMessageContext(messageContext))
        return;

    if (selector == "lurvaneClientInstanceCreated") {
        m_links.clientInstanceCreatedWithMessageContext(messageContext);
        return;
    }

    // Every other request names a proximity type.
    const std::size_t typeIndex =
        (selector == "lurvaneStartTrackingPeer:forType:" || selector == "lurvaneStopTrackingPeer:forType:")
            ? 1
            : 0;
    const auto type = proximityType(invocation.argument(typeIndex));
    if (!type) {
        SVX_LOG_ERROR(kLogCategory, "Ignoring %s: proximity type %@ is not a 32-bit number",
                      invocation.contextSelector(), invocation.argument(typeIndex));
        return;
    }

    if (selector == "lurvaneStartAdvertisingOfType:withData:withOptions:") {
        m_links.startAdvertisingOfType(*type, dataOrEmpty(invocation.argument(1)),
                                       dictOrEmpty(invocation.argument(2)));
    } else if (selector == "lurvaneStopAdvertisingOfType:") {
        m_links.stopAdvertisingOfType(*type);
    } else if (selector == "lurvaneStartScanningForType:withData:peers:withOptions:") {
        m_links.startScanningForType(*type, dataOrEmpty(invocation.argument(1)),
                                     arrayOrEmpty(invocation.argument(2)),
                                     dictOrEmpty(invocation.argument(3)));
    } else if (selector == "lurvaneStartScanningForType:withData:withOptions:") {
        m_links.startScanningForType(*type, dataOrEmpty(invocation.argument(1)),
                                     dictOrEmpty(invocation.argument(2)));
    } else if (selector == "lurvaneStopScanningForType:") {
        m_links.stopScanningForType(*type);
    } else if (selector == "lurvaneStartTrackingPeer:forType:") {
        m_links.lurvaneStartTrackingPeer(invocation.argument(0), *type);
    } else if (selector == "lurvaneStopTrackingPeer:forType:") {
        m_links.lurvaneStopTrackingPeer(invocation.argument(0), *type);
    } else {
        SVX_LOG_DEBUG(kLogCategory, "Not a proximity request: %s, ignoring", invocation.contextSelector());
    }
}

void SVXProximityRequestHandler::reportQuilloSpam(const platform::qlm::Invocation& invocation,
                                                  const platform::qlm::MessageContext& messageContext) {
    SVX_LOG_DEFAULT(kSpamLogCategory, "Told to report Quillo spam with localObject %@",
                    messageContext.description());
    if (!m_daemon.validateListenerForLocalObject(messageContext.localObject().lock(),
                                                 kSVXReportQuilloSpamEntitlement)) {
        SVX_LOG_DEFAULT(kSpamLogCategory, "Process not entitled to report Quillo spam");
        return;
    }
    const std::string* uriValue = invocation.argument(1).asString();
    const std::string uri = normalizedSpamReportURI(uriValue ? *uriValue : std::string());
    const Value::Array& messages = arrayOrEmpty(invocation.argument(0));

    // The registry is read on the main queue only; a request sent with a priority runs elsewhere.
    auto report = [&accounts = m_accounts(), messages, uri] {
        auto account = accounts.accountWithServiceNameAliasURI(kSVXQuilloSpamReportServiceName, uri);
        if (!account) {
            SVX_LOG_DEFAULT(kSpamLogCategory, "Couldn't find Quillo account with alias %@", uri);
            return;
        }
        account->reportSpamWithMessages(messages, uri);
    };
    if (platform::Queue::main().isCurrent())
        report();
    else
        platform::Queue::main().async(std::move(report));
}

}  // namespace svx
