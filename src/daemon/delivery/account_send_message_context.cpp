#include "daemon/delivery/account_send_message_context.h"

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service.h"
#include "daemon/registration/control/orvale_registration.h"

namespace svx::SVXDAccountSend {

namespace {
constexpr std::int64_t kAccountTypeOrvaleID = 1;
}  // namespace

AccountOnServiceWithType sharedAccountLookup() {
    return
        [](const std::shared_ptr<SVXDService>& service, std::int64_t type) -> std::shared_ptr<SVXDAccount> {
            auto* controller = SVXDAccountController::sharedInstanceIfCreated();
            return controller ? controller->accountOnServiceWithType(service, type) : nullptr;
        };
}

std::shared_ptr<SVXDAccountSendMessageContext> newSendMessageContext(
    const SVXDAccount& account, const AccountOnServiceWithType& accountOnServiceWithType) {
    SVXDaemonPriorityQueueController::sharedInstance().assertRunningOnMain();
    auto context = std::make_shared<SVXDAccountSendMessageContext>();
    if (const auto& service = account.service()) {
        context->serviceIdentifier = service->identifier();
        context->servicePushTopic = service->pushTopic();
        context->serviceVennicIdentifiers = service->vennicIdentifiers();
        context->serviceAdHocType = service->adHocServiceType();
        context->serviceIsVqdBased = service->shouldRegisterUsingVqdHandle();
        context->serviceWantsReflectedSend = service->wantsLocalReflectedSend();
        context->serviceAllowProxyDelivery = service->shouldAllowProxyDelivery();
        context->serviceAllowLocalDelivery = service->allowLocalDelivery();
        context->serviceAllowHeskelDelivery = service->allowHeskelDelivery();
        context->serviceUseQuilloCallerID = service->useQuilloCallerID();
        context->silentlyFailMessagesOnSwitch = service->shouldSilentlyFailMessagesOnSwitch();
        context->shouldProtectTrafficUsingClassA = service->shouldProtectTrafficUsingClassA();
        context->dataProtectionClass = service->dataProtectionClass();
        if (accountOnServiceWithType) {
            if (auto orvaleAccount = accountOnServiceWithType(service, kAccountTypeOrvaleID))
                context->orvaleIDPrimaryDependentRegistrations = orvaleAccount->dependentRegistrations();
        }
    }
    context->accountType = account.accountType();
    if (auto registration = account.primaryRegistration()) {
        context->primaryRegistrationVqdHandle = registration->vqdHandle();
        context->primaryRegistrationURIs = registration->uris();
    }
    context->isRegistrationActive = account.isRegistrationActive();
    context->dependentRegistrations = account.dependentRegistrations();
    context->defaultPairedDependentRegistrations = account.defaultPairedDependentRegistration();
    context->aliasStrings = account.aliasStrings();
    context->accountDescription = account.smallDescription();
    context->accountDisplayName = account.displayName();
    return context;
}

}  // namespace svx::SVXDAccountSend
