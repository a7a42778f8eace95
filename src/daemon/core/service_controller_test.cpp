#include "daemon/core/service_controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/log.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr const char* kSuperTopic = "com.example.SuperTopic";

Value::Dict definition(const std::string& identifier, const std::string& topic, const std::string& name,
                       Value::Dict extra = {}) {
    Value::Dict d{{SVXServicePropertyIdentifier, Value(identifier)},
                  {SVXServicePropertyPushTopic, Value(topic)},
                  {SVXServicePropertyServiceName, Value(name)}};
    for (auto& [key, value] : extra)
        d[key] = value;
    return d;
}

Value names(std::initializer_list<const char*> list) {
    Value::Array array;
    for (const char* n : list)
        array.emplace_back(n);
    return Value(std::move(array));
}

struct Posted {
    std::string name;
    Value userInfo;
    const void* object;
};

class SVXDServiceControllerTest : public ::testing::Test {
  protected:
    SVXDServiceControllerTest() {
        m_token = m_center.addObserver("", nullptr, nullptr,
                                       [this](const platform::NotificationCenter::Notification& n) {
                                           m_posted.push_back({n.name, n.userInfo, n.object});
                                           if (m_onPost)
                                               m_onPost(n);
                                       });
    }
    ~SVXDServiceControllerTest() override { m_center.removeObserver(m_token); }

    std::vector<Value::Dict> definitions() const {
        return {
            definition(
                "com.orvale.tesmor", "com.orvale.tesmor", "Messaging",
                {{SVXServicePropertyDataProtectionClass, "A"}, {SVXServicePropertyDisplayName, "Messages"}}),
            definition("com.example.super", kSuperTopic, "SuperName",
                       {{SVXServicePropertyDataProtectionClass, "d"},
                        {SVXServicePropertyAllowLocalDelivery, true},
                        {SVXServicePropertyAdHocServiceType, 2},
                        {SVXServicePropertyDisplayName, "Super"}}),
            definition("com.example.other", "com.example.other.topic", "OtherName",
                       {{SVXServicePropertyAdHocServiceType, 5}}),
        };
    }

    std::unique_ptr<SVXDServiceController> start() {
        return std::make_unique<SVXDServiceController>(
            definitions(), m_preferences, m_center,
            SVXDServiceController::PairingSource{[this] { return m_active; }, [this] { return m_paired; }});
    }

    Value stored() {
        return Value(m_preferences.copyMultiple({kSVXDSubServicesVersionKey, kSVXDSubServicesMapKey},
                                                kSVXDSubServicesDomain));
    }
    void store(Value::Dict contents) {
        ASSERT_TRUE(m_preferences.setMultiple(contents, {}, kSVXDSubServicesDomain));
    }

    std::vector<std::string> postedNames() const {
        std::vector<std::string> out;
        for (const auto& p : m_posted)
            out.push_back(p.name);
        return out;
    }

    platform::InMemoryPreferences m_preferences;
    platform::NotificationCenter m_center;
    platform::ObserverToken m_token;
    std::vector<Posted> m_posted;
    std::function<void(const platform::NotificationCenter::Notification&)> m_onPost;
    std::optional<std::string> m_active = "device-A";
    std::set<std::string> m_paired = {"device-A", "device-B"};
};

TEST_F(SVXDServiceControllerTest, LoadsTheDefinitionsAndSkipsBadOnes) {
    platform::CapturedLog log;
    const Value::Dict noIdentifier{{SVXServicePropertyPushTopic, "t"}, {SVXServicePropertyIdentifier, ""}};
    SVXDServiceController controller(
        {Value::Dict{}, noIdentifier, definition("com.example.dup", "first.topic", "First"),
         definition("COM.EXAMPLE.DUP", "second.topic", "Second"),
         definition("com.example.plain", "plain", "Plain")},
        m_preferences, m_center, {});
    EXPECT_TRUE(log.contains("Loading services..."));
    EXPECT_TRUE(log.contains("Skipping load of empty service dictionary"));
    EXPECT_TRUE(log.contains(platform::format("Not loading service, invalid dictionary %@ missing identifier",
                                              Value(noIdentifier))));
    EXPECT_EQ(log.count("registering successfully"), 3u);

    // A later definition with the same key replaces the earlier one in that index.
    EXPECT_EQ(controller.serviceWithIdentifier("com.example.dup")->pushTopic(), "second.topic");
    EXPECT_EQ(controller.allServices().size(), 2u);
    // Without a pairing source nothing is paired, and nothing is stored.
    EXPECT_EQ(stored(), Value(Value::Dict{}));
    EXPECT_TRUE(m_posted.empty());
}

