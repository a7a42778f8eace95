// A fake of what accounts ask of the device and the daemon, with the wiring of a test registry.
// Free of the test framework so that the fuzz targets can use it as well as the tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_environment.h"
#include "daemon/core/service.h"
#include "daemon/core/service_properties.h"
#include "platform/address_format.h"
#include "platform/preferences.h"
#include "platform/send_parameters.h"
#include "platform/text.h"
#include "platform/value.h"

namespace svx::accounttest {

// The device and the daemon as an account sees them. Every answer is a public member a test sets;
// every request is recorded. Accounts are held weakly, as the registry's adapter must hold them:
// accounts keep their environment alive.
class FakeAccountEnvironment : public SVXDAccountEnvironment {
  public:
    struct Broadcast {
        SVXDAccountBroadcaster broadcaster;
        std::string topic;
        std::string selector;
        std::string uniqueID;
        platform::Value value;
    };

    // --- the registry ---
    std::vector<std::weak_ptr<SVXDAccount>> accounts;  // in the registry's order
    bool allEnabled = false;                           // every account counts as enabled
    std::vector<std::string> enabled;                  // else only these
    // Whether the accounts on a service are listed from `accounts` (else none are).
    bool listsAccountsOnService = false;
    std::vector<std::string> enableRequests;
    int saveRequests = 0;
    std::function<void()> onDelayedSave;  // after each counted save request
    // --- the service controller ---
    std::vector<std::shared_ptr<SVXDService>> services;  // found by push topic
    // --- the client broadcasts ---
    std::vector<Broadcast> broadcasts;
    bool broadcastsReachClients = false;  // what a broadcast answers
    std::function<void(SVXDAccountBroadcaster)> onBroadcast;
    // --- the registration controller ---
    std::vector<std::shared_ptr<const SVXOrvaleRegistration>> tracked;
    // --- the device ---
    std::optional<std::string> phoneNumber;
    bool supportsSMS = false;
    bool vqdIDsStartWithD = false;  // else no alias is a Vqd ID
    bool localSetup = false;
    const bool* localSetupFollows = nullptr;  // when set, local set-up reads this instead
    std::map<std::string, bool, std::less<>> flags;
    std::function<void(std::string_view name, bool value)> onSetAppFlag;
    // --- delegates ---
    std::vector<const SVXDAccount*> attached;
    int detachCount = 0;
    std::function<void(SVXDAccount&)> onDetach;
    // --- devices ---
    PairedDevices pairing;
    std::map<std::string, platform::Value::Dict, std::less<>> properties;
    std::map<std::string, std::string, std::less<>> lockedPeers;
    // --- handles and dependent registrations ---
    // Found by identifier (letter case ignored) among `services`.
    std::shared_ptr<SVXDService> serviceWithIdentifier(std::string_view id) const override {
        for (const auto& service : services)
            if (platform::equalsIgnoringCase(service->identifier(), id))
                return service;
        return nullptr;
    }
    SVXPeerIDManager* peerIDManager() const override { return peers; }
    SVXPeerIDManager* peers = nullptr;
    SVXPublicKeyStorage* publicKeyStorage() const override { return keys; }
    SVXPublicKeyStorage* keys = nullptr;
    SVXOrvaleIDNotificationCenter* orvaleIDNotificationCenter() const override { return notices; }
    SVXOrvaleIDNotificationCenter* notices = nullptr;
    // Each send, in order.
    std::vector<SVXSendParameters> sends;
    void sendAccountMessage(const SVXSendParameters& parameters) override { sends.push_back(parameters); }

    // Holds the account in place of any held under the same unique ID, else after the others.
    void hold(const std::shared_ptr<SVXDAccount>& account) {
        for (auto& weak : accounts)
            if (auto held = weak.lock(); held && held->uniqueID() == account->uniqueID()) {
                weak = account;
                return;
            }
        accounts.push_back(account);
    }

