#include "daemon/accounts/device_account_environment.h"
#include "daemon/registration/control/orvale_email_interface.h"
#include "daemon/registration/control/orvale_id_registration_center.h"
#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/orvale_sms_registration_center.h"
#include "daemon/registration/server/orvale_registration_velkor_manager.h"
#include "platform/system_monitor.h"

#include <algorithm>
#include <string>
#include <utility>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/device_heartbeat_center.h"
#include "daemon/accounts/orvale_id_notification_center.h"
#include "daemon/core/daemon.h"
#include "daemon/core/service_controller.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/identity/public_key_storage.h"
#include "daemon/pairing/pairing_manager.h"
#include "daemon/registration/control/orvale_heartbeat_center.h"
// --- devices ---
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/pairing/pairing_manager.h"
// --- end devices ---
#include "daemon/registration/control/orvale_heartbeat_center.h"
#include "daemon/registration/control/orvale_registration_controller.h"
#include "platform/address_format.h"
#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/password_manager.h"
#include "platform/preferences.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "AccountController";
// The daemon's own flags.
constexpr const char* kAppFlagsDomain = kSVXDaemonAppPreferencesDomain;
}  // namespace

SVXDDeviceAccountEnvironment::SVXDDeviceAccountEnvironment(
    std::function<SVXDaemon*()> daemon, std::function<SVXOrvaleSVXRegistrationCenter*()> registrationCenter,
    std::function<platform::PushHandler*()> registrationPushHandler)
    : m_daemon(std::move(daemon)),
      m_registrationCenter(std::move(registrationCenter)),
      m_registrationPushHandler(std::move(registrationPushHandler)) {}

SVXOrvaleSVXRegistrationCenter* SVXDDeviceAccountEnvironment::registrationCenter() const {
    return m_registrationCenter ? m_registrationCenter() : nullptr;
}

platform::PushHandler* SVXDDeviceAccountEnvironment::registrationPushHandler() const {
    return m_registrationPushHandler ? m_registrationPushHandler() : nullptr;
}

SVXOrvaleRegistrationController* SVXDDeviceAccountEnvironment::registrationController() const {
    return &SVXOrvaleRegistrationController::sharedInstance();
}

SVXOrvaleHeartbeatCenter* SVXDDeviceAccountEnvironment::registrationHeartbeatCenter() const {
    return m_registrationCenter ? &SVXOrvaleHeartbeatCenter::sharedInstance() : nullptr;
}

platform::SystemMonitor* SVXDDeviceAccountEnvironment::systemMonitor() const {
    return &platform::SystemMonitor::shared();
}

platform::DeviceSupport* SVXDDeviceAccountEnvironment::registrationDeviceSupport() const {
    return &platform::DeviceSupport::shared();
}

SVXOrvaleSMSRegistrationCenter* SVXDDeviceAccountEnvironment::smsRegistrationCenter() const {
    return m_registrationCenter ? &SVXOrvaleSMSRegistrationCenter::sharedInstance() : nullptr;
}

SVXOrvaleIDRegistrationCenter* SVXDDeviceAccountEnvironment::idRegistrationCenter() const {
    return m_registrationCenter ? &SVXOrvaleIDRegistrationCenter::sharedInstance() : nullptr;
}

SVXOrvaleRegistrationKeyManager* SVXDDeviceAccountEnvironment::registrationKeyManager() const {
    return m_registrationCenter ? &SVXOrvaleRegistrationKeyManager::sharedInstance() : nullptr;
}

SVXOrvaleRegistrationVelkorManager* SVXDDeviceAccountEnvironment::registrationVelkorManager() const {
    return m_registrationCenter ? &SVXOrvaleRegistrationVelkorManager::sharedInstance() : nullptr;
}

platform::PasswordManager* SVXDDeviceAccountEnvironment::registrationPasswordManager() const {
    return m_registrationCenter ? &platform::PasswordManager::shared() : nullptr;
}

SVXOrvaleEmailInterface* SVXDDeviceAccountEnvironment::registrationEmailInterface() const {
    return m_registrationCenter ? &SVXOrvaleEmailInterface::sharedInstance() : nullptr;
}

void SVXDDeviceAccountEnvironment::registrationAccountsChanged() {
    if (m_registrationCenter)
        SVXDeviceHeartbeatCenter::sharedInstance().accountsChanged();
}

