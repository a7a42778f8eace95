// SVXOrvaleRegistrationKeyManager: when a new registration identity is made, announced and
// promoted, and how the old one is let go.
#include <string>

#include "daemon/registration/control/orvale_registration_key_manager.h"
#include "daemon/registration/control/registration_debug_switches.h"
#include "platform/clock.h"
#include "platform/log.h"

namespace svx {

namespace {

using platform::Value;

constexpr const char* kLogCategory = "Registration";
constexpr const char* kRegenerateTimerName = "com.orvale.sorvexd.regenerateIdentity";
constexpr const char* kCleanupTimerName = "com.orvale.sorvexd.oldIdentityCleanup";

}  // namespace

bool SVXOrvaleRegistrationKeyManager::isForcedKeyRegenerationBuild() {
    if (appBool(kSVXForceRegeneratedKeysKey) || !m_device.isInternalInstall())
        return false;
    const std::string build = m_device.productBuildVersion();
    for (const std::string& prefix : m_collaborators.forcedRegenerationBuildPrefixes)
        if (!prefix.empty() && build.starts_with(prefix))
            return true;
    return false;
}

void SVXOrvaleRegistrationKeyManager::makeRotationDecision() {
    std::lock_guard lock(m_lock);
    if (!m_config.identity) {
        if (!m_config.unregisteredIdentity) {
            generateUnregisteredIdentity();
            notifyUnregisteredIdentityRegenerated();
        }
        return;
    }

    if (appBool(kSVXRegeneratedIdentityKey)) {
        if (isForcedKeyRegenerationBuild()) {
            const std::string build = m_device.productBuildVersion();
            if (!m_config.unregisteredIdentity) {
                SVX_LOG_DEFAULT(kLogCategory, "We're on %@, we need to force regenerate keys", build);
                generateUnregisteredIdentity();
                notifyUnregisteredIdentityRegenerated();
            } else {
                SVX_LOG_DEFAULT(kLogCategory,
                                "We're on %@, but we've already requested a regenerate, ignoring...", build);
            }
        } else {
            SVX_LOG_DEFAULT(kLogCategory, "Not regenerating identity, we've already done it");
        }
        return;
    }

    const double now = platform::Clock::now().secondsSinceReferenceDate;
    const Value stored =
        preferences().copyValue(kSVXRegenerationDateKey, m_collaborators.appPreferencesDomain);
    double date = 0;
    if (auto storedDate = stored.asReal()) {
        date = *storedDate;
    } else {
        const bool faked =
            SVXRegistrationDebugSwitchIsOn(kSVXFakeIdentityRegenerationSwitch, m_device, preferences());
        date = faked ? now + static_cast<double>(m_collaborators.random(kSVXFakedIdentityRegenerationSpread))
                     : now + static_cast<double>(kSVXIdentityRegenerationMinimumDelay +
                                                 m_collaborators.random(kSVXIdentityRegenerationSpread));
        setAppValue(kSVXRegenerationDateKey, Value(date));
    }
    SVX_LOG_DEFAULT(kLogCategory, "Regenerating on date %@", platform::Date{date});

    const bool hadUnregistered = m_config.unregisteredIdentity != nullptr;
    if (!hadUnregistered)
        generateUnregisteredIdentity();

    if (date > now) {
        SVX_LOG_DEFAULT(kLogCategory, "Regeneration date %f is later than now %f, scheduling timer", date,
                        now);
        const double interval = date - now;
        onMain([interval](SVXOrvaleRegistrationKeyManager& self) {
            if (self.m_regenerateIdentityTimer) {
                SVX_LOG_DEFAULT(kLogCategory, "Already scheduled regenerate identity timer, waiting...");
                return;
            }
            SVX_LOG_DEFAULT(kLogCategory, "Scheduling regenerate identity timer");
            std::weak_ptr<SVXOrvaleRegistrationKeyManager> weak = self.weak_from_this();
            self.m_regenerateIdentityTimer =
                platform::Timer::create(platform::Queue::main(), interval, false,
                                        [weak] {
                                            if (auto manager = weak.lock())
                                                manager->regenerateIdentityTimerHit();
                                        },
                                        {.name = kRegenerateTimerName});
        });
    } else if (hadUnregistered) {
        SVX_LOG_DEFAULT(kLogCategory, "Already regenerated now, ignoring...");
    } else {
        SVX_LOG_DEFAULT(kLogCategory, "We need to regenerate now");
        notifyUnregisteredIdentityRegenerated();
    }
}

void SVXOrvaleRegistrationKeyManager::notifyUnregisteredIdentityRegenerated() {
    {
        std::lock_guard lock(m_lock);
        if (!m_config.unregisteredIdentity)
            return;
        m_needsReRegister = true;
    }
    SVX_LOG_DEFAULT(kLogCategory, "Notifying regenerated identity in %f seconds",
                    kSVXRegeneratedIdentityAnnouncementDelay);
    onMain(
        [](SVXOrvaleRegistrationKeyManager& self) {
            bool stillThere = false;
            {
                std::lock_guard lock(self.m_lock);
                stillThere = self.m_config.unregisteredIdentity != nullptr;
            }
            if (!stillThere) {
                SVX_LOG_DEFAULT(kLogCategory, "Not notifying regenerated identity, we've already done it");
                return;
            }
            SVX_LOG_DEFAULT(kLogCategory, "Notifying regenerated identity");
            self.m_center.post(SVXOrvaleRegistrationKeyManagerPrivateIdentityRegeneratedNotification);
        },
        kSVXRegeneratedIdentityAnnouncementDelay);
}

void SVXOrvaleRegistrationKeyManager::regenerateIdentityTimerHit() {
    SVX_LOG_DEFAULT(kLogCategory, "Regenerating identity timer hit");
    // The timer's action runs on the main queue, where the timer lives.
    if (m_regenerateIdentityTimer)
        m_regenerateIdentityTimer->invalidate();
    m_regenerateIdentityTimer.reset();
    bool hasUnregistered = false;
    {
        std::lock_guard lock(m_lock);
        hasUnregistered = m_config.unregisteredIdentity != nullptr;
    }
    const bool regenerated = appBool(kSVXRegeneratedIdentityKey);
    if (regenerated)
        SVX_LOG_DEFAULT(kLogCategory, "Not regenerating identity, we've already done this");
    else if (hasUnregistered)
        notifyUnregisteredIdentityRegenerated();
    else
        SVX_LOG_DEFAULT(kLogCategory, "Not regenerating identity, we don't have an identity to regenerate");
}

void SVXOrvaleRegistrationKeyManager::didRegisterIdentity() {
    {
        std::lock_guard lock(m_lock);
        if (!m_identityLoaded) {
            // Unread identities (their items out of reach) gave this registration no public data:
            // there is nothing to promote or record.
            SVX_LOG_DEFAULT(kLogCategory, "Did register, but the message protection identities are not read");
            return;
        }
        if (m_config.unregisteredIdentity) {
            SVX_LOG_DEFAULT(kLogCategory, "Did register identity");
            onMain([](SVXOrvaleRegistrationKeyManager& self) {
                if (self.m_regenerateIdentityTimer)
                    self.m_regenerateIdentityTimer->invalidate();
                self.m_regenerateIdentityTimer.reset();
            });
            m_config.oldIdentity =
                std::exchange(m_config.identity, std::exchange(m_config.unregisteredIdentity, nullptr));
            SVX_LOG_DEFAULT(kLogCategory, "  => Old identity: %@", m_config.oldIdentity);
            SVX_LOG_DEFAULT(kLogCategory, "  => New identity: %@", m_config.identity);
            save();
            setAppValue(kSVXRegeneratedIdentityKey, Value(true));
            if (isForcedKeyRegenerationBuild())
                setAppValue(kSVXForceRegeneratedKeysKey, Value(true));
            if (m_config.oldIdentity) {
                onMain([](SVXOrvaleRegistrationKeyManager& self) {
                    if (self.m_cleanupOldIdentityTimer)
                        return;
                    SVX_LOG_DEFAULT(kLogCategory,
                                    "Keeping old message protection identity around, scheduling purge");
                    std::weak_ptr<SVXOrvaleRegistrationKeyManager> weak = self.weak_from_this();
                    self.m_cleanupOldIdentityTimer =
                        platform::Timer::create(platform::Queue::main(), kSVXOldIdentityLifetime, false,
                                                [weak] {
                                                    if (auto manager = weak.lock())
                                                        manager->purgeOldIdentity();
                                                },
                                                {.name = kCleanupTimerName});
                });
            }
        }
        const auto data = publicObrelleDataToRegister();
        SVX_LOG_DEFAULT(kLogCategory, "Saving %@: %@", kSVXMessageProtectionPublicDataRegisteredItem,
                        data ? Value(*data) : Value());
        const std::int32_t status = data ? writeItem(kSVXMessageProtectionPublicDataRegisteredItem, *data)
                                         : platform::kCredentialStatusFailed;
        if (status != platform::kCredentialStatusSuccess)
            SVX_LOG_ERROR(kLogCategory, " => Failed setting %@ (error: %d)",
                          kSVXMessageProtectionPublicDataRegisteredItem, status);
    }
    std::lock_guard lock(m_lock);
    if (m_needsReRegister) {
        SVX_LOG_DEFAULT(kLogCategory,
                        "   => Clearing flag about needing a re-register, looks to be successful");
        m_needsReRegister = false;
    }
}

void SVXOrvaleRegistrationKeyManager::purgeOldIdentity() {
    SVX_LOG_DEFAULT(kLogCategory, "Cleaning up old message protection identity");
    {
        std::lock_guard lock(m_lock);
        m_config.oldIdentity.reset();
    }
    onMain([](SVXOrvaleRegistrationKeyManager& self) {
        if (self.m_cleanupOldIdentityTimer)
            self.m_cleanupOldIdentityTimer->invalidate();
        self.m_cleanupOldIdentityTimer.reset();
    });
}

bool SVXOrvaleRegistrationKeyManager::needsPublicDataUpdated() {
    const auto data = publicObrelleDataToRegister();
    if (requiresVelkorMigration())
        return false;
    if (!data || data->empty())
        return false;
    if (needsReRegister()) {
        SVX_LOG_DEFAULT(kLogCategory, " Needs to re-register, detected identity shift");
        return true;
    }
    platform::CredentialRead stored = readItem(kSVXMessageProtectionPublicDataRegisteredItem);
    if (!stored.data && stored.status != platform::kCredentialStatusItemNotFound)
        SVX_LOG_DEFAULT(kLogCategory, " ** Unable to get %@ (error: %d)",
                        kSVXMessageProtectionPublicDataRegisteredItem, stored.status);
    if (stored.data && !stored.data->empty()) {
        if (*stored.data != *data) {
            SVX_LOG_DEFAULT(kLogCategory, " Public data doesn't match, needs register");
            return true;
        }
        return false;
    }
    SVX_LOG_DEFAULT(kLogCategory, " No registered public data, needs register");
    return true;
}

bool SVXOrvaleRegistrationKeyManager::needsReRegister() {
    std::lock_guard lock(m_lock);
    return m_needsReRegister;
}

void SVXOrvaleRegistrationKeyManager::regenerateRegistrationIdentity() {
    SVX_LOG_DEFAULT(kLogCategory, "Purging registration identity");
    setAppValue(platform::kRegenerateRegistrationIdentityKey, Value(true));
}

}  // namespace svx
