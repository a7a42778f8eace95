// The clients' requests on the link to the active paired device: whether a service prefers
// infrastructure Wi-Fi, a service's link preferences, and the test that forces an OTR negotiation
// with the paired device and tells the asking client alone how long it took. Each needs its
// entitlement for the service named (the OTR test the messaging entitlement for its topic's
// service); a caller without it is ignored, with no answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/aggregate_fields.h"
#include "platform/error.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_message_context.h"
#include "platform/value.h"
#include "protocol/daemon_protocol.h"

namespace svx {

class SVXDaemon;
class SVXDService;

class SVXLinkPreferenceRequestHandler : public SVXDaemonRequestHandler {
  public:
    // (OTR token, error or none, set-up time in seconds).
    using OTRNegotiationCompletion =
        std::function<void(const std::optional<std::string>& token,
                           const std::optional<platform::Error>& error, double setupTime)>;
    struct Collaborators {
        std::function<std::shared_ptr<SVXDService>(const std::string& pushTopic)> serviceWithPushTopic;
        // Main queue: the local delivery controller's default peer.
        std::function<void(bool prefer, const std::vector<std::string>& services)>
            defaultPeerSetPreferInfraWiFi;
        std::function<void(const platform::Value::Dict& preferences, const std::string& serviceName)>
            defaultPeerSetLinkPreferences;
        std::function<void(const std::string& topic, std::int64_t priority,
                           OTRNegotiationCompletion completion)>
            findDefaultPeerToForceOTRNegotiation;

        template <class Visitor>
        static void forEachHook(const Collaborators& collaborators, Visitor&& visit);
    };
    // The shared service registry and local delivery controller.
    static Collaborators sharedCollaborators();
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        Collaborators::forEachHook(collaborators, visit);
    }

    // The daemon must outlive the handler.
    SVXLinkPreferenceRequestHandler(SVXDaemon& daemon, Collaborators collaborators = sharedCollaborators());

    static bool handlesSelector(std::string_view selector);
    void handleRequest(const platform::qlm::Invocation& invocation) override;
    // Hops to the main queue, where the requests below run.
    void handleRequest(const platform::qlm::Invocation& invocation,
                       const platform::qlm::MessageContext& request);

    // Main queue.
    void setPreferInfraWiFi(bool prefer, const std::string& service,
                            const platform::qlm::MessageContext& request);
    void setLinkPreferences(const platform::Value::Dict& preferences, const std::string& service,
                            const platform::qlm::MessageContext& request);
    void startOTRTest(const std::string& topic, std::int64_t priority,
                      const platform::qlm::MessageContext& request);

  private:
    SVXDaemon& m_daemon;
    const Collaborators m_collaborators;
};

inline constexpr auto kSVXLinkPreferenceRequestHandlerHooks = std::tuple{
    SVX_NAMED_FIELD(SVXLinkPreferenceRequestHandler::Collaborators, serviceWithPushTopic),
    SVX_NAMED_FIELD(SVXLinkPreferenceRequestHandler::Collaborators, defaultPeerSetPreferInfraWiFi),
    SVX_NAMED_FIELD(SVXLinkPreferenceRequestHandler::Collaborators, defaultPeerSetLinkPreferences),
    SVX_NAMED_FIELD(SVXLinkPreferenceRequestHandler::Collaborators, findDefaultPeerToForceOTRNegotiation),
};
static_assert(platform::aggregateFieldCount<SVXLinkPreferenceRequestHandler::Collaborators> ==
                  std::tuple_size_v<decltype(kSVXLinkPreferenceRequestHandlerHooks)>,
              "every member of SVXLinkPreferenceRequestHandler::Collaborators belongs in "
              "kSVXLinkPreferenceRequestHandlerHooks");

template <class Visitor>
void SVXLinkPreferenceRequestHandler::Collaborators::forEachHook(const Collaborators& collaborators,
                                                                 Visitor&& visit) {
    platform::visitNamedFields(collaborators, kSVXLinkPreferenceRequestHandlerHooks, visit);
}

}  // namespace svx
