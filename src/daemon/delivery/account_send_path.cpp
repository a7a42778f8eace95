#include "daemon/delivery/account_send_path.h"

#include "platform/log.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Delivery";
constexpr const char* kErrorDomain = "SVXDeliveryErrorDomain";
// No transport takes the message.
constexpr std::int64_t kErrorNoTransport = 1;
}  // namespace

SVXDAccountSendPath& SVXDAccountSendPath::sharedInstance() {
    static auto* instance = new SVXDAccountSendPath();
    return *instance;
}

void SVXDAccountSendPath::sendMessageWithSendParameters(const SVXSendParameters& parameters) {
    ++m_sends;
    platform::Value::Array destinations;
    for (const auto& destination : parameters.destinations)
        destinations.emplace_back(destination);
    // The message's content stays out of the log: only its routing.
    SVX_LOG_DEFAULT(kLogCategory,
                    "Send from %@ to %@ (account: %@  topic: %@  command: %@  priority: %lld): no transport "
                    "reachable, not sent",
                    parameters.fromID, platform::Value(std::move(destinations)), parameters.accountUniqueID,
                    parameters.topic,
                    parameters.command ? platform::Value(*parameters.command) : platform::Value(),
                    static_cast<long long>(parameters.priority));
    if (parameters.willSendBlock)
        parameters.willSendBlock();
    if (parameters.completionBlock)
        parameters.completionBlock(false, platform::Error(kErrorDomain, kErrorNoTransport, {}));
}

}  // namespace svx
