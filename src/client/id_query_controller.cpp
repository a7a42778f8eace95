#include "client/id_query_controller.h"

#include "platform/log.h"

namespace svx {

using platform::Value;

SVXIDQueryController& SVXIDQueryController::sharedInstance() {
    static auto* controller = new SVXIDQueryController();
    return *controller;
}

Value::Dict SVXIDQueryController::refreshIDStatusForDestinations(const std::vector<std::string>& destinations,
                                                                 const std::string& service,
                                                                 const std::string& listenerID) {
    std::lock_guard lock(m_mutex);
    Value::Dict results;
    const Value known = Value(m_statuses)[service];
    for (const auto& destination : destinations) {
        auto status = known[destination].asIntegral();
        results[destination] = Value(static_cast<long long>(status.value_or(0)));
    }
    SVX_LOG_DEFAULT("SVXIDQueryController", "Refreshed %zu destinations on %@ for %@", destinations.size(),
                    service, listenerID);
    return results;
}

void SVXIDQueryController::updateStatuses(const std::string& service, const Value::Dict& statuses) {
    std::lock_guard lock(m_mutex);
    Value::Dict merged = m_statuses[service].asDict() ? *m_statuses[service].asDict() : Value::Dict{};
    for (const auto& [uri, status] : statuses)
        merged[uri] = status;
    m_statuses[service] = Value(std::move(merged));
}

}  // namespace svx
