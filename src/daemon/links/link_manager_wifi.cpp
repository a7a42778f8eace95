// The link manager's Wi-Fi bring-up for the default paired device: the handshake that brings
// Wi-Fi up or down and advertises this side's address, the power assertion held while Wi-Fi
// associates, the auto-join watch, the network-interface listener and the radio manager's link
// recommendation. Delayed steps are never cancelled: each captures a counter and does nothing when
// a newer one exists.
#include <utility>

#include "daemon/core/qld_logging.h"
#include "daemon/links/interface_address.h"
#include "daemon/links/link_manager.h"
#include "daemon/links/udp_link.h"
#include "platform/clock.h"
#include "platform/device_properties.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

using platform::kSVXDefaultPairedDeviceID;

namespace {
constexpr const char* kLogCategory = "LinkManager";
constexpr const char* kAutoJoinCategory = "AutoJoin";
constexpr const char* kCellularPrefix = "State:/Network/Interface/pdp_ip";
constexpr const char* kTunnelPrefix = "State:/Network/Interface/utun";

const char* yesNo(bool value) {
    return value ? "YES" : "NO";
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool endsWith(const std::string& text, const char* suffix) {
    const std::string tail(suffix);
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}
}  // namespace

SVXQldLogging& SVXLinkManager::qldLogging() const {
    return m_collaborators.qldLogging ? *m_collaborators.qldLogging : SVXQldLogging::sharedInstance();
}

void SVXLinkManager::afterDelay(double delay, std::function<void(SVXLinkManager&)> work) {
    platform::Queue::main().asyncAfter(delay, [weak = weak_from_this(), work = std::move(work)]() mutable {
        if (auto self = weak.lock())
            self->onTransportThread(std::move(work));
    });
}

const char* SVXLinkManager::autoJoinStatusName(std::int32_t status) {
    static const char* const names[] = {
        "[Invalid]",           "[Associating]",         "[Success]", "[Not Enabled]",     "[Not Permitted]",
        "[Network Not Found]", "[Association Failure]", "[Aborted]", "[Waiting For User]"};
    return status >= 0 && status <= 8 ? names[status] : names[0];
}

// ----- handshake -------------------------------------------------------------------------------

void SVXLinkManager::advertiseToDefaultDevice() {
    if (auto udp = newUDPLinkForDeviceUniqueID(std::nullopt, kSVXDefaultPairedDeviceID, 0, 0))
        sendUDPLinkInterfaceAddresses(udp, kSVXDefaultPairedDeviceID, false, false);
}

bool SVXLinkManager::startUDPLinkHandshakeForDefaultDevice(bool wantsWiFi, bool immediately) {
    SVX_LOG_DEFAULT(kLogCategory,
                    "_startUDPLinkHandshakeForDefaultDevice wantsWiFi %@ immediately %@ mayBringUpWiFi %@",
                    yesNo(wantsWiFi), yesNo(immediately), yesNo(m_mayBringUpWiFi));
    if (wantsWiFi) {
        if (m_isCentral && !m_mayBringUpWiFi) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "_startUDPLinkHandshakeForDefaultDevice Central: wantsWiFi is YES but "
                            "mayBringUpWiFi is NO - skip!");
            return false;
        }
        if (!m_isCentral && !m_localWiFiAddressUsedForDefaultDevice) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "_startUDPLinkHandshakeForDefaultDevice !Central: wantsWiFi is YES but "
                            "localWiFi has no IP - skip!");
            return false;
        }
        if (!m_collaborators.wifiManager->isWiFiEnabled()) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "wantsWiFi = YES but isWiFiEnabled = NO - not enabling WoW/AutoAssociation");
            if (m_doesDefaultDevicePreferInfraWiFi) {
                SVX_LOG_DEFAULT(kLogCategory, "preferInfraWiFi was requested - reject it");
                suspendBTLink(false, kSVXDefaultPairedDeviceID);
                if (m_isCentral) {
                    m_rejectedPreferInfraWiFi = platform::Clock::monotonicNow();
                    advertiseToDefaultDevice();
                }
            }
            return false;
        }
    }
    bool send = false;
    if (m_isCentral) {
        if (wantsWiFi)
            send = true;
        else
            immediately = true;
    } else if (!wantsWiFi || immediately) {
        immediately = true;
        send = true;
    }
    if (wantsWiFi && m_isWiFiBroughtUp)
        immediately = true;
    const std::uint32_t counter = ++m_handshakeCounter;
    if (immediately) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "_startUDPLinkHandshakeForDefaultDevice bring %@ WiFi, %@send handshake now",
                        wantsWiFi ? "up" : "down", send ? "" : "don't ");
        runHandshakeStep(counter, wantsWiFi, send);
        return true;
    }
    SVX_LOG_DEFAULT(kLogCategory,
                    "_startUDPLinkHandshakeForDefaultDevice bring %@ WiFi, %@send handshake in %.1f seconds",
                    wantsWiFi ? "up" : "down", send ? "" : "don't ", kSVXLinkManagerHandshakeDelay);
    createWiFiAssociationPowerAssertion(kSVXLinkManagerHandshakeDelay);
    afterDelay(kSVXLinkManagerHandshakeDelay, [counter, wantsWiFi, send](SVXLinkManager& self) {
        self.clearWiFiAssociationPowerAssertion();
        self.runHandshakeStep(counter, wantsWiFi, send);
    });
    return true;
}