    std::shared_ptr<SVXDAccount> accountWithUniqueID(std::string_view id) const override {
        for (const auto& weak : accounts)
            if (auto account = weak.lock(); account && account->uniqueID() == id)
                return account;
        return nullptr;
    }
    bool isEnabledAccount(std::string_view id) const override {
        return allEnabled || std::find(enabled.begin(), enabled.end(), id) != enabled.end();
    }
    std::vector<std::shared_ptr<SVXDAccount>> accountsOnService(const SVXDService& service) const override {
        std::vector<std::shared_ptr<SVXDAccount>> out;
        if (!listsAccountsOnService)
            return out;
        for (const auto& weak : accounts)
            if (auto account = weak.lock(); account && account->service().get() == &service)
                out.push_back(account);
        return out;
    }
    std::shared_ptr<SVXDAccount> accountOnService(const SVXDService& service,
                                                  std::int64_t type) const override {
        for (const auto& account : accountsOnService(service))
            if (account->accountType() == type)
                return account;
        return nullptr;
    }
    void delayedSaveSettings() override {
        ++saveRequests;
        if (onDelayedSave)
            onDelayedSave();
    }
    void enableAccountWithUniqueID(std::string_view id) override { enableRequests.emplace_back(id); }

    std::shared_ptr<SVXDService> serviceWithPushTopic(std::string_view topic) const override {
        for (const auto& service : services)
            if (service->pushTopic() == topic)
                return service;
        return nullptr;
    }

