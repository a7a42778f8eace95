#include "daemon/accounts/restrictions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_test_support.h"
#include "platform/device_support.h"
#include "platform/manual_dispatcher.h"
#include "platform/notification_center.h"
#include "platform/system_monitor.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kVideo = "com.orvale.qev";
constexpr const char* kCalling = "com.orvale.private.xqc";
constexpr const char* kMessaging = "com.orvale.tesmor";
constexpr const char* kOther = "com.orvale.other";

// The device's answers, in the order of the watcher's services: video calling, calling, messaging.
class FakeDeviceSupport : public platform::DeviceSupport {
  public:
    bool supported[3] = {true, true, true};
    bool blocked[3] = {false, false, false};
    bool vistroSupported() override { return supported[0]; }
    bool callingSupported() override { return supported[1]; }
    bool quilloSupported() override { return supported[2]; }
    bool vistroBlocked() override { return blocked[0]; }
    bool callingBlocked() override { return blocked[1]; }
    bool quilloBlocked() override { return blocked[2]; }
    void reset() {
        for (int i = 0; i < 3; ++i)
            supported[i] = true, blocked[i] = false;
    }
};

class RestrictionsTest : public ::testing::Test {
  protected:
    // Under its first lock, so that no repair pass of the registry changes what a test looks at.
    RestrictionsTest() {
        monitor.setUnderFirstDataProtectionLockForTesting(true);
        changeObserver = center.addObserver(kSVXRestrictionsChangedNotification, nullptr, nullptr,
                                            [this](const auto&) { ++changesPosted; });
    }
    ~RestrictionsTest() override { center.removeObserver(changeObserver); }

    std::shared_ptr<SVXDService> video = accounttest::makeService(kVideo);
    std::shared_ptr<SVXDService> calling = accounttest::makeService(kCalling);
    std::shared_ptr<SVXDService> messaging = accounttest::makeService(kMessaging);
    std::shared_ptr<SVXDService> other = accounttest::makeService(kOther);

    // One enabled Orvale-ID account per service, stored as the registry finds them at start-up:
    // "V" (video calling), "C" (calling), "M" (messaging), "O" (a service not judged).
    void storeEnabledAccounts() {
        const std::pair<std::shared_ptr<SVXDService>, const char*> accounts[] = {
            {video, "V"}, {calling, "C"}, {messaging, "M"}, {other, "O"}};
        for (const auto& [service, id] : accounts)
            accounttest::storeAccounts(
                preferences, *service,
                {{id, Value(accounttest::accountRecord("user@example.com", SVXAccountTypeOrvaleID))}},
                {Value(id)});
    }

    std::unique_ptr<SVXDAccountController> makeRegistry() {
        auto c = accounttest::collaborators(&preferences, [this] {
            return SVXDService::ServiceList{video, calling, messaging, other};
        });
        c.systemMonitor = &monitor;
        return std::make_unique<SVXDAccountController>(std::move(c));
    }

    std::unique_ptr<SVXRestrictions> makeWatcher() {
        return std::make_unique<SVXRestrictions>(SVXRestrictions::Collaborators{
            .deviceSupport = &device,
            .notificationCenter = &center,
            .accountController = [this] { return registry.get(); },
        });
    }

    // Posts one of the notices the watcher re-evaluates on, and lets it run.
    void notify(const char* name = platform::VistroDeviceRestictionsChangedNotification,
                const void* object = nullptr) {
        center.post(name, object);
        dispatcher.runUntilIdle();
    }

    std::vector<std::string> enabled() {
        std::vector<std::string> out;
        for (const char* id : {"V", "C", "M", "O"})
            if (registry->isEnabledAccount(id))
                out.emplace_back(id);
        return out;
    }

    platform::ManualDispatcher dispatcher;
    accounttest::CountingPreferences preferences;
    platform::NotificationCenter center;
    platform::SystemMonitor monitor;
    FakeDeviceSupport device;
    std::unique_ptr<SVXDAccountController> registry;
    platform::ObserverToken changeObserver;
    int changesPosted = 0;
};

TEST_F(RestrictionsTest, AServiceIsOffWhenUnsupportedOrSupportedAndBlocked) {
    struct Case {
        bool supported, blocked, off;
    };
    const Case cases[] = {
        {true, false, false}, {true, true, true}, {false, false, true}, {false, true, true}};
    const char* names[] = {kVideo, kCalling, kMessaging};
    const std::shared_ptr<SVXDService> services[] = {video, calling, messaging};
    for (int judged = 0; judged < 3; ++judged) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(names[judged]) + (c.supported ? " supported" : " unsupported") +
                         (c.blocked ? ", blocked" : ", not blocked"));
            device.reset();
            device.supported[judged] = c.supported;
            device.blocked[judged] = c.blocked;
            auto watcher = makeWatcher();
            EXPECT_TRUE(watcher->active());
            // Each service reads only its own flags.
            for (int i = 0; i < 3; ++i)
                EXPECT_EQ(watcher->disableService(services[i]), i == judged && c.off) << names[i];
            EXPECT_EQ(watcher->parentalControls().at(names[judged]).disableService, c.off);
        }
    }

    // A service not judged here is never off, whatever the device says; nothing given is off.
    device.supported[0] = device.supported[1] = device.supported[2] = false;
    auto watcher = makeWatcher();
    EXPECT_FALSE(watcher->disableService(other));
    EXPECT_EQ(watcher->serviceWithName(kOther).name, kOther);
    EXPECT_TRUE(watcher->disableService(nullptr));
    EXPECT_TRUE(watcher->disableAccount(nullptr));
}

