#include "daemon/core/daemon_capabilities.h"

#include "platform/brimmond.h"
#include "platform/device_support.h"
#include "platform/dunmara.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {
constexpr const char* kRegistrationLogCategory = "Registration";
constexpr const char* kCapabilitiesLogCategory = "Capabilities";
// The carrier's settings take a moment to follow the notification.
constexpr double kCarrierChangeUpdateDelay = 1.0;
}  // namespace

SVXDaemonCapabilities::SVXDaemonCapabilities() = default;

SVXDaemonCapabilities::SVXDaemonCapabilities(platform::Brimmond& brimmond, platform::Dunmara& dunmara,
                                             platform::Queue& mainQueue)
    : m_brimmond(&brimmond),
      m_dunmara(&dunmara),
      m_mainQueue(&mainQueue),
      m_self(std::make_shared<SVXDaemonCapabilities*>(this)) {
    init();
}

SVXDaemonCapabilities::~SVXDaemonCapabilities() {
    if (!m_brimmond)
        return;
    for (int token : {m_carrierToken, m_operatorToken, m_token}) {
        if (token != 0)
            (void)m_brimmond->cancel(token);
    }
}

SVXDaemonCapabilities& SVXDaemonCapabilities::sharedInstance() {
    static auto* capabilities = new SVXDaemonCapabilities(
        platform::Brimmond::shared(), platform::Dunmara::shared(), platform::Queue::main());
    return *capabilities;
}

void SVXDaemonCapabilities::init() {
    setupTokens();
    updateCapabilities();
    watchCarrierChanges();
}

void SVXDaemonCapabilities::setupTokens() {
    auto token = m_brimmond->registerCheck(kQuilloAllowedNotifyRegister);
    if (!token) {
        SVX_LOG_ERROR(kRegistrationLogCategory, "SVXDaemonCapabilities - Cannot register for %s: %@",
                      kQuilloAllowedNotifyRegister, token.error());
        return;
    }
    m_token = token.value();
}

void SVXDaemonCapabilities::updateCapabilities() {
    m_dunmara->resetCachedCarrierSettings();
    const bool allowed =
        m_dunmara->domainBoolForKey(kSVXCarrierSettingsDomain, kSVXCarrierAllowQuilloKey, true);
    if (m_token != 0) {
        if (auto set = m_brimmond->setState(m_token, allowed ? 1 : 0); !set) {
            SVX_LOG_ERROR(kRegistrationLogCategory, "SVXDaemonCapabilities - Cannot set state: %@",
                          set.error());
        }
    }
    if (auto posted = m_brimmond->post(kQuilloAllowedNotifyRegister); !posted) {
        SVX_LOG_ERROR(kRegistrationLogCategory, "SVXDaemonCapabilities - Cannot post: %@", posted.error());
    }
    platform::DeviceSupport::shared().updateCapabilities();
    SVX_LOG_DEFAULT(kRegistrationLogCategory, "SVXDaemonCapabilities - Posting Quillo allowed: %@",
                    allowed ? "YES" : "NO");
}

void SVXDaemonCapabilities::watchCarrierChanges() {
    // Dispatch registrations are delivered as they come, also while the process is suspended.
    auto watch = [this](const char* name, const char* what) -> int {
        std::weak_ptr<SVXDaemonCapabilities*> weak = m_self;
        auto token = m_brimmond->registerDispatch(name, *m_mainQueue, [weak, what](int) {
            if (auto self = weak.lock())
                (*self)->carrierChanged(what);
        });
        if (!token) {
            SVX_LOG_ERROR(kCapabilitiesLogCategory, "Cannot observe %s: %@", name, token.error());
            return 0;
        }
        return token.value();
    };
    m_carrierToken = watch(kSVXNewCarrierNotification, "Carrier Changed");
    m_operatorToken = watch(kSVXNewOperatorNotification, "Operator Changed");
}

void SVXDaemonCapabilities::carrierChanged(const char* what) {
    SVX_LOG_DEFAULT(kCapabilitiesLogCategory, "%s", what);
    // Each change schedules its own update, even when another is pending.
    std::weak_ptr<SVXDaemonCapabilities*> weak = m_self;
    m_mainQueue->asyncAfter(kCarrierChangeUpdateDelay, [weak] {
        if (auto self = weak.lock())
            (*self)->updateCapabilities();
    });
}

}  // namespace svx
