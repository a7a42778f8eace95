#include "daemon/registration/server/shared_push_message_delivery.h"

#include "platform/message_constants.h"

namespace svx {

std::shared_ptr<platform::VroMessageDelivery> SVXMakePushMessageDelivery(
    const platform::VroMessageDelivery::DeliveryFactory& factory, platform::Preferences& preferences) {
    std::shared_ptr<platform::VroMessageDelivery> delivery = factory();
    delivery->setProtocolVersion(platform::SVXQuilloProtocolVersionNumber);
    const platform::Value value =
        preferences.copyValue(kSVXNumberOfSimultaneousOutgoingMessagesKey, kSVXPreferencesDomain);
    const std::int64_t count = value.asInt().value_or(0);
    delivery->setMaxConcurrentMessages(count > 0 ? static_cast<std::size_t>(count)
                                                 : kSVXDefaultSimultaneousOutgoingMessages);
    return delivery;
}

platform::VroMessageDelivery& SVXSharedPushMessageDelivery() {
    // A function-local static: initialised once, even when first reached from several threads.
    static const std::shared_ptr<platform::VroMessageDelivery> delivery = SVXMakePushMessageDelivery(
        platform::VroMessageDelivery::ZnqMessageDeliveryClass(), platform::Preferences::shared());
    return *delivery;
}

}  // namespace svx