void SVXLinkManager::runHandshakeStep(std::uint32_t counter, bool wantsWiFi, bool send) {
    if (counter < m_handshakeCounter) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "_startUDPLinkHandshakeForDefaultDevice ignoring stale scheduled handshake %@ %@ %.1f "
            "seconds ago",
            yesNo(wantsWiFi), yesNo(send), kSVXLinkManagerHandshakeDelay);
        return;
    }
    if (wantsWiFi) {
        m_shouldKeepWiFiUp = m_isCentral && m_localWiFiAddressUsedForDefaultDevice.has_value();
        const std::uint32_t bringUp = ++m_wiFiBringUpCounter;
        if (m_isCentral) {
            if (m_doesDefaultDevicePreferInfraWiFi)
                SVX_LOG_DEFAULT(
                    kLogCategory,
                    "Trying to bring up WiFi per preferInfraWiFi request: currentWiFiAutoJoinStatus = %s",
                    autoJoinStatusName(m_currentWiFiAutoJoinStatus));
            if (!m_isWiFiAssociated)
                createWiFiAssociationPowerAssertion(kSVXLinkManagerAssociationAssertionTimeout);
        }
        if (m_isCentral && m_doesDefaultDevicePreferInfraWiFi && !m_isWiFiAssociated && m_hasWiFiDevice) {
            m_wiFiAssociationFailureHandler = [weak = weak_from_this()] {
                if (auto self = weak.lock())
                    self->rejectPreferInfraWiFi();
            };
            SVX_LOG_DEFAULT(kLogCategory, "Setting AutoJoin tracking timer for %.1fs",
                            kSVXLinkManagerAssociationTrackingDelay);
            const std::uint32_t association = ++m_wiFiAssociationCounter;
            afterDelay(kSVXLinkManagerAssociationTrackingDelay,
                       [association](SVXLinkManager& self) { self.checkWiFiAssociation(association); });
        } else {
            afterDelay(kSVXLinkManagerWiFiBringUpCheckDelay,
                       [bringUp](SVXLinkManager& self) { self.checkWiFiBringUp(bringUp); });
        }
        bringUpWiFi(true);
    } else {
        bringUpWiFi(false);
    }
    if (send)
        advertiseToDefaultDevice();
}

void SVXLinkManager::checkWiFiBringUp(std::uint32_t counter) {
    if (counter < m_wiFiBringUpCounter) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "WiFi was brought up %.1f seconds ago but it was brought up again later - ignoring this one",
            kSVXLinkManagerWiFiBringUpCheckDelay);
        return;
    }
    clearWiFiAssociationPowerAssertion();
    if (m_shouldKeepWiFiUp)
        return;
    SVX_LOG_DEFAULT(kLogCategory,
                    "WiFi was brought up %.1f seconds ago but still didn't get an IP - Bring it back down",
                    kSVXLinkManagerWiFiBringUpCheckDelay);
    bringUpWiFi(false);
}

void SVXLinkManager::checkWiFiAssociation(std::uint32_t counter) {
    if (counter < m_wiFiAssociationCounter) {
        SVX_LOG_DEFAULT(
            kLogCategory,
            "WiFI association started %.1f seconds ago but it was canceled already - ignoring this one",
            kSVXLinkManagerAssociationTrackingDelay);
        return;
    }
    SVX_LOG_DEFAULT(kLogCategory, "WiFi started associating %.1f seconds ago",
                    kSVXLinkManagerAssociationTrackingDelay);
    if (m_isWiFiAssociated && m_lastSentDefaultDeviceConnectivity) {
        SVX_LOG_DEFAULT(kLogCategory, "WiFi associated already and has connected");
    } else if (m_doesDefaultDevicePreferInfraWiFi && m_wiFiAssociationFailureHandler) {
        clearWiFiAssociationPowerAssertion();
        auto handler = m_wiFiAssociationFailureHandler;
        handler();
    }
    m_wiFiAssociationFailureHandler = nullptr;
}

