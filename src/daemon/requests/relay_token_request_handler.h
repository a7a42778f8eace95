// The client requests for home-automation relay tokens: the user's service user IDs, an
// accessory's admin access token, consent tokens and user access tokens. Each is answered by one
// identity-server request of the daemon's own, signed with the device's registration identity and
// carrying the registration certificate of the device's account on the relay's service; the
// parsed reply goes back to the one client that asked.
//
// Because the daemon signs for the device here, only a known client holding
// kSVXTamselRelayEntitlement (for the relay's account service, or as a plain true value) is
// served: any other gets nothing, and no server request is made for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/message_delivery.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_message_context.h"
#include "platform/value.h"
#include "protocol/daemon_protocol.h"

namespace svx {

class SVXDaemon;
class SVXDAccountController;
class SVXOrvaleRegistration;
class SVXOrvaleRegistrationKeyManager;

// The service whose enabled Orvale account signs the requests, and the sub-service every request
// names.
inline constexpr const char* kSVXTamselRelayAccountServiceIdentifier = "com.orvale.private.zelkin.multiplex1";
inline constexpr const char* kSVXTamselRelaySubService = "com.orvale.private.zelkin.mardune";
// The user agent of the relay's delivery object.
inline constexpr const char* kSVXTamselMessageDeliveryUserAgent = "com.orvale.tamsel-cloud-relay";
// Errors of sending on behalf of a client; code 2: there is no account to send with.
inline constexpr const char* SVXSendErrorDomain = "SVXSendErrorDomain";
inline constexpr std::int64_t kSVXSendErrorNoAccount = 2;

class SVXRelayTokenRequestHandler : public SVXDaemonRequestHandler,
                                    public std::enable_shared_from_this<SVXRelayTokenRequestHandler> {
  public:
    // The registry is asked for on each use, so that installing the handler creates none before
    // the daemon's start-up does. Make the handler with make_shared (a request that arrives on a
    // priority queue moves to the main queue holding it weakly). The daemon and the key manager
    // must outlive it; its delivery object calls completions on the main queue.
    using AccountControllerProvider = std::function<SVXDAccountController&()>;
    SVXRelayTokenRequestHandler(SVXDaemon& daemon, AccountControllerProvider accounts,
                                std::shared_ptr<platform::VroMessageDelivery> tamselMessageDelivery,
                                SVXOrvaleRegistrationKeyManager& keyManager);

    void handleRequest(const platform::qlm::Invocation& invocation) override;
    // The same for a caller named by `messageContext` (for callers that build the call themselves).
    void handleRequest(const platform::qlm::Invocation& invocation,
                       const platform::qlm::MessageContext& messageContext);

  private:
    // What a token request sets from the account's registration record (none when the account has
    // none yet), what its completion logs and what it answers with.
    template <class Message>
    struct TokenRequest {
        const char* callback;
        std::function<void(Message&, const SVXOrvaleRegistration*)> setFields;
        std::function<void(const std::string& description)> logCompletion;
        std::function<platform::Value(const Message&)> result;
    };

    // Main queue, for a caller that passed the entitlement check.
    template <class Message>
    void sendTokenRequest(const platform::qlm::MessageContext& messageContext, TokenRequest<Message> request);

    SVXDaemon& m_daemon;
    AccountControllerProvider m_accounts;
    std::shared_ptr<platform::VroMessageDelivery> m_tamselMessageDelivery;
    SVXOrvaleRegistrationKeyManager& m_keyManager;
};

}  // namespace svx