std::shared_ptr<SVXDService> SVXDDeviceAccountEnvironment::serviceWithPushTopic(
    std::string_view pushTopic) const {
    return SVXDServiceController::sharedInstance().serviceWithPushTopic(pushTopic);
}

std::vector<std::shared_ptr<const SVXOrvaleRegistration>> SVXDDeviceAccountEnvironment::trackedRegistrations()
    const {
    const auto& tracked = SVXOrvaleRegistrationController::sharedInstance().trackedRegistrations();
    if (!tracked)
        return {};
    return {tracked->begin(), tracked->end()};
}

// --- handles and dependent registrations ---
std::shared_ptr<SVXDService> SVXDDeviceAccountEnvironment::serviceWithIdentifier(
    std::string_view identifier) const {
    return SVXDServiceController::sharedInstance().serviceWithIdentifier(identifier);
}

SVXPeerIDManager* SVXDDeviceAccountEnvironment::peerIDManager() const {
    return &SVXPeerIDManager::sharedInstance();
}

SVXPublicKeyStorage* SVXDDeviceAccountEnvironment::publicKeyStorage() const {
    return &SVXPublicKeyStorage::sharedInstance();
}

SVXOrvaleIDNotificationCenter* SVXDDeviceAccountEnvironment::orvaleIDNotificationCenter() const {
    return &SVXOrvaleIDNotificationCenter::sharedInstance();
}

namespace {

std::mutex& sendPathMutex() {
    static std::mutex mutex;
    return mutex;
}

SVXDDeviceAccountEnvironment::SendPath& installedSendPath() {
    static SVXDDeviceAccountEnvironment::SendPath path;
    return path;
}

}  // namespace

void SVXDDeviceAccountEnvironment::setSharedSendPath(SendPath path) {
    std::lock_guard lock(sendPathMutex());
    installedSendPath() = std::move(path);
}

bool SVXDDeviceAccountEnvironment::hasSharedSendPath() {
    std::lock_guard lock(sendPathMutex());
    return static_cast<bool>(installedSendPath());
}

void SVXDDeviceAccountEnvironment::sendAccountMessage(const SVXSendParameters& parameters) {
    SendPath path;
    {
        std::lock_guard lock(sendPathMutex());
        path = installedSendPath();
    }
    if (path) {
        path(parameters);
        return;
    }
    // Nothing to send with: the caller still hears, once, that the message did not go.
    SVX_LOG_ERROR("Registration", "No send path for account %@, message not sent",
                  parameters.accountUniqueID);
    if (parameters.completionBlock)
        parameters.completionBlock(
            false, platform::Error::withDescription("com.orvale.sorvex.send", -1, "No send path"));
}

bool SVXDDeviceAccountEnvironment::supportsSMSIdentification() const {
    return platform::DeviceSupport::shared().supportsSMSIdentification();
}

// Passes what the pairing manager tells on to the account, while it lives.
class SVXDDeviceAccountEnvironment::PairingDelegate final : public SVXPairingManagerDelegate {
  public:
    explicit PairingDelegate(std::weak_ptr<SVXDAccount> account) : m_account(std::move(account)) {}
    void didAddPairedDevice(const platform::Value& device) override {
        if (auto account = m_account.lock())
            account->didAddPairedDevice(device);
    }
    void didRemovePairedDevice(const platform::Value& device) override {
        if (auto account = m_account.lock())
            account->didRemovePairedDevice(device);
    }
    void didUpdatePairedDevice(const platform::Value& device) override {
        if (auto account = m_account.lock())
            account->didUpdatePairedDevice(device);
    }
    void didUpdateProtocolForPairedDevice(const platform::Value& device) override {
        if (auto account = m_account.lock())
            account->didUpdateProtocolForPairedDevice(device);
    }

  private:
    const std::weak_ptr<SVXDAccount> m_account;
};

void SVXDDeviceAccountEnvironment::attachAccount(SVXDAccount& account) {
    std::weak_ptr<SVXDAccount> weak = account.weak_from_this();
    {
        auto delegate = std::make_shared<PairingDelegate>(weak);
        SVXPairingManager::sharedInstance().addDelegate(delegate);
        std::lock_guard lock(m_pairingDelegatesMutex);
        m_pairingDelegates[&account] = std::move(delegate);
    }
    // Every finished query reaches the account: its failures may say our registration is stale.
    SVXPeerIDManager::sharedInstance().addCompletionBlock(
        [weak](const std::string& fromURI, const SVXPeerIDManager::QueryResults&, const std::string& service,
               bool, const std::optional<SVXPeerIDManager::QueryErrors>& errors, bool) {
            if (auto account = weak.lock())
                account->identityQueryCompleted(fromURI, service,
                                                errors.value_or(SVXPeerIDManager::QueryErrors{}));
        },
        account.uniqueID());
}

