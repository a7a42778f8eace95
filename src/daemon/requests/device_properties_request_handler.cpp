#include "daemon/requests/device_properties_request_handler.h"

#include <optional>
#include <string>
#include <utility>

#include "daemon/accounts/account_controller.h"
#include "daemon/core/daemon.h"
#include "daemon/core/entitlements.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "SVXDaemon";
}  // namespace

SVXDevicePropertiesRequestHandler::SVXDevicePropertiesRequestHandler(SVXDaemon& daemon,
                                                                     AccountControllerProvider accounts)
    : m_daemon(daemon), m_accounts(std::move(accounts)) {}

void SVXDevicePropertiesRequestHandler::handleRequest(const platform::qlm::Invocation& invocation) {
    handleRequest(invocation, invocation.context());
}

void SVXDevicePropertiesRequestHandler::handleRequest(const platform::qlm::Invocation& invocation,
                                                      const platform::qlm::MessageContext& messageContext) {
    if (invocation.selector() != kSVXSetLinkUUIDSelector) {
        SVX_LOG_DEBUG(kLogCategory, "Not a device identifier request: %s, ignoring",
                      invocation.contextSelector());
        return;
    }
    // The arguments come from a client: each is checked for its kind before use.
    const platform::Value& linkUUIDArgument = invocation.argument(0);
    const std::string* linkUUID = linkUUIDArgument.asString();
    if (!linkUUID && !linkUUIDArgument.isNull()) {
        SVX_LOG_ERROR(kLogCategory, "Ignoring %s: the link UUID %@ is not a string",
                      invocation.contextSelector(), linkUUIDArgument);
        return;
    }
    const std::string* uniqueID = invocation.argument(1).asString();
    const std::string* service = invocation.argument(2).asString();
    const std::optional<std::string> serviceName =
        service ? std::optional<std::string>(*service) : std::nullopt;
    if (!m_daemon.validateListenerForLocalObject(messageContext.localObject().lock(),
                                                 kSVXDeviceUUIDEntitlement, serviceName)) {
        SVX_LOG_ERROR(kLogCategory, "Ignoring %s: the caller may not set device identifiers for %@",
                      invocation.contextSelector(), invocation.argument(2));
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Setting link UUID %@ on device %@ for service %@", linkUUIDArgument,
                    invocation.argument(1), invocation.argument(2));

    // The registry is used on the main queue only; a request sent with a priority runs elsewhere.
    auto set = [&accounts = m_accounts(),
                linkUUIDValue = linkUUID ? std::optional<std::string>(*linkUUID) : std::nullopt,
                deviceID = uniqueID ? *uniqueID : std::string()] {
        accounts.setLinkUUID(linkUUIDValue, deviceID);
    };
    if (platform::Queue::main().isCurrent())
        set();
    else
        platform::Queue::main().async(std::move(set));
}

}  // namespace svx