TEST_F(SVXDServiceControllerTest, LookupsIgnoreCaseAndMatchWholeKeys) {
    auto controller = start();
    auto super = controller->serviceWithIdentifier("com.example.super");
    ASSERT_TRUE(super);
    EXPECT_EQ(controller->serviceWithPushTopic("COM.EXAMPLE.SUPERTOPIC"), super);
    EXPECT_EQ(controller->serviceWithName("supername"), super);
    EXPECT_EQ(controller->serviceWithIdentifier("COM.Example.Super"), super);
    EXPECT_EQ(controller->serviceWithPushTopic("com.orvale.TESMOR"),
              controller->serviceWithName("MESSAGING"));
    EXPECT_EQ(controller->serviceWithPushTopic(""), nullptr);
    EXPECT_EQ(controller->serviceWithPushTopic("com.example"), nullptr);
    EXPECT_EQ(controller->serviceWithName("com.example.super"), nullptr);  // the name index holds names

    EXPECT_THAT(
        controller->allServicesStrings(),
        UnorderedElementsAre("com.orvale.tesmor", "com.example.supertopic", "com.example.other.topic"));
    ASSERT_EQ(controller->allServicesWithAdHocServiceType(2).size(), 1u);
    EXPECT_EQ(controller->allServicesWithAdHocServiceType(2)[0], super);
    ASSERT_EQ(controller->allPrimaryServices().size(), 1u);
    EXPECT_EQ(controller->allPrimaryServices()[0]->identifier(), "com.orvale.tesmor");
}

TEST_F(SVXDServiceControllerTest, AnUpdateLoadsSubServicesStoresThemAndPostsTheChange) {
    auto controller = start();
    m_posted.clear();
    platform::CapturedLog log;
    controller->updateSubServices({"com.app.One", "com.app.two"}, kSuperTopic, "device-A");

    auto one = controller->serviceWithPushTopic("COM.APP.ONE");
    ASSERT_TRUE(one);
    EXPECT_EQ(controller->serviceWithIdentifier("com.app.one"), one);
    EXPECT_EQ(controller->serviceWithName("com.app.one"), one);
    EXPECT_EQ(one->identifier(), "com.app.One");
    EXPECT_EQ(one->displayName(), "com.app.One");
    EXPECT_EQ(one->superService(), kSuperTopic);
    // Everything else is the super service's.
    EXPECT_EQ(one->dataProtectionClass(), 2u);
    EXPECT_TRUE(one->allowHeskelDelivery());
    EXPECT_EQ(one->adHocServiceType(), 2u);
    EXPECT_TRUE(controller->serviceWithPushTopic("com.app.two"));
    EXPECT_TRUE(log.contains("   com.app.One"));

    EXPECT_EQ(
        stored(),
        Value(Value::Dict{
            {"Version", 1},
            {"SubServicesMap",
             Value::Dict{{"device-A", Value::Dict{{kSuperTopic, names({"com.app.One", "com.app.two"})}}}}}}));
    ASSERT_EQ(m_posted.size(), 1u);
    EXPECT_EQ(m_posted[0].name, kSVXDServiceControllerServicesChangedNotification);
    EXPECT_EQ(m_posted[0].object, controller.get());
    EXPECT_TRUE(m_posted[0].userInfo.isNull());
}

TEST_F(SVXDServiceControllerTest, SubServicesAreLoadedAgainAfterARestart) {
    start()->updateSubServices({"com.app.one"}, kSuperTopic, "device-B");
    m_posted.clear();

    auto restarted = start();
    auto one = restarted->serviceWithPushTopic("com.app.one");
    ASSERT_TRUE(one);
    EXPECT_EQ(one->superService(), kSuperTopic);
    EXPECT_TRUE(m_posted.empty());  // creation posts nothing
}

