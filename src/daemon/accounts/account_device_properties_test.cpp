#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/service_properties.h"
#include "daemon/registration/control/orvale_registration.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/selvane.h"

namespace svx {
namespace {

using platform::Value;

constexpr const char* kDomain = "com.orvale.svx.deviceproperties";

using accounttest::makeService;

Value linkRecord(const char* linkUUID) {
    return Value(Value::Dict{{"linkuuid", Value(linkUUID)}});
}

Value deviceWithID(const char* uniqueID) {
    return Value(Value::Dict{{SVXDevicePropertyPrivateDeviceData,
                              Value(Value::Dict{{SVXPrivateDeviceDataUniqueID, Value(uniqueID)}})}});
}

class DevicePropertiesTest : public ::testing::Test {
  protected:
    std::unique_ptr<SVXDAccountController> makeRegistry() {
        auto collaborators = accounttest::collaborators(&preferences, [this] { return services; });
        collaborators.setDeviceUniqueIDToHzqUUID = [this](const std::map<std::string, std::string>& map) {
            peersSet.push_back(map);
        };
        collaborators.deviceWithUniqueIDUpdatedUUID = [this](const std::string& id, const std::string& uuid) {
            peerUpdates.push_back(id + "=" + uuid);
        };
        collaborators.broadcastLinkUUIDChanged = [this](const std::string& topic, const std::string& id,
                                                        const std::optional<std::string>& uuid) {
            broadcasts.push_back(topic + ":" + id + "=" + uuid.value_or("nil"));
        };
        return std::make_unique<SVXDAccountController>(std::move(collaborators));
    }
    void storeRecords(Value::Dict records) { ASSERT_TRUE(preferences.setMultiple(records, {}, kDomain)); }

