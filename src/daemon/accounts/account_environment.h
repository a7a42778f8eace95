// What an account asks of the rest of the daemon and of the device. The registry hands one to
// every account it creates; tests give a fake.
//
// Every account keeps its environment alive, so an environment never owns accounts: it is a thin
// adapter that reaches the registry (which does own them) without holding it.
#pragma once

#include <cstdint>
// --- devices ---
#include <map>
#include <set>
// --- end devices ---
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/send_parameters.h"
#include "platform/value.h"

namespace svx::platform {
class DeviceSupport;
class PushHandler;
class SystemMonitor;
class PasswordManager;
}  // namespace svx::platform

namespace svx {

class SVXDAccount;
class SVXDService;
class SVXOrvaleRegistration;
class SVXOrvaleSVXRegistrationCenter;
class SVXOrvaleRegistrationController;
class SVXOrvaleHeartbeatCenter;
class SVXOrvaleSMSRegistrationCenter;
class SVXOrvaleIDRegistrationCenter;
class SVXOrvaleRegistrationKeyManager;
class SVXOrvaleRegistrationVelkorManager;
class SVXPeerIDManager;
class SVXPublicKeyStorage;
class SVXOrvaleIDNotificationCenter;
class SVXOrvaleEmailInterface;

// Which clients of a service's push topic an account broadcast reaches.
enum class SVXDAccountBroadcaster {
    Listeners,              // the clients listening on the topic
    RegistrationListeners,  // the clients listening for registration changes on the topic
    // The clients listening on the topic, leaving out the service's own listener
    ListenersIgnoringServiceListener,
};

class SVXDAccountEnvironment {
  public:
    virtual ~SVXDAccountEnvironment() = default;

    // --- the registry ---
    virtual std::shared_ptr<SVXDAccount> accountWithUniqueID(std::string_view uniqueID) const = 0;
    virtual bool isEnabledAccount(std::string_view uniqueID) const = 0;
    // The accounts of a service, in the registry's order.
    virtual std::vector<std::shared_ptr<SVXDAccount>> accountsOnService(const SVXDService&) const {
        return {};
    }
    // The first enabled account of the service with that account type.
    virtual std::shared_ptr<SVXDAccount> accountOnService(const SVXDService&, std::int64_t /*type*/) const {
        return nullptr;
    }
    // Asks the registry to store all accounts soon (it coalesces such requests).
    virtual void delayedSaveSettings() {}
    // Enables the account (and its ad-hoc accounts) in the registry, as a client's enable does.
    virtual void enableAccountWithUniqueID(std::string_view /*uniqueID*/) {}

    // --- the service controller ---
    virtual std::shared_ptr<SVXDService> serviceWithPushTopic(std::string_view /*pushTopic*/) const {
        return nullptr;
    }

    // --- the daemon's client broadcasts ---
    // Sends one listener callback (`selector`, e.g. "account:aliasesChanged:") with the account's
    // unique ID and a value (null: sent as nothing) to the clients that `broadcaster` picks for the
    // push topic, in a fresh message context without boosting. False when there is no proxy for
    // that topic (nobody to tell), so the caller can leave its log line out.
    virtual bool broadcastAccountChange(SVXDAccountBroadcaster /*broadcaster*/,
                                        std::string_view /*pushTopic*/, std::string_view /*selector*/,
                                        std::string_view /*uniqueID*/, const platform::Value& /*value*/) {
        return false;
    }

    // --- the registration controller ---
    // The records it drives, in tracking order.
    virtual std::vector<std::shared_ptr<const SVXOrvaleRegistration>> trackedRegistrations() const = 0;

    // --- the registration center ---
    // The identity-server registration center whose results an account with active registration
    // hears; none: nobody reports any.
    virtual SVXOrvaleSVXRegistrationCenter* registrationCenter() const { return nullptr; }
    // The platform push handler through which an account with active registration hears the
    // servers' registration pushes; none: it hears none.
    virtual platform::PushHandler* registrationPushHandler() const { return nullptr; }
    // Where a published registration status keeps the record's place (the controller's lists,
    // the registration heartbeat's set), and the device heartbeat that hears of it. None: not kept.
    virtual SVXOrvaleRegistrationController* registrationController() const { return nullptr; }
    virtual SVXOrvaleHeartbeatCenter* registrationHeartbeatCenter() const { return nullptr; }
    virtual void registrationAccountsChanged() {}