TEST_F(SVXDServiceControllerTest, RefusedUpdatesChangeNothing) {
    auto controller = start();
    controller->updateSubServices({"com.app.kept"}, kSuperTopic, "device-A");
    const Value before = stored();
    const auto tesmor = controller->serviceWithIdentifier("com.orvale.tesmor");
    m_posted.clear();

    struct Case {
        const char* what;
        std::vector<std::string> names;
        const char* topic;
        const char* device;
        std::string logLine;
    };
    const Case cases[] = {
        {"unknown super service",
         {"com.app.x"},
         "com.example.none",
         "device-A",
         "Did not find service with serviceName com.example.none, can't update sub-services"},
        {"device not paired",
         {"com.app.x"},
         kSuperTopic,
         "device-Z",
         "Did not find a paired device uniqueID matching device-Z, can't update sub-services"},
        {"empty name", {"com.app.x", ""}, kSuperTopic, "device-A", "is empty or names a service"},
        {"a primary's identifier",
         {"COM.ORVALE.TESMOR"},
         kSuperTopic,
         "device-A",
         "is empty or names a service"},
        {"a primary's name", {"messaging"}, kSuperTopic, "device-A", "is empty or names a service"},
        {"the super service itself", {kSuperTopic}, kSuperTopic, "device-A", "is empty or names a service"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::CapturedLog log;
        controller->updateSubServices(c.names, c.topic, c.device);
        EXPECT_TRUE(log.contains(c.logLine));
        EXPECT_EQ(stored(), before);
        EXPECT_TRUE(m_posted.empty());
        EXPECT_EQ(controller->allServices().size(), 4u);
        EXPECT_EQ(controller->serviceWithPushTopic("com.orvale.tesmor"), tesmor);
        EXPECT_EQ(controller->serviceWithName("Messaging"), tesmor);
        EXPECT_TRUE(controller->serviceWithPushTopic("com.app.kept"));
    }
}

TEST_F(SVXDServiceControllerTest, AnUnchangedListIsIgnoredAndAReorderedOneIsOnlyStored) {
    auto controller = start();
    controller->updateSubServices({"a", "b"}, kSuperTopic, "device-A");
    m_posted.clear();

    platform::CapturedLog log;
    controller->updateSubServices({"a", "b"}, kSuperTopic, "device-A");
    EXPECT_TRUE(log.contains("New set of subservices are the same, ignoring update"));

    controller->updateSubServices({"b", "a"}, kSuperTopic, "device-A");
    EXPECT_EQ(stored()["SubServicesMap"]["device-A"][kSuperTopic], names({"b", "a"}));
    EXPECT_TRUE(m_posted.empty());
    EXPECT_FALSE(log.contains("Unloading"));
}

TEST_F(SVXDServiceControllerTest, RemovalIsPostedBeforeTheServicesAreUnloaded) {
    auto controller = start();
    controller->updateSubServices({"com.orvale.private.zelkin.sms", "b"}, kSuperTopic, "device-A");
    auto tesmor = controller->serviceWithIdentifier("com.orvale.tesmor");
    ASSERT_EQ(tesmor->adHocServices()->size(), 1u);
    m_posted.clear();

    bool loadedWhenPosted = false;
    m_onPost = [&](const auto&) {
        loadedWhenPosted = controller->serviceWithPushTopic("com.orvale.private.zelkin.sms") != nullptr;
    };
    controller->updateSubServices({"b"}, kSuperTopic, "device-A");

    ASSERT_EQ(m_posted.size(), 1u);  // nothing new was loaded, so no change notification
    EXPECT_EQ(m_posted[0].name, kSVXDServiceControllerServicesRemovedNotification);
    EXPECT_EQ(m_posted[0].userInfo,
              Value(Value::Dict{{"RemovedServices", names({"com.orvale.private.zelkin.sms"})}}));
    EXPECT_TRUE(loadedWhenPosted);
    EXPECT_EQ(controller->serviceWithPushTopic("com.orvale.private.zelkin.sms"), nullptr);
    EXPECT_EQ(controller->serviceWithIdentifier("com.orvale.private.zelkin.sms"), nullptr);
    EXPECT_TRUE(controller->serviceWithPushTopic("b"));
    // The ad-hoc lists were reset.
    EXPECT_TRUE(tesmor->adHocServices()->empty());
}

TEST_F(SVXDServiceControllerTest, ASubServiceStaysWhileAnotherDeviceListsIt) {
    auto controller = start();
    controller->updateSubServices({"x"}, kSuperTopic, "device-A");
    m_posted.clear();
    // The second device names the super service in other letters; nothing new is loaded.
    controller->updateSubServices({"X"}, "COM.EXAMPLE.SUPERTOPIC", "device-B");
    EXPECT_TRUE(m_posted.empty());

    platform::CapturedLog log;
    controller->updateSubServices({}, kSuperTopic, "device-A");
    EXPECT_TRUE(log.contains("Told to remove x but another device still needs it"));
    EXPECT_TRUE(m_posted.empty());
    EXPECT_TRUE(controller->serviceWithPushTopic("x"));
    // The emptied topic is gone from the device's map; the device entry stays.
    EXPECT_EQ(stored()["SubServicesMap"],
              Value(Value::Dict{{"device-A", Value::Dict{}},
                                {"device-B", Value::Dict{{"COM.EXAMPLE.SUPERTOPIC", names({"X"})}}}}));
}

TEST_F(SVXDServiceControllerTest, TheOlderFormMovesUnderTheActiveDeviceOrIsDropped) {
    store({{"SubServicesMap", Value::Dict{{kSuperTopic, names({"old.one"})}}}});
    auto controller = start();
    EXPECT_EQ(
        stored(),
        Value(Value::Dict{
            {"Version", 1},
            {"SubServicesMap", Value::Dict{{"device-A", Value::Dict{{kSuperTopic, names({"old.one"})}}}}}}));
    EXPECT_TRUE(controller->serviceWithPushTopic("old.one"));
    controller.reset();

    ASSERT_TRUE(m_preferences.setMultiple(
        {{"Version", 0}, {"SubServicesMap", Value::Dict{{kSuperTopic, names({"old.one"})}}}}, {},
        kSVXDSubServicesDomain));
    m_active.reset();
    controller = start();
    EXPECT_EQ(stored(), Value(Value::Dict{{"Version", 0}}));
    EXPECT_EQ(controller->serviceWithPushTopic("old.one"), nullptr);
}

TEST_F(SVXDServiceControllerTest, DevicesNoLongerPairedAreCleanedUpAtStart) {
    store({{"Version", 1},
           {"SubServicesMap", Value::Dict{{"device-A", Value::Dict{{kSuperTopic, names({"a"})}}},
                                          {"device-Gone", Value::Dict{{kSuperTopic, names({"g"})}}}}}});
    platform::CapturedLog log;
    auto controller = start();
    EXPECT_TRUE(log.contains("Stale entries"));
    EXPECT_EQ(stored()["SubServicesMap"],
              Value(Value::Dict{{"device-A", Value::Dict{{kSuperTopic, names({"a"})}}}}));
    EXPECT_TRUE(controller->serviceWithPushTopic("a"));
    EXPECT_EQ(controller->serviceWithPushTopic("g"), nullptr);
}

TEST_F(SVXDServiceControllerTest, AnEmptyStateGetsAnEntryForTheActiveDevice) {
    start();
    EXPECT_EQ(stored(), Value(Value::Dict{{"Version", 1},
                                          {"SubServicesMap", Value::Dict{{"device-A", Value::Dict{}}}}}));
}

TEST_F(SVXDServiceControllerTest, StoredEntriesOfWrongKindsAreIgnored) {
    const Value cases[] = {
        Value("not a map"),
        Value(Value::Dict{{"device-A", 7}}),
        Value(Value::Dict{{"device-A", Value::Dict{{kSuperTopic, "not a list"}}}}),
        Value(Value::Dict{{"device-A", Value::Dict{{"com.example.unknown", names({"u"})}}}}),
    };
    for (const auto& map : cases) {
        SCOPED_TRACE(map.description());
        store({{"Version", 1}, {"SubServicesMap", map}});
        auto controller = start();
        EXPECT_EQ(controller->allServices().size(), 3u);
    }

    // Names that are not strings are dropped; one naming a primary service never replaces it.
    Value::Array mixed{Value(3), Value("good"), Value("com.orvale.tesmor"), Value("MESSAGING"), Value("")};
    store({{"Version", 1},
           {"SubServicesMap", Value::Dict{{"device-A", Value::Dict{{kSuperTopic, Value(mixed)}}}}}});
    auto controller = start();
    EXPECT_TRUE(controller->serviceWithPushTopic("good"));
    EXPECT_EQ(controller->allServices().size(), 4u);
    auto tesmor = controller->serviceWithIdentifier("com.orvale.tesmor");
    EXPECT_EQ(tesmor->superService(), std::nullopt);
    EXPECT_EQ(tesmor->displayName(), "Messages");
    EXPECT_EQ(controller->serviceWithName("messaging"), tesmor);

    // And a stored list naming a primary service cannot unload it either.
    controller->updateSubServices({"good"}, kSuperTopic, "device-A");
    EXPECT_EQ(controller->serviceWithIdentifier("com.orvale.tesmor"), tesmor);
    EXPECT_EQ(controller->serviceWithName("messaging"), tesmor);
}

TEST_F(SVXDServiceControllerTest, LookupsFromAnotherThreadDuringUpdates) {
    auto controller = start();
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done) {
            auto s = controller->serviceWithPushTopic("com.app.flip");
            if (s) {
                EXPECT_EQ(s->superService(), kSuperTopic);
            }
            EXPECT_TRUE(controller->serviceWithIdentifier("com.orvale.tesmor"));
            (void)controller->allServicesWithAdHocServiceType(2);
        }
    });
    for (int i = 0; i < 200; ++i)
        controller->updateSubServices(
            i % 2 ? std::vector<std::string>{} : std::vector<std::string>{"com.app.flip"}, kSuperTopic,
            "device-A");
    done = true;
    reader.join();
    EXPECT_EQ(controller->serviceWithPushTopic("com.app.flip"), nullptr);
}

}  // namespace
}  // namespace svx