TEST_F(RestrictionsTest, OnlyALaterEvaluationThatChangesAFlagIsAnnouncedAndEachNoticeTriggersOne) {
    device.blocked[2] = true;
    auto watcher = makeWatcher();
    EXPECT_TRUE(watcher->shouldPostNotifications());
    EXPECT_EQ(changesPosted, 0);  // the first evaluation changed everything, silently

    notify();
    EXPECT_EQ(changesPosted, 0);  // nothing changed

    struct Notice {
        const char* name;
        const void* object;
    };
    const Notice notices[] = {
        {platform::kHqmxManagedPreferencesChangedNotification, platform::kHqmxObjectName},
        {platform::VistroDeviceRegistrationCapabilityChangedNotification, nullptr},
        {platform::VistroDeviceCapabilityChangedNotification, nullptr},
        {platform::VistroDeviceRestictionsChangedNotification, nullptr},
    };
    int expected = 0;
    for (const auto& notice : notices) {
        SCOPED_TRACE(notice.name);
        device.blocked[2] = !device.blocked[2];
        notify(notice.name, notice.object);
        EXPECT_EQ(changesPosted, ++expected);
        EXPECT_EQ(watcher->disableService(messaging), device.blocked[2]);
    }
    // Managed preferences count only from their own sender.
    device.blocked[2] = !device.blocked[2];
    notify(platform::kHqmxManagedPreferencesChangedNotification, nullptr);
    EXPECT_EQ(changesPosted, expected);

    // Gone watchers hear nothing.
    watcher.reset();
    notify();
    EXPECT_EQ(changesPosted, expected);
}

TEST_F(RestrictionsTest, AnUnsupportedServicesAccountsAreOffRightAfterStartUp) {
    storeEnabledAccounts();
    device.supported[0] = false;  // no video calling on this device
    // As at start-up: the watcher comes first, when the registry has not loaded yet.
    registry = makeRegistry();
    auto watcher = makeWatcher();
    EXPECT_TRUE(watcher->disableService(video));

    registry->loadStoredAccounts();
    EXPECT_EQ(enabled(), (std::vector<std::string>{"V", "C", "M", "O"}));
    watcher->updateAccountActivation();
    EXPECT_EQ(enabled(), (std::vector<std::string>{"C", "M", "O"}));
    EXPECT_TRUE(registry->accountWithUniqueID("V")->wasDisabledAutomatically());
    EXPECT_FALSE(registry->accountWithUniqueID("O")->wasDisabledAutomatically());
}

TEST_F(RestrictionsTest, LiftingABlockBringsBackOnlyTheAccountsTheBlockTurnedOff) {
    storeEnabledAccounts();
    registry = makeRegistry();
    registry->loadStoredAccounts();
    auto watcher = makeWatcher();
    registry->disableAccountWithUniqueID("M");  // the user's own choice, before the block

    device.blocked[0] = device.blocked[1] = device.blocked[2] = true;
    notify();
    EXPECT_EQ(enabled(), (std::vector<std::string>{"O"}));
    EXPECT_FALSE(registry->accountWithUniqueID("M")->wasDisabledAutomatically());
    // The user turns off one the block had already turned off: that choice is the user's now.
    registry->disableAccountWithUniqueID("V");

    device.blocked[0] = device.blocked[1] = device.blocked[2] = false;
    notify();
    EXPECT_EQ(enabled(), (std::vector<std::string>{"C", "O"}));
}

TEST_F(RestrictionsTest, AnAutomaticallyRestoredAccountThatTheUserTurnsOffStaysOff) {
    storeEnabledAccounts();
    registry = makeRegistry();
    registry->loadStoredAccounts();
    auto watcher = makeWatcher();

    device.blocked[2] = true;
    notify();
    EXPECT_FALSE(registry->isEnabledAccount("M"));
    device.blocked[2] = false;
    notify();
    EXPECT_TRUE(registry->isEnabledAccount("M"));
    EXPECT_FALSE(registry->accountWithUniqueID("M")->wasDisabledAutomatically());

    registry->disableAccountWithUniqueID("M");
    // A notice that changes nothing still walks the accounts: the user's choice holds.
    notify(platform::VistroDeviceCapabilityChangedNotification);
    EXPECT_EQ(changesPosted, 2);
    EXPECT_FALSE(registry->isEnabledAccount("M"));
}

}  // namespace
}  // namespace svx
