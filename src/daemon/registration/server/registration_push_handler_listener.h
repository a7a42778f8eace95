// What a registration push asks of its hearer. Every operation is optional (an empty default
// body); each names the handler that heard the push first. A payload value of another kind than
// its command expects arrives as absent.
#pragma once

#include <optional>
#include <string>

#include "platform/value.h"

namespace svx {

class SVXRegistrationPushHandler;

class SVXRegistrationPushHandlerListener {
  public:
    virtual ~SVXRegistrationPushHandlerListener() = default;

    // Command 32: the server wants the registration of a user ID (absent: every one) redone in
    // the given style, for the named service (absent: all).
    virtual void handlerReregisterUserID(SVXRegistrationPushHandler& /*handler*/,
                                         const std::optional<std::string>& /*userID*/,
                                         const std::optional<platform::Value>& /*style*/,
                                         const std::optional<std::string>& /*service*/) {}
    // Command 90: the server bag of a service should be loaded again.
    virtual void handlerReloadBag(SVXRegistrationPushHandler& /*handler*/,
                                  const std::optional<std::string>& /*service*/) {}
    // Command 64: an e-mail address of a profile was confirmed.
    virtual void handlerProfileEmailConfirmed(SVXRegistrationPushHandler& /*handler*/,
                                              const std::optional<std::string>& /*profileID*/,
                                              const std::optional<std::string>& /*email*/,
                                              const std::optional<platform::Value>& /*status*/) {}
    // Command 66: a profile's handles changed.
    virtual void handlerProfileHandlesUpdated(SVXRegistrationPushHandler& /*handler*/,
                                              const std::optional<std::string>& /*profileID*/,
                                              const std::optional<platform::Value>& /*status*/) {}
    // Command 34: a profile's devices changed; the push token of the device concerned.
    virtual void handlerProfileDeviceUpdated(SVXRegistrationPushHandler& /*handler*/,
                                             const std::optional<std::string>& /*profileID*/,
                                             const std::optional<platform::Value::Data>& /*pushToken*/,
                                             const std::optional<std::string>& /*service*/) {}
    // The device's push token changed (none: it was dropped). Heard whether or not pushes are
    // accepted.
    virtual void handlerPushTokenChanged(SVXRegistrationPushHandler& /*handler*/,
                                         const std::optional<platform::Value::Data>& /*token*/) {}
};

}  // namespace svx
