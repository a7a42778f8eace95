// What an account plug-in module gives its host: its principal object, under the host protocol
// it implements. A module exports kAccountPluginPrincipalSymbol, an AccountPluginPrincipalFunction
// that fills in the one protocol it implements.
#pragma once

#include <memory>
#include <string>

#include "platform/account_notification_plugin.h"
#include "platform/authentication_delegate.h"
#include "platform/setup_assistant_delegate_service.h"

namespace svx::platform {

struct AccountPluginPrincipal {
    std::string className;
    std::shared_ptr<XqaAuthenticationDelegateProtocol> authenticationDelegate;
    std::shared_ptr<XqcDAccountNotificationPlugin> accountNotificationPlugin;
    std::shared_ptr<XqaSetupAssistantDelegateService> setupAssistantDelegateService;
};

inline constexpr const char* kAccountPluginPrincipalSymbol = "SVXAccountPluginPrincipal";
extern "C" {
using AccountPluginPrincipalFunction = void (*)(AccountPluginPrincipal* principal);
}

}  // namespace svx::platform