void SVXLinkManager::rejectPreferInfraWiFi() {
    SVX_LOG_DEFAULT(kLogCategory, "WiFi failed to associate and connect - reject preferInfraWiFi request");
    suspendBTLink(false, kSVXDefaultPairedDeviceID);
    m_rejectedPreferInfraWiFi = platform::Clock::monotonicNow();
    advertiseToDefaultDevice();
}

// ----- Wi-Fi up and down -----------------------------------------------------------------------

void SVXLinkManager::bringUpWiFi(bool up) {
    auto wifi = m_collaborators.wifiManager;
    const void* client = this;
    if (up && m_shouldBringWiFiDown) {
        SVX_LOG_DEFAULT(kLogCategory, "resetting _shouldBringWiFiDown to NO");
        m_shouldBringWiFiDown = false;
    }
    if (up && !m_isWiFiBroughtUp) {
        SVX_LOG_DEFAULT(kLogCategory, "enable AutoAssociation and WoW now");
        m_shouldBringWiFiDown = false;
        m_isWiFiBroughtUp = true;
        if (m_isCentral && m_hasWiFiDevice && !m_isWiFiAssociated)
            m_wiFiAssociationStartTime = platform::Clock::monotonicNow();
        platform::Queue::main().async([wifi, client] {
            wifi->addWoWClient(client);
            wifi->addWiFiAutoAssociationClientToken(kSVXLinkManagerWiFiClient);
        });
    } else if (!up && m_isWiFiBroughtUp) {
        if (m_isDefaultDeviceOnPhoneCall) {
            SVX_LOG_DEFAULT(kLogCategory,
                            "Deferring disabling AutoAssociation and WoW because we are on a phone call");
            m_shouldBringWiFiDown = true;
            return;
        }
        SVX_LOG_DEFAULT(kLogCategory, "Disable AutoAssociation and WoW now");
        m_shouldBringWiFiDown = false;
        m_isWiFiBroughtUp = false;
        if (m_isCentral)
            m_wiFiAssociationStartTime = 0;
        platform::Queue::main().async([wifi, client] {
            wifi->removeWoWClient(client);
            wifi->removeWiFiAutoAssociationClientToken(kSVXLinkManagerWiFiClient);
        });
    }
}

void SVXLinkManager::createWiFiAssociationPowerAssertion(double timeout) {
    if (!m_isCentral)
        return;
    // The new assertion is taken before the old one is let go, so the hold has no gap.
    auto assertion = platform::PowerAssertion::create(kSVXLinkManagerWiFiPowerAssertionName, timeout);
    SVX_LOG_DEFAULT(kLogCategory, "Created new power assertion %p for WiFi association with timeout %d.",
                    static_cast<const void*>(assertion.get()), static_cast<int>(timeout));
    m_wiFiPowerAssertion = std::move(assertion);
}

void SVXLinkManager::clearWiFiAssociationPowerAssertion() {
    if (!m_isCentral || !m_wiFiPowerAssertion)
        return;
    SVX_LOG_DEFAULT(kLogCategory, "Clearing power assertion %p for WiFi association",
                    static_cast<const void*>(m_wiFiPowerAssertion.get()));
    m_wiFiPowerAssertion.reset();
}

// ----- auto-join watch -------------------------------------------------------------------------

void SVXLinkManager::createWiFiManagerClient() {
    if (!m_isCentral)
        return;
    auto& wifi = *m_collaborators.wifiManager;
    if (!wifi.hasDevice()) {
        SVX_LOG_DEFAULT(kAutoJoinCategory, "No WifiDevice available!");
        return;
    }
    m_hasWiFiDevice = wifi.registerAutoJoinNotificationCallback(
        platform::Queue::main(),
        [weak = weak_from_this()](platform::WiFiAutoJoinStatus status, std::optional<std::string> ssid) {
            auto self = weak.lock();
            if (!self)
                return;
            auto number = static_cast<std::int32_t>(status);
            if (number < 0 || number > 8)
                number = 0;
            SVX_LOG_DEFAULT(kAutoJoinCategory, "_WiFiDeviceAutoJoinCallback: status = %s, SSID = [%@]",
                            autoJoinStatusName(number), ssid);
            self->onTransportThread([number, ssid](SVXLinkManager& manager) {
                manager.handleWiFiAutoJoinStatusChange(number, ssid);
            });
        });
    if (!m_hasWiFiDevice)
        SVX_LOG_DEFAULT(kAutoJoinCategory, "No WifiDevice available!");
}

