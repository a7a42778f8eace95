// What the device and the daemon answer for the questions an account asks, on Linux: no SIM, the
// device support's identification, no local set-up until pairing turns it on; record changes reach the
// clients through the daemon's broadcasters. The registry answers the questions about itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "daemon/accounts/account_environment.h"

namespace svx {

class SVXDaemon;

class SVXDDeviceAccountEnvironment : public SVXDAccountEnvironment {
  public:
    // `daemon` answers the daemon to broadcast through, or null: there is nobody to tell;
    // `registrationCenter` the center whose results accounts hear (none: nobody reports any);
    // `registrationPushHandler` the push handler of their registration pushes (none: they hear none).
    explicit SVXDDeviceAccountEnvironment(
        std::function<SVXDaemon*()> daemon,
        std::function<SVXOrvaleSVXRegistrationCenter*()> registrationCenter = {},
        std::function<platform::PushHandler*()> registrationPushHandler = {});

    std::shared_ptr<SVXDAccount> accountWithUniqueID(std::string_view) const override { return nullptr; }
    bool isEnabledAccount(std::string_view) const override { return false; }
    // The registration controller's.
    std::vector<std::shared_ptr<const SVXOrvaleRegistration>> trackedRegistrations() const override;
    SVXOrvaleSVXRegistrationCenter* registrationCenter() const override;
    platform::PushHandler* registrationPushHandler() const override;
    // The shared controller; the shared heartbeat centers only where a registration center is
    // wired, since they serve its registrations.
    SVXOrvaleRegistrationController* registrationController() const override;
    SVXOrvaleHeartbeatCenter* registrationHeartbeatCenter() const override;
    void registrationAccountsChanged() override;
    // The platform's monitor; the shared centers, key manager and blob manager only where a
    // registration center is wired, as for the heartbeat.
    platform::SystemMonitor* systemMonitor() const override;
    SVXOrvaleSMSRegistrationCenter* smsRegistrationCenter() const override;
    SVXOrvaleIDRegistrationCenter* idRegistrationCenter() const override;
    SVXOrvaleRegistrationKeyManager* registrationKeyManager() const override;
    SVXOrvaleRegistrationVelkorManager* registrationVelkorManager() const override;
    // The process's password manager, where a registration center is wired.
    platform::PasswordManager* registrationPasswordManager() const override;
    // The shared e-mail vetting watcher, where a registration center is wired.
    SVXOrvaleEmailInterface* registrationEmailInterface() const override;
    // The platform's device support.
    platform::DeviceSupport* registrationDeviceSupport() const override;
    std::shared_ptr<SVXDService> serviceWithPushTopic(std::string_view pushTopic) const override;
    // --- handles and dependent registrations: the service controller's, the shared caches and
    // notification center, and the accounts' send path ---
    std::shared_ptr<SVXDService> serviceWithIdentifier(std::string_view identifier) const override;
    SVXPeerIDManager* peerIDManager() const override;
    SVXPublicKeyStorage* publicKeyStorage() const override;
    SVXOrvaleIDNotificationCenter* orvaleIDNotificationCenter() const override;
    // Hands the send to the path the daemon installs at start-up (the delivery subsystem, which
    // builds on accounts, so accounts cannot reach it directly); without one the send fails.
    void sendAccountMessage(const SVXSendParameters& parameters) override;
    using SendPath = std::function<void(const SVXSendParameters&)>;
    static void setSharedSendPath(SendPath path);
    static bool hasSharedSendPath();
    std::optional<std::string> telephoneNumber() const override { return std::nullopt; }
    // The device support's answer, so the registry and registration agree.
    bool supportsSMSIdentification() const override;
    bool isVqdID(std::string_view alias) const override { return alias.starts_with("D:"); }
    std::string stripFormattingFromAddress(std::string_view address) const override;
    std::string canonicalAlias(std::string_view alias) const override { return std::string(alias); }
    std::string environmentDescription() const override { return "Production"; }
    bool isLocalSetupEnabled() const override { return false; }
    void setAppFlag(std::string_view name, bool value) override;
    // The account hears of the identity queries this device sends, under its unique ID.
    void attachAccount(SVXDAccount& account) override;
    void detachAccount(SVXDAccount& account) override;
    bool broadcastAccountChange(SVXDAccountBroadcaster broadcaster, std::string_view pushTopic,
                                std::string_view selector, std::string_view uniqueID,
                                const platform::Value& value) override;
    // --- devices ---
    // What the pairing manager knows of the active device and of every paired one.
    PairedDevices pairedDevices() const override;
    // The local delivery controller's answer.
    std::optional<std::string> lockedLurvanePeerID(std::string_view linkUUID) const override;
    // --- end devices ---

  private:
    class PairingDelegate;

    const std::function<SVXDaemon*()> m_daemon;
    const std::function<SVXOrvaleSVXRegistrationCenter*()> m_registrationCenter;
    const std::function<platform::PushHandler*()> m_registrationPushHandler;
    // Each attached account's delegate of the pairing manager (which holds them weakly).
    std::mutex m_pairingDelegatesMutex;
    std::map<const SVXDAccount*, std::shared_ptr<PairingDelegate>> m_pairingDelegates;
};

}  // namespace svx
