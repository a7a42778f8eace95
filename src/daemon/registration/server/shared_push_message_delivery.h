// The process's single push message delivery, through which the push-carried messages go.
#pragma once

#include <memory>

#include "platform/message_delivery.h"
#include "platform/preferences.h"

namespace svx {

inline constexpr const char* kSVXPreferencesDomain = "com.orvale.svx";
inline constexpr const char* kSVXNumberOfSimultaneousOutgoingMessagesKey =
    "numberOfSimultaneousOutgoingMessages";
inline constexpr std::size_t kSVXDefaultSimultaneousOutgoingMessages = 8;

// Created on the first call, exactly once even when first called from several threads, from the
// framework's push delivery class; the same object ever after.
platform::VroMessageDelivery& SVXSharedPushMessageDelivery();

// What the shared delivery is made of, for tests: a new delivery from `factory`, with the protocol
// version and the concurrency the preferences give.
std::shared_ptr<platform::VroMessageDelivery> SVXMakePushMessageDelivery(
    const platform::VroMessageDelivery::DeliveryFactory& factory, platform::Preferences& preferences);

}  // namespace svx
