/*
 * Runs the Wi-Fi migrator against preferences written under a temporary root and compares what the
 * manager holds afterwards. writeWiFiPreferences lays down three networks, migrate runs the
 * migrator and gathers the result into an Outcome, and the tests vary the stored version and the
 * airplane setting. One test swaps in a manager that takes a snapshot after its writes, to check
 * the states in between and not just the last one. The scoped root must exist before the files are
 * written, and the files before the migrator runs.
 */
#include "plugins/migrators/chelvano.h"

#include <gtest/gtest.h>

#include "platform/file_util.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"
#include "platform/wifi_manager_fake.h"

namespace svx::migrators {
namespace {

using platform::Value;

// A failed ASSERT returns from this helper only; the calling test goes on with the failure
// recorded.
void writePlist(const std::filesystem::path& path, const Value& contents) {
    ASSERT_TRUE(platform::Roots::makeDirectory(path.parent_path(), 0755));
    auto bytes = platform::plist::encodeBinary(contents);
    ASSERT_TRUE(bytes);
    ASSERT_TRUE(platform::files::writeAtomically(path, *bytes, 0644));
}

Value network(const char* ssid, Value::Dict fields) {
    // Set after the other fields, so the name given here wins over one already in fields.
    fields[platform::kWiFiNetworkSSIDKey] = Value(ssid);
    return Value(std::move(fields));
}

// Known networks: an ad-hoc one, an EAP one with LEAP twice, a profile-based EAP one.
void writeWiFiPreferences(std::optional<Value> version) {
    // The wake property is present from the start, so that its removal can be seen; an absent
    // version leaves its key out altogether.
    Value::Dict properties{{platform::kWiFiPreferenceEnhancedWoWEnabledKey, Value(true)}};
    if (version)
        properties[platform::kWiFiPreferencesVersion] = *version;
    // The two 17s around a 25 tell the outcomes apart: removing the first gives [25, 17], removing
    // the last [17, 25], removing both [25].
    const Value leap(Value::Array{Value(17), Value(25), Value(17)});
    writePlist(platform::WiFiManager::wifiPreferencesPath(),
               Value(Value::Dict{
                   {"List of known networks",
                    Value(Value::Array{
                        network("adhoc", {{platform::kWiFiNetworkAdHocKey, Value(true)},
                                          {platform::kWiFiNetworkAutoJoinKey, Value(1)},
                                          {"networkChannelListKey", Value(Value::Array{Value(6)})}}),
                        network("eap", {{platform::kWiFiNetworkEAPKey, Value(true)},
                                        {platform::kWiFiNetworkAutoJoinKey, Value(1)},
                                        {"AcceptEAPTypes", leap}}),
                        network("profile", {{platform::kWiFiNetworkEAPKey, Value(true)},
                                            {platform::kWiFiNetworkProfileBasedKey, Value(true)},
                                            {"AcceptEAPTypes", leap}}),
                    })},
                   {"Properties", Value(std::move(properties))},
               }));
}

// The state after a run, one field for each effect that the version or the airplane setting
// decides.
struct Outcome {
    Value adHocAutoJoin;
    bool channelListKept;
    Value eapTypes;
    Value profileTypes;
    std::int64_t associationMode;
    bool enhancedWakeKept;
    Value version;
    bool power;
};

Outcome migrate() {
    Chelvano migrator;
    EXPECT_TRUE(migrator.performMigration());
    // The migrator above is built without a client function and so uses this same shared manager.
    auto manager = platform::WiFiManager::sharedInstance();
    const auto networks = manager->copyKnownNetworks();
    EXPECT_EQ(networks.size(), 3u);
    Outcome outcome{};
    for (const auto& each : networks) {
        const Value record(each);
        // Dereferencing the name relies on each record having a string there, which the network
        // helper provides.
        if (*record[platform::kWiFiNetworkSSIDKey].asString() == "adhoc") {
            outcome.adHocAutoJoin = record[platform::kWiFiNetworkAutoJoinKey];
            outcome.channelListKept = record.contains("networkChannelListKey");
        } else if (*record[platform::kWiFiNetworkSSIDKey].asString() == "eap") {
            outcome.eapTypes = record["AcceptEAPTypes"];
        } else {
            outcome.profileTypes = record["AcceptEAPTypes"];
        }
    }
    outcome.associationMode = manager->associationMode();
    outcome.enhancedWakeKept =
        !manager->copyProperty(platform::kWiFiPreferenceEnhancedWoWEnabledKey).isNull();
    outcome.version = manager->copyProperty(platform::kWiFiPreferencesVersion);
    outcome.power = manager->power();
    return outcome;
}

TEST(ChelvanoTest, EachPreferencesVersionTakesItsRemainingSteps) {
    const Value leapTwice(Value::Array{Value(17), Value(25), Value(17)});
    const Value leapOnce(Value::Array{Value(25), Value(17)});
    struct Case {
        std::optional<Value> version;
        Value adHocAutoJoin;
        std::int64_t associationMode;
        bool untouched;  // only the power rule applies
    };
    // A missing version, 0 and the unreadable "two" all behave as 0. Version 1 keeps auto-join at
    // 1, version 2 also keeps the association mode at 0, and 5 keeps all but the power.
    const std::vector<Case> cases = {
        {std::nullopt, Value(0), 1, false}, {Value(0), Value(0), 1, false},
        {Value("two"), Value(0), 1, false}, {Value(1), Value(1), 1, false},
        {Value(2), Value(1), 0, false},     {Value(5), Value(1), 0, true},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.version ? each.version->description() : "missing");
        // A new root for each case keeps one case's migrated preferences from reaching the next.
        platform::ScopedTestRoot root;
        writeWiFiPreferences(each.version);
        const Outcome outcome = migrate();
        EXPECT_EQ(outcome.adHocAutoJoin, each.adHocAutoJoin);
        EXPECT_EQ(outcome.associationMode, each.associationMode);
        EXPECT_EQ(outcome.channelListKept, each.untouched);
        EXPECT_EQ(outcome.enhancedWakeKept, each.untouched);
        EXPECT_EQ(outcome.eapTypes, each.untouched ? leapTwice : leapOnce);
        // The profile-based network keeps both 17s at every version, because the LEAP step passes
        // over such networks.
        EXPECT_EQ(outcome.profileTypes, leapTwice);
        // A version above 2 is left as it stands: 5 is not lowered to 3.
        EXPECT_EQ(outcome.version, each.untouched ? Value(5) : Value(3));
        // No radios file is written here, so airplane mode does not count as on and the power step
        // runs in each case.
        EXPECT_TRUE(outcome.power);
    }
}

// A run killed after any of its writes: no stored state has the LEAP entry taken out while the
// version still asks for the removal, so the next run never takes out a second one.
TEST(ChelvanoTest, NoWriteLeavesTheLEAPRemovalWithoutItsVersion) {
    // Forwards each overridden write to the fake first and records afterwards, so a snapshot shows
    // what a run stopped right after that write would leave. setPower is not overridden, so
    // turning Wi-Fi on adds no state.
    struct Recording : platform::FakeWiFiManager {
        std::vector<std::pair<Value, Value>> states;  // after each write: the EAP types, the version
        void record() {
            Value types;
            for (const auto& each : copyKnownNetworks())
                if (*Value(each)[platform::kWiFiNetworkSSIDKey].asString() == "eap")
                    types = Value(each)["AcceptEAPTypes"];
            states.emplace_back(types, copyProperty(platform::kWiFiPreferencesVersion));
        }
        platform::Result<void> updateNetwork(const Value::Dict& network) override {
            auto done = FakeWiFiManager::updateNetwork(network);
            record();
            return done;
        }
        platform::Result<void> setProperty(std::string_view key, const Value& value) override {
            auto done = FakeWiFiManager::setProperty(key, value);
            record();
            return done;
        }
        platform::Result<void> updateNetworksAndProperties(const std::vector<Value::Dict>& networks,
                                                           const Value::Dict& properties) override {
            auto done = FakeWiFiManager::updateNetworksAndProperties(networks, properties);
            record();
            return done;
        }
        platform::Result<void> setAssociationMode(std::int64_t mode) override {
            auto done = FakeWiFiManager::setAssociationMode(mode);
            record();
            return done;
        }
    };
    platform::ScopedTestRoot root;
    // Version 2 skips the ad-hoc and ask-to-join steps but still takes the wake, channel-list and
    // LEAP steps, so several writes come before the version changes.
    writeWiFiPreferences(Value(2));
    auto recording = std::make_shared<Recording>();
    // The function shares ownership of the recorder, so the test can still read its states after
    // the run.
    Chelvano migrator([recording] { return recording; });
    EXPECT_TRUE(migrator.performMigration());
    const Value leapTwice(Value::Array{Value(17), Value(25), Value(17)});
    ASSERT_FALSE(recording->states.empty());
    // Each state must have the list intact or the version already 3. [25, 17] with version 2 would
    // fail, since the next run would then cut the list to [25].
    for (const auto& [types, version] : recording->states)
        EXPECT_TRUE(types == leapTwice || version == Value(3)) << types.description() << " " << version.description();
    // The last recorded write is the combined one, so it shows the shortened list and version 3
    // together.
    EXPECT_EQ(recording->states.back(), std::pair(Value(Value::Array{Value(25), Value(17)}), Value(3)));
}

TEST(ChelvanoTest, AirplaneModeLeavesWiFiPowerAlone) {
    for (const bool airplane : {true, false}) {
        platform::ScopedTestRoot root;
        // At version 3 the preference steps are skipped, which leaves the airplane setting as the
        // only thing that decides the power.
        writeWiFiPreferences(Value(3));
        writePlist(Chelvano::radiosPreferencesPath(), Value(Value::Dict{{"AirplaneMode", Value(airplane)}}));
        EXPECT_EQ(migrate().power, !airplane) << airplane;
    }
}

TEST(ChelvanoTest, NoClientIsLoggedAndStillSucceeds) {
    // This function is not empty, so the constructor keeps it; it is the client it returns that is
    // null.
    Chelvano migrator([] { return std::shared_ptr<platform::WiFiManager>(); });
    EXPECT_TRUE(migrator.performMigration());
    EXPECT_EQ(migrator.dataClassName(), "WiFiManager");
    EXPECT_EQ(migrator.estimatedDuration(), 10.0f);
}

}  // namespace
}  // namespace svx::migrators
