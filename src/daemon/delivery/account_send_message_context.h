// What the priority-queue half of an account's send reads of the account and its service: a
// snapshot taken on the main queue, so that the send never touches the account object off it.
// Written on the main queue only, read after the hand-over; it takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"

namespace svx {

class SVXDAccount;
class SVXDService;

struct SVXDAccountSendMessageContext {
    std::string serviceIdentifier;
    std::string servicePushTopic;
    std::vector<std::string> serviceVennicIdentifiers;
    std::uint64_t serviceAdHocType = 0;  // 0 for a primary service
    bool serviceIsVqdBased = false;
    bool serviceWantsReflectedSend = false;
    bool serviceAllowProxyDelivery = false;
    bool serviceAllowLocalDelivery = false;
    bool serviceAllowHeskelDelivery = false;
    bool serviceUseQuilloCallerID = false;
    bool silentlyFailMessagesOnSwitch = false;
    bool shouldProtectTrafficUsingClassA = false;
    std::int64_t accountType = 0;  // 0 phone number, 1 Orvale ID, 2 local
    std::optional<std::string> primaryRegistrationVqdHandle;
    std::vector<std::string> primaryRegistrationURIs;
    bool isRegistrationActive = false;
    // The account's other devices (device records).
    platform::Value::Array dependentRegistrations;
    // The default paired device's record: one record although the name is plural.
    std::optional<platform::Value::Dict> defaultPairedDependentRegistrations;
    // The devices of the service's Orvale ID account; none without such an account.
    std::optional<platform::Value::Array> orvaleIDPrimaryDependentRegistrations;
    std::vector<std::string> aliasStrings;
    std::string accountDescription;
    std::optional<std::string> accountDisplayName;
    // Set by the caller, never by newSendMessageContext.
    std::optional<platform::Value> listenerID;
    std::optional<platform::Value::Dict> entitlements;
    bool shouldIncludeDefaultDevice = false;
    std::uint32_t dataProtectionClass = 0;  // 0 C, 1 A, 2 D
    // Set by the caller only for a non-empty sub-service.
    std::optional<std::string> subService;

    // Setters named after the properties, for callers written against them.
    void setListenerID(std::optional<platform::Value> value) { listenerID = std::move(value); }
    void setEntitlements(std::optional<platform::Value::Dict> value) { entitlements = std::move(value); }
    void setShouldIncludeDefaultDevice(bool value) { shouldIncludeDefaultDevice = value; }
    void setSubService(std::optional<std::string> value) { subService = std::move(value); }
};

// The account operations of the send, kept beside the delivery code so that the accounts do not
// depend on it. Each takes the account it works for.
namespace SVXDAccountSend {

// The account of the service with the given type (Orvale ID: 1, local: 2), as the account
// controller answers it; replaceable for tests.
using AccountOnServiceWithType =
    std::function<std::shared_ptr<SVXDAccount>(const std::shared_ptr<SVXDService>&, std::int64_t type)>;
// The shared account controller's answer (none before the controller exists).
AccountOnServiceWithType sharedAccountLookup();

// Main queue only (asserted). A new context filled from the account, its service and primary
// registration; the four caller-set properties stay empty.
std::shared_ptr<SVXDAccountSendMessageContext> newSendMessageContext(
    const SVXDAccount& account,
    const AccountOnServiceWithType& accountOnServiceWithType = sharedAccountLookup());

}  // namespace SVXDAccountSend

}  // namespace svx