void SVXLinkManager::handleWiFiAutoJoinStatusChange(std::int32_t status,
                                                    const std::optional<std::string>& ssid) {
    m_currentWiFiAutoJoinStatus = status;
    bool finished = false;
    if (status == static_cast<std::int32_t>(platform::WiFiAutoJoinStatus::Success)) {
        m_isWiFiAssociated = true;
        finished = true;
        if (m_isWiFiBroughtUp)
            clearWiFiAssociationPowerAssertion();
    } else {
        m_isWiFiAssociated = false;
        using S = platform::WiFiAutoJoinStatus;
        const bool open = status == static_cast<std::int32_t>(S::Associating) ||
                          status == static_cast<std::int32_t>(S::WaitingForUser) ||
                          status == static_cast<std::int32_t>(S::NotEnabled);
        if (!open) {
            if (m_isWiFiBroughtUp)
                clearWiFiAssociationPowerAssertion();
            if (auto handler = std::exchange(m_wiFiAssociationFailureHandler, nullptr))
                handler();
            finished = true;
        }
    }
    m_currentWiFiSSID = ssid;
    if (m_isCentral && m_isWiFiBroughtUp && finished && m_wiFiAssociationStartTime > 0) {
        const double elapsed = platform::Clock::monotonicNow() - m_wiFiAssociationStartTime;
        qldLogging().wifiSetupAttemptType(m_doesDefaultDevicePreferInfraWiFi ? 0 : 1,
                                          static_cast<std::uint64_t>(elapsed > 0 ? elapsed : 0),
                                          static_cast<std::uint64_t>(static_cast<std::int64_t>(status)),
                                          std::string(kSVXLinkManagerWiFiClient));
        m_wiFiAssociationStartTime = 0;
    }
}

// ----- network-interface listener --------------------------------------------------------------

void SVXLinkManager::startNetworkInterfaceListener(bool start) {
    if (start) {
        if (m_dynamicStore)
            return;
        auto store =
            platform::DynamicStore::create(kSVXLinkManagerNetworkInterfaceListenerName,
                                           [weak = weak_from_this()](const std::vector<std::string>& keys) {
                                               if (auto self = weak.lock())
                                                   self->onTransportThread([keys](SVXLinkManager& manager) {
                                                       manager.handleNetworkChanges(keys);
                                                   });
                                           });
        if (!store)
            return;
        if (!store->setNotificationKeys({}, {kSVXLinkManagerNetworkInterfacePattern}) ||
            !store->setDispatchQueue(platform::Queue::main()))
            return;
        m_dynamicStore = std::move(store);
        SVX_LOG_DEFAULT(kLogCategory, "network interface listener started");
    } else if (m_dynamicStore) {
        m_dynamicStore.reset();
        SVX_LOG_DEFAULT(kLogCategory, "network interface listener stopped");
    }
}