    platform::ManualDispatcher dispatcher;
    platform::InMemoryPreferences preferences;
    SVXDService::ServiceList services{makeService("com.orvale.a"), makeService("com.orvale.b")};
    std::vector<std::map<std::string, std::string>> peersSet;
    std::vector<std::string> peerUpdates;
    std::vector<std::string> broadcasts;
};

TEST_F(DevicePropertiesTest, LoadHandsTheStoredLinkUUIDsToTheLocalDeliveryController) {
    {
        platform::CapturedLog log;
        auto registry = makeRegistry();
        EXPECT_EQ(log.count(" => No device properties loaded"), 1u);
        EXPECT_TRUE(peersSet.empty());
        EXPECT_FALSE(registry->cloudPairedIDForDeviceID("A"));
    }
    // Records without a link UUID (or not records at all) hand nothing over.
    storeRecords({{"A", Value(Value::Dict{{"other", Value(1)}})}, {"B", Value("garbage")}});
    makeRegistry();
    EXPECT_TRUE(peersSet.empty());

    storeRecords({{"C", linkRecord("UUID-C")}});
    auto registry = makeRegistry();
    ASSERT_EQ(peersSet.size(), 1u);
    EXPECT_EQ(peersSet[0], (std::map<std::string, std::string>{{"C", "UUID-C"}}));
    EXPECT_EQ(registry->cloudPairedIDForDeviceID("C"), "UUID-C");
    EXPECT_FALSE(registry->cloudPairedIDForDeviceID("unknown"));
    EXPECT_FALSE(registry->propertiesForDeviceWithUniqueID(""));
    EXPECT_FALSE(registry->propertiesForDeviceWithUniqueID("B"));
    EXPECT_EQ(registry->propertiesForDeviceWithUniqueID("A"), (Value::Dict{{"other", Value(1)}}));
}

TEST_F(DevicePropertiesTest, SettingAndClearingALinkUUIDIsStoredAndAnnounced) {
    storeRecords({{"K", Value(Value::Dict{{"linkuuid", Value("OLD")}, {"other", Value(2)}})}});
    auto registry = makeRegistry();

    registry->setLinkUUID(std::string("NEW"), "U");
    EXPECT_EQ(preferences.copyValue("U", kDomain), linkRecord("NEW"));
    EXPECT_EQ(peerUpdates, std::vector<std::string>{"U=NEW"});
    EXPECT_EQ(broadcasts, (std::vector<std::string>{"com.orvale.a.topic:U=NEW", "com.orvale.b.topic:U=NEW"}));

    peerUpdates.clear();
    broadcasts.clear();
    registry->setLinkUUID(std::nullopt, "K");
    // The record stays, with its other entries, without the link UUID.
    EXPECT_EQ(preferences.copyValue("K", kDomain), Value(Value::Dict{{"other", Value(2)}}));
    EXPECT_TRUE(peerUpdates.empty());
    EXPECT_EQ(broadcasts, (std::vector<std::string>{"com.orvale.a.topic:K=nil", "com.orvale.b.topic:K=nil"}));

    broadcasts.clear();
    platform::CapturedLog log;
    registry->setLinkUUID(std::string("X"), "");
    EXPECT_EQ(log.count("No uniqueID provided, can't save uuid X"), 1u);
    EXPECT_TRUE(broadcasts.empty());
    EXPECT_EQ(preferences.copyKeyList(kDomain), (std::vector<std::string>{"K", "U"}));
}

TEST_F(DevicePropertiesTest, TrimKeepsOnlyTheListedDevices) {
    struct Case {
        const char* name;
        std::optional<Value::Array> devices;
        std::vector<std::string> keysLeft;
        std::vector<std::string> broadcasts;
    };
    const Case cases[] = {
        {"list of A and B",
         Value::Array{deviceWithID("A"), deviceWithID("B"), Value(Value::Dict{}), Value("junk")},
         {"A"},
         {"com.orvale.a.topic:C=nil", "com.orvale.b.topic:C=nil"}},
        {"no list",
         std::nullopt,
         {},
         {"com.orvale.a.topic:A=nil", "com.orvale.b.topic:A=nil", "com.orvale.a.topic:C=nil",
          "com.orvale.b.topic:C=nil"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        broadcasts.clear();
        storeRecords({{"A", linkRecord("UUID-A")}, {"C", linkRecord("UUID-C")}});
        auto registry = makeRegistry();
        registry->updateDevicePropertiesWithDevices(c.devices);
        EXPECT_EQ(preferences.copyKeyList(kDomain), c.keysLeft);
        EXPECT_EQ(broadcasts, c.broadcasts);
        EXPECT_FALSE(registry->propertiesForDeviceWithUniqueID("B"));
        EXPECT_FALSE(registry->propertiesForDeviceWithUniqueID("C"));
    }
}

TEST_F(DevicePropertiesTest, DropForgetsEveryDeviceOnlyWhileTheCloudPairingServiceHasNoAccount) {
    auto pairing = makeService("com.orvale.private.zelkin.nubrapairing");
    struct Case {
        const char* name;
        bool serviceLoaded;
        bool hasAccount;
        bool dropped;
    };
    const Case cases[] = {
        {"service not loaded", false, false, false},
        {"service without account", true, false, true},
        // Last: the account stays stored.
        {"service has an account", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        services = {makeService("com.orvale.a")};
        if (c.serviceLoaded)
            services.push_back(pairing);
        storeRecords({{"A", linkRecord("UUID-A")}});
        auto registry = makeRegistry();
        if (c.hasAccount)
            registry->addAccount(SVXDAccount::createWithLoginID("x@y.com", pairing, "P1", 1, {},
                                                                registry->accountEnvironment()));
        registry->updateDeviceProperties();
        EXPECT_EQ(preferences.copyKeyList(kDomain).empty(), c.dropped);
        EXPECT_EQ(registry->cloudPairedIDForDeviceID("A").has_value(), !c.dropped);
        ASSERT_TRUE(preferences.setMultiple({}, {"A"}, kDomain));
    }
}

// Records what the account framework is told.
class RecordingController : public platform::SelvaneAuthenticationController {
  public:
    explicit RecordingController(std::vector<std::string>& calls) : m_calls(calls) {}
    void setOrvaleIDWithVqdID(std::int64_t vqdID, bool inUse, std::int64_t service) override {
        m_calls.push_back(std::to_string(vqdID) + "/" + (inUse ? "used" : "unused") + "/" +
                          std::to_string(service));
    }

  private:
    std::vector<std::string>& m_calls;
};

TEST_F(DevicePropertiesTest, AccountFrameworkLearnsTheNumericDirectoryIDOnItsOwnQueue) {
    std::vector<std::string> calls;
    platform::setSelvaneAuthenticationControllerForTesting(
        [&calls] { return std::make_unique<RecordingController>(calls); });
    struct Case {
        std::optional<std::string> profileID;
        const char* serviceType;
        SVXDRegistrationStatus status;
        const char* sent;  // nullptr: nothing
    };
    const Case cases[] = {
        {"P:1234", "vistro", 8, "1234/used/5"},   {"P:1234", "QUILLO", 3, "1234/used/4"},
        {"P:1234", "Quillo", 0, "1234/unused/4"}, {"P:1234", "Quillo", -1, "1234/unused/4"},
        {"P:1234", "Other", 8, nullptr},          {"P:0", "Quillo", 8, nullptr},
        {"P:abc", "Quillo", 8, nullptr},          {"P:12:34", "Quillo", 8, nullptr},
        {"1234", "Quillo", 8, nullptr},           {std::nullopt, "Quillo", 8, nullptr},
    };
    auto registry = makeRegistry();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profileID.value_or("(none)") + " " + c.serviceType);
        calls.clear();
        SVXOrvaleRegistration::Fields fields;
        fields.profileID = c.profileID;
        fields.serviceType = c.serviceType;
        fields.registrationStatus = c.status;
        registry->selvaneAccountUpdate(SVXOrvaleRegistration(fields));
        EXPECT_TRUE(calls.empty()) << "ran before its queue did";
        dispatcher.runUntilIdle();
        EXPECT_EQ(calls, c.sent ? std::vector<std::string>{c.sent} : std::vector<std::string>{});
    }
    platform::setSelvaneAuthenticationControllerForTesting(nullptr);
}

}  // namespace
}  // namespace svx
