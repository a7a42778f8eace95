#include "daemon/requests/relay_token_request_handler.h"

#include <optional>
#include <string>
#include <utility>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/service_controller.h"
#include "daemon/registration/control/orvale_registration.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/server/tamsel_cloud_relay_messages.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kLogCategory = "SVXDaemon";
// The account type of an Orvale account.
constexpr std::int64_t kOrvaleAccountType = 1;

std::optional<std::string> stringArgument(const platform::qlm::Invocation& invocation, std::size_t index) {
    const std::string* text = invocation.argument(index).asString();
    return text ? std::optional(*text) : std::nullopt;
}

std::optional<Value::Array> arrayArgument(const platform::qlm::Invocation& invocation, std::size_t index) {
    const Value::Array* list = invocation.argument(index).asArray();
    return list ? std::optional(*list) : std::nullopt;
}

// The pairing token is declared as any value: only a byte buffer counts.
std::optional<Value::Data> dataArgument(const platform::qlm::Invocation& invocation, std::size_t index) {
    const Value::Data* data = invocation.argument(index).asData();
    return data ? std::optional(*data) : std::nullopt;
}

Value listOrNil(const std::optional<Value::Array>& list) {
    return list ? Value(*list) : Value();
}

// A list of one map for a reply with both the accessory ID and the token, else an empty list.
Value adminAccessTokensResult(const SVXTamselCloudRelayAdminAccessTokenMessage& message) {
    Value::Array results;
    if (message.responseAccessoryID() && message.responseAdminAcccessToken()) {
        Value::Dict entry{{"accessory-id", Value(*message.responseAccessoryID())},
                          {"access-token", Value(*message.responseAdminAcccessToken())}};
        if (message.responseExpiry())
            entry["expiry"] = *message.responseExpiry();
        results.push_back(Value(std::move(entry)));
    }
    return Value(std::move(results));
}

}  // namespace

SVXRelayTokenRequestHandler::SVXRelayTokenRequestHandler(
    SVXDaemon& daemon, AccountControllerProvider accounts,
    std::shared_ptr<platform::VroMessageDelivery> tamselMessageDelivery,
    SVXOrvaleRegistrationKeyManager& keyManager)
    : m_daemon(daemon),
      m_accounts(std::move(accounts)),
      m_tamselMessageDelivery(std::move(tamselMessageDelivery)),
      m_keyManager(keyManager) {}

void SVXRelayTokenRequestHandler::handleRequest(const platform::qlm::Invocation& invocation) {
    handleRequest(invocation, invocation.context());
}

void SVXRelayTokenRequestHandler::handleRequest(const platform::qlm::Invocation& invocation,
                                                const platform::qlm::MessageContext& messageContext) {
    const std::string& selector = invocation.selector();
    // What a refresh should do is not settled: it takes its arguments and answers nothing.
    if (selector == "tamselRefreshUserAccessTokensWithServiceUserID:userID:accessoryRequests:")
        return;

    // The registry is read on the main queue only; a request sent with a priority runs elsewhere.
    if (!platform::Queue::main().isCurrent()) {
        platform::Queue::main().async([weak = weak_from_this(), invocation, messageContext] {
            if (auto self = weak.lock())
                self->handleRequest(invocation, messageContext);
        });
        return;
    }

    if (!m_daemon.validateListenerForLocalObject(messageContext.localObject().lock(),
                                                 kSVXTamselRelayEntitlement,
                                                 std::string(kSVXTamselRelayAccountServiceIdentifier))) {
        SVX_LOG_DEFAULT(kLogCategory, "Client not entitled to relay tokens, ignoring %s",
                        invocation.contextSelector());
        return;
    }

    if (selector == "tamselGetServiceUserIDs") {
        sendTokenRequest<SVXTamselCloudRelayServiceUserIDsMessage>(
            messageContext,
            {.callback = "serviceUserIDs:error:",
             .setFields =
                 [](SVXTamselCloudRelayServiceUserIDsMessage& message,
                    const SVXOrvaleRegistration* registration) {
                     message.setUserID(registration ? registration->vqdHandle() : std::nullopt);
                 },
             .logCompletion =
                 [](const std::string& description) {
                     SVX_LOG_DEBUG(kLogCategory, "Get Service User ID's Completed with response %@",
                                   description);
                 },
             .result =
                 [](const SVXTamselCloudRelayServiceUserIDsMessage& message) {
                     return listOrNil(message.responseServiceUserIDs());
                 }});
    } else if (selector == "tamselGetAdminAccessTokensWithServiceUserID:accessoryID:pairingToken:") {
        sendTokenRequest<SVXTamselCloudRelayAdminAccessTokenMessage>(
            messageContext,
            {.callback = "adminAccessTokens:error:",
             .setFields =
                 [serviceUserID = stringArgument(invocation, 0), accessoryID = stringArgument(invocation, 1),
                  pairingToken = dataArgument(invocation, 2)](
                     SVXTamselCloudRelayAdminAccessTokenMessage& message, const SVXOrvaleRegistration*) {
                     message.setServiceUserID(serviceUserID);
                     message.setAccessoryID(accessoryID);
                     message.setPairingToken(pairingToken);
                 },
             .logCompletion =
                 [](const std::string& description) {
                     SVX_LOG_DEBUG(kLogCategory, "Get Admin Access Tokens Completed with response %@",
                                   description);
                 },
             .result = adminAccessTokensResult});
    } else if (selector == "tamselGetConsentTokensWithServiceUserID:accessoryIDs:adminID:") {
        sendTokenRequest<SVXTamselCloudRelayConsentTokensMessage>(
            messageContext,
            {.callback = "consentTokens:error:",
             .setFields =
                 [serviceUserID = stringArgument(invocation, 0), accessoryIDs = arrayArgument(invocation, 1),
                  adminID = stringArgument(invocation, 2)](SVXTamselCloudRelayConsentTokensMessage& message,
                                                           const SVXOrvaleRegistration*) {
                     message.setServiceUserID(serviceUserID);
                     message.setAdminID(adminID);
                     message.setAccessoryIDs(accessoryIDs);
                 },
             .logCompletion =
                 [](const std::string& description) {
                     SVX_LOG_DEBUG(kLogCategory, "Get Consent Tokens Completed with response %@",
                                   description);
                 },
             .result =
                 [](const SVXTamselCloudRelayConsentTokensMessage& message) {
                     return listOrNil(message.responseConsentTokens());
                 }});
    } else if (selector ==
               "tamselGetUserAccessTokensWithServiceUserID:userID:userHandle:accessoryRequests:") {
        sendTokenRequest<SVXTamselCloudRelayUserAccessTokensMessage>(
            messageContext,
            {.callback = "userAccessTokens:error:",
             .setFields =
                 [serviceUserID = stringArgument(invocation, 0), userID = stringArgument(invocation, 1),
                  userHandle = stringArgument(invocation, 2),
                  accessoryRequests = arrayArgument(invocation, 3)](
                     SVXTamselCloudRelayUserAccessTokensMessage& message, const SVXOrvaleRegistration*) {
                     message.setServiceUserID(serviceUserID);
                     message.setUserID(userID);
                     message.setUserHandle(userHandle);
                     message.setAccessoryRequests(accessoryRequests);
                 },
             .logCompletion =
                 [](const std::string& description) {
                     SVX_LOG_DEBUG(kLogCategory, "Get User Access Tokens Completed with response %@",
                                   description);
                 },
             .result =
                 [](const SVXTamselCloudRelayUserAccessTokensMessage& message) {
                     return listOrNil(message.responseAccessTokens());
                 }});
    } else {
        SVX_LOG_DEBUG(kLogCategory, "Not a relay token request: %s, ignoring", invocation.contextSelector());
    }
}