void SVXLinkManager::handleNetworkChanges(const std::vector<std::string>& changedKeys) {
    bool ipv4Changed = false;
    for (const auto& key : changedKeys) {
        if (startsWith(key, kCellularPrefix) || startsWith(key, kTunnelPrefix))
            continue;
        std::optional<platform::Value> addresses;
        if (m_dynamicStore)
            if (auto value = m_dynamicStore->copyValue(key))
                if (const auto* dict = value->asDict())
                    if (auto it = dict->find("Addresses"); it != dict->end())
                        addresses = it->second;
        SVX_LOG_DEFAULT(kLogCategory, "_handleNetworkChanges %@ = %@", key, addresses);
        if (endsWith(key, "/IPv4"))
            ipv4Changed = true;
    }
    if (!ipv4Changed)
        return;
    auto udp = newUDPLinkForDeviceUniqueID(std::nullopt, kSVXDefaultPairedDeviceID, 0, 0);
    const auto addresses = udp ? udp->copyCurrentNetworkInterfaces() : std::nullopt;
    std::optional<platform::SVXSockAddrWrapper> first;
    if (addresses && !addresses->empty())
        first = addresses->front().address();
    bool advertise = false;
    if (m_isDefaultDeviceUsingBTLink) {
        if (m_isCentral || !(m_doesDefaultDevicePreferInfraWiFi && !first))
            advertise = true;
        else
            suspendBTLink(false, kSVXDefaultPairedDeviceID);
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "_handleNetworkChanges _localWiFiAddressUsedForDefaultDevice = %@",
                        m_localWiFiAddressUsedForDefaultDevice
                            ? m_localWiFiAddressUsedForDefaultDevice->description()
                            : std::optional<std::string>());
        if (first) {
            if (m_isWiFiBroughtUp) {
                if (m_isCentral) {
                    m_shouldKeepWiFiUp = true;
                    advertise = !m_localWiFiAddressUsedForDefaultDevice ||
                                *m_localWiFiAddressUsedForDefaultDevice == *first;
                } else {
                    advertise = m_localWiFiAddressUsedForDefaultDevice &&
                                *m_localWiFiAddressUsedForDefaultDevice == *first;
                }
            } else {
                connectivityChangedForDefaultDevice(false);
            }
        } else if (m_doesDefaultDevicePreferInfraWiFi) {
            suspendBTLink(false, kSVXDefaultPairedDeviceID);
            if (m_isCentral) {
                m_rejectedPreferInfraWiFi = platform::Clock::monotonicNow();
                advertise = true;
            }
        } else {
            connectivityChangedForDefaultDevice(false);
        }
    }
    if (udp)
        udp->reconnectWithLocalAddress(first);
    if (advertise && udp)
        sendUDPLinkInterfaceAddresses(udp, kSVXDefaultPairedDeviceID, false, false);
}

// ----- radio-manager recommendation ------------------------------------------------------------

std::uint32_t SVXLinkManager::getSVXLinkTypeFromGxrLinkType(std::uint64_t gxrLinkType) {
    switch (gxrLinkType) {
        case 3:
            return kSVXLinkTypeTarrow;
        case 1:
            return kSVXLinkTypeInfraWifi;
        default:
            return kSVXLinkTypeUnknown;
    }
}

std::uint64_t SVXLinkManager::getGxrLinkTypeFromSVXLinkType(std::uint32_t linkType) {
    switch (linkType) {
        case kSVXLinkTypeTarrow:
            return 3;
        case kSVXLinkTypeInfraWifi:
            return 1;
        default:
            return 2;
    }
}

const char* SVXLinkManager::getSVXLinkTypeString(std::uint32_t linkType) {
    switch (linkType) {
        case kSVXLinkTypeNone:
            return "None";
        case kSVXLinkTypeTarrow:
            return "Tarrow";
        case kSVXLinkTypeInfraWifi:
            return "InfraWifi";
        case kSVXLinkTypeUnknown:
            return "Unknown";
        default:
            return "UnexpectedType";
    }
}

void SVXLinkManager::subscribeToGxrForLinkRecommendation() {
    m_collaborators.gxrExchange->subscribeForRecommendation(
        platform::Queue::global(platform::QoS::Background),
        [weak = weak_from_this()](std::uint64_t gxrLinkType) {
            if (auto self = weak.lock())
                self->onTransportThread([gxrLinkType](SVXLinkManager& manager) {
                    manager.handleGxrLinkRecommendation(
                        static_cast<SVXLinkType>(getSVXLinkTypeFromGxrLinkType(gxrLinkType)));
                });
        });
}

void SVXLinkManager::unsubscribeFromGxrForLinkRecommendation() {
    m_collaborators.gxrExchange->unsubscribeForRecommendation();
}

void SVXLinkManager::handleGxrLinkRecommendation(SVXLinkType recommended) {
    std::uint32_t infraWiFiState = 0;
    if (m_localWiFiAddressUsedForDefaultDevice)
        infraWiFiState =
            m_currentDefaultDeviceLinkType == kSVXLinkTypeInfraWifi && m_lastSentDefaultDeviceConnectivity
                ? 1
                : 2;
    std::uint32_t tarrowState = 0;
    if (m_btLinkManager && m_btLinkManager->isPoweredOn())
        tarrowState =
            m_currentDefaultDeviceLinkType == kSVXLinkTypeTarrow && m_lastSentDefaultDeviceConnectivity ? 1
                                                                                                        : 2;
    qldLogging().GxrLinkRecommendation(recommended, m_currentDefaultDeviceLinkType, tarrowState,
                                       infraWiFiState);
}

}  // namespace svx