    // --- the account's registration side ---
    // What the account's registration drives besides the controller: the system monitor, the SMS
    // and profile centers, the message-protection key manager and the registration blob's manager.
    // None: that side is not there, and nothing is asked of it.
    virtual platform::SystemMonitor* systemMonitor() const { return nullptr; }
    virtual SVXOrvaleSMSRegistrationCenter* smsRegistrationCenter() const { return nullptr; }
    virtual SVXOrvaleIDRegistrationCenter* idRegistrationCenter() const { return nullptr; }
    virtual SVXOrvaleRegistrationKeyManager* registrationKeyManager() const { return nullptr; }
    virtual SVXOrvaleRegistrationVelkorManager* registrationVelkorManager() const { return nullptr; }
    // --- the account's registration record ---
    // The password manager an account record's repair asks for what the device keeps of the
    // account (its self handle and profile ID). None: no repair is attempted.
    virtual platform::PasswordManager* registrationPasswordManager() const { return nullptr; }
    // The e-mail vetting watcher, told to stop watching an alias once it is vetted. None: nothing
    // is watched.
    virtual SVXOrvaleEmailInterface* registrationEmailInterface() const { return nullptr; }
    // --- end the account's registration record ---
    // The registry's answers to a registration change: the push-token to device-ID map rebuilt;
    // the devices' properties replaced (none: no devices); an account (with its ad-hoc accounts)
    // disabled, a primary account disabled, an account removed; the authentication framework told
    // whether the record's identity is in use.
    virtual void updateDeviceIDMap() {}
    virtual void updateDevicePropertiesWithDevices(const std::optional<platform::Value::Array>& /*devices*/) {
    }
    virtual void disableAccountWithUniqueID(std::string_view /*uniqueID*/) {}
    virtual void disablePrimaryAccountWithUniqueID(std::string_view /*uniqueID*/) {}
    virtual void removeAccountWithUniqueID(std::string_view /*uniqueID*/) {}
    virtual void selvaneAccountUpdate(const SVXOrvaleRegistration& /*registration*/) {}
    // The daemon updates the push topics it listens on.
    virtual void updateTopics() {}
    // --- profile pushes ---
    // The registry runs the dependent check and the handles query of every account that is
    // enabled, registered and not ad-hoc.
    virtual void issueGetDependentAndGetHandlesRequest() {}
    // --- end profile pushes ---
    // --- the registration life cycle ---
    // The device's capabilities, which decide whether a record can be registered here; none: the
    // process's own.
    virtual platform::DeviceSupport* registrationDeviceSupport() const { return nullptr; }
    // Whether this device can register the record (its service family and registration type);
    // the registration controller's own check on the device support above.
    virtual bool supportsRegistrationInfo(const SVXOrvaleRegistration& registration) const;
    // --- end the registration life cycle ---

    // --- handles and dependent registrations ---
    // The service definition with that identifier (letter case ignored); none when unknown.
    virtual std::shared_ptr<SVXDService> serviceWithIdentifier(std::string_view /*identifier*/) const {
        return nullptr;
    }
    // The peer caches the account's device-list changes flush, the store of its devices' personal
    // keys and the center that puts handle and usage notices before the user. None: not there,
    // and nothing is asked of it.
    virtual SVXPeerIDManager* peerIDManager() const { return nullptr; }
    virtual SVXPublicKeyStorage* publicKeyStorage() const { return nullptr; }
    virtual SVXOrvaleIDNotificationCenter* orvaleIDNotificationCenter() const { return nullptr; }
    // The account's send path: one send with all its parameters.
    virtual void sendAccountMessage(const SVXSendParameters& /*parameters*/) {}

    // --- the device ---
    virtual std::optional<std::string> telephoneNumber() const = 0;
    virtual bool supportsSMSIdentification() const = 0;
    // Whether the alias is a Vqd ID (the account directory's own identifier of the user).
    virtual bool isVqdID(std::string_view alias) const = 0;
    // The address without the formatting characters a user may type into it.
    virtual std::string stripFormattingFromAddress(std::string_view address) const = 0;
    // The alias in canonical form (phone numbers canonicalised; other aliases as given).
    virtual std::string canonicalAlias(std::string_view alias) const = 0;
    // One line naming the identity-server environment, for log lines.
    virtual std::string environmentDescription() const = 0;
    // Whether accounts of local (type 2) ad-hoc services are set up on this device.
    virtual bool isLocalSetupEnabled() const = 0;
    // Sets a boolean flag in the daemon's own preferences.
    virtual void setAppFlag(std::string_view name, bool value) = 0;

    // --- delegates ---
    // Makes the account a connectivity delegate of the local delivery controller, a delegate of
    // the pairing manager and the owner of an identity-query completion under its unique ID;
    // detachAccount undoes all three. Called once each, at set-up and at tear-down.
    virtual void attachAccount(SVXDAccount& account) = 0;
    virtual void detachAccount(SVXDAccount& account) = 0;

    // --- devices ---
    // What the pairing manager knows of the paired devices at the moment of the call.
    struct PairedDevices {
        std::optional<std::string> activeUniqueID;          // the active paired device
        std::set<std::string> allUniqueIDs;                 // every device that counts as paired
        bool isPaired = false;                              // the active device is paired, not only pairing
        std::optional<platform::Value::Dict> activeDevice;  // the active device's property map
        std::optional<std::string> activeLinkUUID;          // its Bluetooth UUID
        std::uint64_t pairingProtocolVersion = 0;           // 0: not known
        std::uint64_t minCompatibilityVersion = 0;
        std::uint64_t maxCompatibilityVersion = 0;
        platform::Value::Dict activePrivateData;
        // The property map of each paired device by unique ID (looked up ignoring case).
        std::map<std::string, platform::Value::Dict> devices;
    };
    virtual PairedDevices pairedDevices() const { return {}; }
    // The registry's stored properties of a device; empty when it has none.
    virtual platform::Value::Dict propertiesForDeviceWithUniqueID(std::string_view /*uniqueID*/) const {
        return {};
    }
    // The device unique ID of the local-link peer locked to a Bluetooth UUID.
    virtual std::optional<std::string> lockedLurvanePeerID(std::string_view /*linkUUID*/) const {
        return std::nullopt;
    }
    // An account's list of other devices changed: the registry rebuilds its push-token map.
    virtual void dependentRegistrationsChanged() {}
    // --- end devices ---
};

}  // namespace svx
