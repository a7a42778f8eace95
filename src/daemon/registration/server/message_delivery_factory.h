// The daemon's HTTP deliveries: the platform's, with managed retries of the failures that
// SVXErrorIsTransientNetworkError calls transient.
#pragma once

#include <memory>
#include <string>

#include "platform/message_delivery.h"

namespace svx {

std::shared_ptr<platform::VroMessageDelivery> SVXCreateHTTPMessageDelivery(std::string userAgent,
                                                                           platform::Queue& completionQueue);

}  // namespace svx