void SVXDDeviceAccountEnvironment::detachAccount(SVXDAccount& account) {
    SVXPeerIDManager::sharedInstance().removeCompletionBlockForToken(account.uniqueID());
    std::lock_guard lock(m_pairingDelegatesMutex);
    if (auto it = m_pairingDelegates.find(&account); it != m_pairingDelegates.end()) {
        SVXPairingManager::sharedInstance().removeDelegate(it->second.get());
        m_pairingDelegates.erase(it);
    }
}

std::string SVXDDeviceAccountEnvironment::stripFormattingFromAddress(std::string_view address) const {
    return platform::stripFormattingFromAddress(address);
}

void SVXDDeviceAccountEnvironment::setAppFlag(std::string_view name, bool value) {
    if (auto set = platform::Preferences::shared().setValue(name, platform::Value(value), kAppFlagsDomain);
        !set)
        SVX_LOG_ERROR(kLogCategory, "Could not set %s: %@", std::string(name).c_str(), set.error());
}

bool SVXDDeviceAccountEnvironment::broadcastAccountChange(SVXDAccountBroadcaster broadcaster,
                                                          std::string_view pushTopic,
                                                          std::string_view selector,
                                                          std::string_view uniqueID,
                                                          const platform::Value& value) {
    SVXDaemon* daemon = m_daemon ? m_daemon() : nullptr;
    if (!daemon)
        return false;
    platform::qlm::BroadcastProxy proxy;
    switch (broadcaster) {
        case SVXDAccountBroadcaster::Listeners:
            proxy = daemon->broadcasterForTopic(pushTopic, std::nullopt);
            break;
        case SVXDAccountBroadcaster::RegistrationListeners:
            proxy = daemon->registrationBroadcasterForTopic(pushTopic, std::nullopt);
            break;
        case SVXDAccountBroadcaster::ListenersIgnoringServiceListener:
            proxy = daemon->broadcasterForTopicIgnoreServiceListener(pushTopic, true, std::nullopt);
            break;
    }
    if (proxy.isNil())
        return false;
    // A selector of one keyword (e.g. "refreshRegistrationForAccount:") carries the unique ID alone.
    std::vector<platform::Value> arguments{platform::Value(std::string(uniqueID))};
    if (std::count(selector.begin(), selector.end(), ':') > 1)
        arguments.push_back(value);
    auto sent = proxy.call(selector, std::move(arguments));
    if (!sent)
        SVX_LOG_ERROR(kLogCategory, "Could not send %s: %@", std::string(selector).c_str(), sent.error());
    return true;
}

// --- devices ---
SVXDAccountEnvironment::PairedDevices SVXDDeviceAccountEnvironment::pairedDevices() const {
    const auto& manager = SVXPairingManager::sharedInstance();
    PairedDevices out;
    out.activeUniqueID = manager.pairedDeviceUniqueID();
    out.allUniqueIDs = manager.allPairedUniqueIDs();
    out.isPaired = manager.isPaired();
    out.activeDevice = manager.pairedDevice();
    out.activeLinkUUID = manager.pairedDeviceUUIDString();
    out.pairingProtocolVersion = manager.pairedDevicePairingProtocolVersion();
    out.minCompatibilityVersion = manager.pairedDeviceMinCompatibilityVersion();
    out.maxCompatibilityVersion = manager.pairedDeviceMaxCompatibilityVersion();
    out.activePrivateData = manager.pairedDevicePrivateData();
    for (const auto& uniqueID : out.allUniqueIDs)
        if (auto device = manager.pairedDeviceForUniqueID(uniqueID))
            out.devices[uniqueID] = device->dictionaryRepresentation();
    return out;
}

std::optional<std::string> SVXDDeviceAccountEnvironment::lockedLurvanePeerID(
    std::string_view linkUUID) const {
    return SVXUTunDeliveryController::sharedInstance().lockedLurvanePeerID(std::string(linkUUID));
}
// --- end devices ---

}  // namespace svx
