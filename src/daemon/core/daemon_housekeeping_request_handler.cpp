#include "daemon/core/daemon_housekeeping_request_handler.h"

#include <cstdint>
#include <set>
#include <string>

#include "daemon/core/daemon.h"
#include "platform/log.h"

namespace svx {

namespace {

constexpr const char* kLogCategory = "SVXDaemon";

// Elements of another kind are skipped; nil is the empty set.
std::set<std::string> stringSet(const platform::Value& value) {
    std::set<std::string> out;
    if (const auto* array = value.asArray())
        for (const auto& element : *array)
            if (const std::string* text = element.asString())
                out.insert(*text);
    return out;
}

std::set<std::int64_t> numberSet(const platform::Value& value) {
    std::set<std::int64_t> out;
    if (const auto* array = value.asArray())
        for (const auto& element : *array)
            if (const auto number = element.asInt())
                out.insert(*number);
    return out;
}

// The low 32 bits of the number, as a client library's unsigned conversion gives them; 0 for nil.
std::uint32_t capabilitiesValue(const platform::Value& value) {
    if (const auto number = value.asUInt())
        return static_cast<std::uint32_t>(*number);
    if (const auto number = value.asInt())
        return static_cast<std::uint32_t>(*number);
    if (const auto real = value.asReal(); real && *real >= 0 && *real < 4294967296.0)
        return static_cast<std::uint32_t>(*real);
    return 0;
}

platform::Value::Dict dictValue(const platform::Value& value) {
    const auto* dict = value.asDict();
    return dict ? *dict : platform::Value::Dict{};
}

}  // namespace

void SVXDaemonHousekeepingRequestHandler::installInDaemon(const std::shared_ptr<SVXDaemon>& daemon) {
    if (!daemon)
        return;
    auto handler = std::make_shared<SVXDaemonHousekeepingRequestHandler>(daemon);
    daemon->setRequestHandler(SVXDaemonRequestFamily::DeliveryStats, handler);
    daemon->setRequestHandler(SVXDaemonRequestFamily::ListenConfiguration, handler);
}

void SVXDaemonHousekeepingRequestHandler::handleRequest(const platform::qlm::Invocation& invocation) {
    auto daemon = m_daemon.lock();
    if (!daemon)
        return;
    const std::string& selector = invocation.selector();
    const platform::qlm::MessageContext& context = invocation.context();
    if (selector == "getDeliveryStats") {
        daemon->getDeliveryStatsWithMessageContext(context);
    } else if (selector == "setListenerServices:commands:capabilities:") {
        daemon->setListenerServices(stringSet(invocation.argument(0)), numberSet(invocation.argument(1)),
                                    capabilitiesValue(invocation.argument(2)), context);
    } else if (selector == "registerForNotificationsOnServices:") {
        daemon->registerForNotificationsOnServices(stringSet(invocation.argument(0)), context);
    } else if (selector == "qlmObject:objectContext:") {
        daemon->qlmObject(invocation.object(0), invocation.argument(1), context);
    } else if (selector == "openSocketWithOptions:") {
        daemon->openSocketWithOptions(dictValue(invocation.argument(0)), context);
    } else if (selector == "closeSocketWithOptions:") {
        daemon->closeSocketWithOptions(dictValue(invocation.argument(0)), context);
    } else {
        SVX_LOG_DEBUG(kLogCategory, "No housekeeping request %s, ignoring", invocation.contextSelector());
    }
}

}  // namespace svx