template <class Message>
void SVXRelayTokenRequestHandler::sendTokenRequest(const platform::qlm::MessageContext& messageContext,
                                                   TokenRequest<Message> request) {
    auto message = std::make_shared<Message>();

    auto service =
        m_daemon.serviceController().serviceWithIdentifier(kSVXTamselRelayAccountServiceIdentifier);
    auto account = service ? m_accounts().accountOnServiceWithType(service, kOrvaleAccountType) : nullptr;
    if (!account) {
        SVX_LOG_DEFAULT(kLogCategory, "No Orvale account on %@ for relay tokens",
                        kSVXTamselRelayAccountServiceIdentifier);
        auto delivered =
            m_daemon.broadcasterForLocalObject(messageContext.localObject().lock(), messageContext)
                .call(request.callback,
                      {Value(), platform::Error(SVXSendErrorDomain, kSVXSendErrorNoAccount).toValue()});
        if (!delivered)
            SVX_LOG_ERROR(kLogCategory, "Cannot send %s: %@", request.callback, delivered.error());
        return;
    }

    const SVXOrvaleRegistration* registration = account->registration().get();
    message->setIdentityPrivateKey(m_keyManager.identityPrivateKey());
    // No certificate before the first registration.
    if (registration && !registration->registrationCert().empty())
        message->setIDCertificate(registration->registrationCert());
    message->setSubService(std::string(kSVXTamselRelaySubService));
    request.setFields(*message, registration);
    message->setPushToken(m_daemon.pushHandler().pushToken());

    // The completion holds the daemon weakly: an answer that arrives after it is gone reaches nobody.
    message->setCompletionBlock(
        [daemon = m_daemon.weak_from_this(), messageContext, request = std::move(request)](
            const std::shared_ptr<platform::SVXBaseMessage>& sent,
            const std::optional<platform::Error>& error, std::int64_t) {
            auto typed = std::dynamic_pointer_cast<Message>(sent);
            request.logCompletion(sent ? sent->description() : std::string("(null)"));
            const Value result = typed ? request.result(*typed) : Value();
            auto strongDaemon = daemon.lock();
            if (!strongDaemon)
                return;
            auto broadcaster =
                strongDaemon->broadcasterForLocalObject(messageContext.localObject().lock(), messageContext);
            if (broadcaster.isNil())
                return;
            auto delivered = broadcaster.call(request.callback, {result, error ? error->toValue() : Value()});
            if (!delivered)
                SVX_LOG_ERROR(kLogCategory, "Cannot send %s: %@", request.callback, delivered.error());
        });
    m_tamselMessageDelivery->sendMessage(std::move(message));
}

}  // namespace svx
