// The proximity client requests (advertising, scanning and tracking nearby devices, for callers
// holding the proximity entitlement, forwarded to the proximity link manager) and the spam-report
// request (for callers holding the spam-report entitlement, handed to the text-messaging account
// that holds the reporting URI). No request answers the client.
//
// One handler serves both families; it is installed for each.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/qlm_invocation.h"
#include "platform/qlm_message_context.h"
#include "protocol/daemon_protocol.h"

namespace svx {

class SVXDaemon;
class SVXDAccountController;
class SVXHxqLinkManager;

// The service whose accounts receive spam reports.
inline constexpr const char* kSVXQuilloSpamReportServiceName = "com.orvale.tesmor";

class SVXProximityRequestHandler : public SVXDaemonRequestHandler {
  public:
    // The registry is asked for on each use, so that installing the handler creates none before
    // the daemon's start-up does. All must outlive the handler.
    using AccountControllerProvider = std::function<SVXDAccountController&()>;
    SVXProximityRequestHandler(SVXDaemon& daemon, AccountControllerProvider accounts,
                               SVXHxqLinkManager& links);

    void handleRequest(const platform::qlm::Invocation& invocation) override;
    // The same for a caller named by `messageContext` (for callers that build the call themselves).
    void handleRequest(const platform::qlm::Invocation& invocation,
                       const platform::qlm::MessageContext& messageContext);

    // Whether the caller is a known listener holding the proximity entitlement.
    bool checkLurvaneEntitlementForMessageContext(const platform::qlm::MessageContext& messageContext);

    // The alias form of a reported URI: without its ID-type prefix ("tel:", "mailto:"), then in the
    // URI form its text suggests ("mailto:" for an address with "@", "tel:" for a phone number).
    static std::string normalizedSpamReportURI(std::string_view uri);

  private:
    void handleProximityRequest(const platform::qlm::Invocation& invocation,
                                const platform::qlm::MessageContext& messageContext);
    void reportQuilloSpam(const platform::qlm::Invocation& invocation,
                          const platform::qlm::MessageContext& messageContext);

    SVXDaemon& m_daemon;
    AccountControllerProvider m_accounts;
    SVXHxqLinkManager& m_links;
};

}  // namespace svx