    bool broadcastAccountChange(SVXDAccountBroadcaster broadcaster, std::string_view topic,
                                std::string_view selector, std::string_view uniqueID,
                                const platform::Value& value) override {
        if (onBroadcast)
            onBroadcast(broadcaster);
        broadcasts.push_back(
            {broadcaster, std::string(topic), std::string(selector), std::string(uniqueID), value});
        return broadcastsReachClients;
    }
    // "selector@uniqueID" for each broadcast, in order.
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& b : broadcasts)
            out.push_back(b.selector + "@" + b.uniqueID);
        return out;
    }

    std::vector<std::shared_ptr<const SVXOrvaleRegistration>> trackedRegistrations() const override {
        return tracked;
    }
    SVXOrvaleSVXRegistrationCenter* registrationCenter() const override { return center; }
    SVXOrvaleSVXRegistrationCenter* center = nullptr;
    platform::PushHandler* registrationPushHandler() const override { return pushHandler; }
    platform::PushHandler* pushHandler = nullptr;
    SVXOrvaleRegistrationController* registrationController() const override { return controller; }
    SVXOrvaleRegistrationController* controller = nullptr;
    SVXOrvaleHeartbeatCenter* registrationHeartbeatCenter() const override { return heartbeat; }
    SVXOrvaleHeartbeatCenter* heartbeat = nullptr;
    void registrationAccountsChanged() override { ++accountsChangedCount; }
    int accountsChangedCount = 0;
    // --- the account's registration side ---
    platform::SystemMonitor* systemMonitor() const override { return monitor; }
    platform::SystemMonitor* monitor = nullptr;
    SVXOrvaleSMSRegistrationCenter* smsRegistrationCenter() const override { return smsCenter; }
    SVXOrvaleSMSRegistrationCenter* smsCenter = nullptr;
    SVXOrvaleIDRegistrationCenter* idRegistrationCenter() const override { return idCenter; }
    SVXOrvaleIDRegistrationCenter* idCenter = nullptr;
    SVXOrvaleRegistrationKeyManager* registrationKeyManager() const override { return keyManager; }
    SVXOrvaleRegistrationKeyManager* keyManager = nullptr;
    SVXOrvaleRegistrationVelkorManager* registrationVelkorManager() const override { return velkorManager; }
    SVXOrvaleRegistrationVelkorManager* velkorManager = nullptr;
    // --- the account's registration record ---
    platform::PasswordManager* registrationPasswordManager() const override { return passwords; }
    platform::PasswordManager* passwords = nullptr;
    SVXOrvaleEmailInterface* registrationEmailInterface() const override { return emails; }
    SVXOrvaleEmailInterface* emails = nullptr;
    // --- end the account's registration record ---
    // Each registry request, as "updateDeviceIDMap", "updateDeviceProperties:<count or none>",
    // "disable:ID", "disablePrimary:ID", "remove:ID", "selvane:<status>", "updateTopics".
    std::vector<std::string> registryRequests;
    void updateDeviceIDMap() override { registryRequests.push_back("updateDeviceIDMap"); }
    void updateDevicePropertiesWithDevices(const std::optional<platform::Value::Array>& devices) override {
        registryRequests.push_back("updateDeviceProperties:" +
                                   (devices ? std::to_string(devices->size()) : std::string("none")));
    }
    void disableAccountWithUniqueID(std::string_view id) override {
        registryRequests.push_back("disable:" + std::string(id));
    }
    void disablePrimaryAccountWithUniqueID(std::string_view id) override {
        registryRequests.push_back("disablePrimary:" + std::string(id));
    }
    void removeAccountWithUniqueID(std::string_view id) override {
        registryRequests.push_back("remove:" + std::string(id));
    }
    void selvaneAccountUpdate(const SVXOrvaleRegistration& registration) override {
        registryRequests.push_back("selvane:" + std::to_string(registration.registrationStatus()));
    }
    void updateTopics() override { registryRequests.push_back("updateTopics"); }
    // --- profile pushes ---
    void issueGetDependentAndGetHandlesRequest() override {
        registryRequests.push_back("issueGetDependentAndGetHandlesRequest");
    }
    // --- end profile pushes ---
    // --- the registration life cycle ---
    platform::DeviceSupport* registrationDeviceSupport() const override { return device; }
    platform::DeviceSupport* device = nullptr;  // none: the process's own
    // Whether the device registers the records it is asked about; none: the controller's own
    // check on `device`. Most tests are not about which services a device supports, so every
    // record is supported unless a test says otherwise.
    std::optional<bool> supportsRecords = true;
    bool supportsRegistrationInfo(const SVXOrvaleRegistration& registration) const override {
        return supportsRecords ? *supportsRecords
                               : SVXDAccountEnvironment::supportsRegistrationInfo(registration);
    }
    // --- end the registration life cycle ---

    std::optional<std::string> telephoneNumber() const override { return phoneNumber; }
    bool supportsSMSIdentification() const override { return supportsSMS; }
    bool isVqdID(std::string_view alias) const override {
        return vqdIDsStartWithD && alias.starts_with("D:");
    }
    // The device's own routine: a fake must not strip differently from the daemon.
    std::string stripFormattingFromAddress(std::string_view address) const override {
        return platform::stripFormattingFromAddress(address);
    }
    std::string canonicalAlias(std::string_view alias) const override { return std::string(alias); }
    std::string environmentDescription() const override { return "test"; }
    bool isLocalSetupEnabled() const override { return localSetupFollows ? *localSetupFollows : localSetup; }
    void setAppFlag(std::string_view name, bool value) override {
        flags[std::string(name)] = value;
        if (onSetAppFlag)
            onSetAppFlag(name, value);
    }

    void attachAccount(SVXDAccount& account) override { attached.push_back(&account); }
    void detachAccount(SVXDAccount& account) override {
        ++detachCount;
        if (onDetach)
            onDetach(account);
    }

    PairedDevices pairedDevices() const override { return pairing; }
    platform::Value::Dict propertiesForDeviceWithUniqueID(std::string_view id) const override {
        auto it = properties.find(id);
        return it == properties.end() ? platform::Value::Dict{} : it->second;
    }
    std::optional<std::string> lockedLurvanePeerID(std::string_view uuid) const override {
        auto it = lockedPeers.find(uuid);
        return it == lockedPeers.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
};

// A service definition with identifier, push topic and name all `identifier`, and `extra` on top.
inline platform::Value::Dict definition(const std::string& identifier, platform::Value::Dict extra = {}) {
    platform::Value::Dict d{{SVXServicePropertyIdentifier, platform::Value(identifier)},
                            {SVXServicePropertyPushTopic, platform::Value(identifier)},
                            {SVXServicePropertyServiceName, platform::Value(identifier)}};
    for (auto& [key, value] : extra)
        d[key] = value;
    return d;
}

// What every test registry is handed: its storage, its services and the device side (a fake one
// unless the test brings its own, so that activation registers the records on any machine the
// tests run on). The rest is the test's to add.
inline SVXDAccountController::Collaborators collaborators(
    platform::Preferences* preferences, std::function<SVXDService::ServiceList()> allServices,
    std::shared_ptr<SVXDAccountEnvironment> deviceEnvironment = nullptr) {
    SVXDAccountController::Collaborators c;
    c.preferences = preferences;
    c.allServices = std::move(allServices);
    c.deviceEnvironment =
        deviceEnvironment ? std::move(deviceEnvironment) : std::make_shared<FakeAccountEnvironment>();
    return c;
}

}  // namespace svx::accounttest
