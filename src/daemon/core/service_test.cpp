#include "daemon/core/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "daemon/core/service_controller.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"
#include "platform/service_definitions.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

Value::Dict definition(const std::string& identifier, Value::Dict extra = {}) {
    Value::Dict d{{SVXServicePropertyIdentifier, Value(identifier)},
                  {SVXServicePropertyPushTopic, Value(identifier)},
                  {SVXServicePropertyServiceName, Value(identifier)}};
    for (auto& [key, value] : extra)
        d[key] = value;
    return d;
}

std::vector<std::string> identifiersOf(const SVXDService::ServiceList& services) {
    std::vector<std::string> ids;
    for (const auto& s : services)
        ids.push_back(s->identifier());
    return ids;
}

TEST(SVXDServiceTest, CreationNeedsAPushTopicAndAnIdentifier) {
    struct Case {
        const char* what;
        Value::Dict dictionary;
        bool created;
        const char* missingKey;
    };
    const Case cases[] = {
        {"identifier only", {{SVXServicePropertyIdentifier, "a"}}, false, SVXServicePropertyPushTopic},
        {"neither (push topic checked first)",
         {{SVXServicePropertyServiceName, "a"}},
         false,
         SVXServicePropertyPushTopic},
        {"push topic only", {{SVXServicePropertyPushTopic, "a"}}, false, SVXServicePropertyIdentifier},
        {"identifier of a wrong kind",
         {{SVXServicePropertyPushTopic, "a"}, {SVXServicePropertyIdentifier, 7}},
         false,
         SVXServicePropertyIdentifier},
        {"empty identifier is present",
         {{SVXServicePropertyPushTopic, "a"}, {SVXServicePropertyIdentifier, ""}},
         true,
         nullptr},
        {"both", {{SVXServicePropertyPushTopic, "t"}, {SVXServicePropertyIdentifier, "i"}}, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::CapturedLog log;
        auto service = SVXDService::create(c.dictionary);
        EXPECT_EQ(service != nullptr, c.created);
        if (c.missingKey) {
            EXPECT_TRUE(
                log.contains(platform::format("**** Invalid Service Definition: Missing required key: %@  in "
                                              "service dictionary: %@, skipping",
                                              c.missingKey, Value(c.dictionary))));
        } else {
            EXPECT_FALSE(log.contains("Invalid Service Definition"));
        }
    }
}

TEST(SVXDServiceTest, AMinimalDefinitionAnswersTheDefaults) {
    auto service = SVXDService::create({{SVXServicePropertyIdentifier, "com.example.min"},
                                        {SVXServicePropertyPushTopic, "com.example.topic"}});
    ASSERT_TRUE(service);
    EXPECT_EQ(service->identifier(), "com.example.min");
    EXPECT_EQ(service->pushTopic(), "com.example.topic");
    EXPECT_EQ(service->serviceName(), std::nullopt);
    EXPECT_EQ(service->displayName(), std::nullopt);
    EXPECT_EQ(service->protocolName(), std::nullopt);
    EXPECT_EQ(service->legacyIdentifier(), std::nullopt);
    EXPECT_EQ(service->launchMellikNotification(), std::nullopt);
    EXPECT_EQ(service->launchNamedServiceNotification(), std::nullopt);
    EXPECT_EQ(service->superService(), std::nullopt);
    EXPECT_EQ(service->queryService(), "com.example.topic");
    EXPECT_EQ(service->adHocServiceType(), 0u);
    EXPECT_EQ(service->dataProtectionClass(), 0u);
    EXPECT_EQ(service->minCompatibilityVersion(), 0u);
    EXPECT_EQ(service->allowedTrafficClasses(), std::nullopt);
    EXPECT_TRUE(service->vennicIdentifiers().empty());
    EXPECT_EQ(service->linkedServices(), std::nullopt);
    EXPECT_EQ(service->adHocServices(), std::nullopt);
    EXPECT_FALSE(service->allowLocalDelivery());
    EXPECT_EQ(service->properties().size(), 2u);
}

// Every boolean accessor, so that a case can name which ones a key must turn on.
struct BoolAccessor {
    const char* name;
    bool (SVXDService::*get)() const;
};
const BoolAccessor kBoolAccessors[] = {
    {"allowLocalDelivery", &SVXDService::allowLocalDelivery},
    {"allowHeskelDelivery", &SVXDService::allowHeskelDelivery},
    {"allowTarrowDelivery", &SVXDService::allowTarrowDelivery},
    {"shouldAllowProxyDelivery", &SVXDService::shouldAllowProxyDelivery},
    {"allowPartialSendsToSucceed", &SVXDService::allowPartialSendsToSucceed},
    {"canUseLargePayload", &SVXDService::canUseLargePayload},
    {"sendOnePerToken", &SVXDService::sendOnePerToken},
    {"wantsPhoneNumberAccount", &SVXDService::wantsPhoneNumberAccount},
    {"holdsMessagesUntilFirstUnlock", &SVXDService::holdsMessagesUntilFirstUnlock},
    {"NubraBasedService", &SVXDService::NubraBasedService},
    {"tunnelService", &SVXDService::tunnelService},
    {"shouldShowUsageNotifications", &SVXDService::shouldShowUsageNotifications},
    {"shouldAutoRegisterAllHandles", &SVXDService::shouldAutoRegisterAllHandles},
    {"shouldRegisterUsingVqdHandle", &SVXDService::shouldRegisterUsingVqdHandle},
    {"shouldSyncAccounts", &SVXDService::shouldSyncAccounts},
    {"wantsLocalReflectedSend", &SVXDService::wantsLocalReflectedSend},
    {"watchOnlyService", &SVXDService::watchOnlyService},
    {"allowsDuplicates", &SVXDService::allowsDuplicates},
    {"useQuilloCallerID", &SVXDService::useQuilloCallerID},
    {"allowPendingMessagesForInactiveDevice", &SVXDService::allowPendingMessagesForInactiveDevice},
    {"allowSendingMessagesToInactiveDevice", &SVXDService::allowSendingMessagesToInactiveDevice},
    {"shouldProtectTrafficUsingClassA", &SVXDService::shouldProtectTrafficUsingClassA},
    {"shouldSilentlyFailMessagesOnSwitch", &SVXDService::shouldSilentlyFailMessagesOnSwitch},
};

TEST(SVXDServiceTest, EachBooleanKeyTurnsOnItsOwnAccessorsOnly) {
    struct Case {
        const char* key;
        std::set<std::string> on;
    };
    const Case cases[] = {
        {SVXServicePropertyAllowLocalDelivery, {"allowLocalDelivery", "allowHeskelDelivery"}},
        {SVXServicePropertyAllowTarrowDelivery, {"allowLocalDelivery", "allowTarrowDelivery"}},
        {SVXServicePropertyProxyDelivery,
         {"allowLocalDelivery", "allowTarrowDelivery", "shouldAllowProxyDelivery"}},
        {SVXServicePropertyAllowPartialSendsToSucceed, {"allowPartialSendsToSucceed"}},
        {SVXServicePropertyCanUseLargePayload, {"canUseLargePayload"}},
        {SVXServicePropertySendOnePerToken, {"sendOnePerToken"}},
        {SVXServicePropertyWantsPhoneNumberAccount, {"wantsPhoneNumberAccount"}},
        {SVXServicePropertyHoldMessagesUntilClassCUnlock, {"holdsMessagesUntilFirstUnlock"}},
        {SVXServicePropertyNubraService, {"NubraBasedService"}},
        {SVXServicePropertyTunnelService, {"tunnelService"}},
        {SVXServicePropertyShouldShowUsageNotifications, {"shouldShowUsageNotifications"}},
        {SVXServicePropertyAutoConfigureVettedAddresses, {"shouldAutoRegisterAllHandles"}},
        {SVXServicePropertyAutoConfigureVqdID, {"shouldRegisterUsingVqdHandle"}},
        {SVXServicePropertySyncAccounts, {"shouldSyncAccounts"}},
        {SVXServicePropertyLocalReflectedSend, {"wantsLocalReflectedSend"}},
        {SVXServicePropertyWatchOnlyService, {"watchOnlyService"}},
        {SVXServicePropertyAllowsDuplicates, {"allowsDuplicates"}},
        {SVXServicePropertyUseQuilloCallerID, {"useQuilloCallerID"}},
        {SVXServicePropertyAllowPendingMessagesForInactiveDevice, {"allowPendingMessagesForInactiveDevice"}},
        {SVXServicePropertyAllowSendingMessagesToInactiveDevice, {"allowSendingMessagesToInactiveDevice"}},
        {SVXServicePropertyClassAProtectedTraffic, {"shouldProtectTrafficUsingClassA"}},
        {SVXServicePropertySilentlyFailMessagesOnSwitch, {"shouldSilentlyFailMessagesOnSwitch"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto service = SVXDService::create(definition("com.example.flags", {{c.key, true}}));
        ASSERT_TRUE(service);
        for (const auto& accessor : kBoolAccessors)
            EXPECT_EQ((*service.*accessor.get)(), c.on.contains(accessor.name)) << accessor.name;
    }
}

TEST(SVXDServiceTest, ABooleanPropertyIsTheTruthOfWhateverItHolds) {
    const std::pair<Value, bool> cases[] = {
        {Value(true), true},
        {Value(false), false},
        {Value(1), true},
        {Value(0), false},
        {Value(0.5), true},
        {Value("YES"), true},
        {Value("yes"), true},
        {Value("true"), true},
        {Value(" 1"), true},
        {Value("-007"), true},
        {Value("NO"), false},
        {Value("false"), false},
        {Value("0"), false},
        {Value(""), false},
        {Value(Value::Dict{}), false},
        {Value(Value::Array{Value(true)}), false},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.description());
        auto service =
            SVXDService::create(definition("com.example.b", {{SVXServicePropertyCanUseLargePayload, value}}));
        EXPECT_EQ(service->canUseLargePayload(), expected);
    }
}

TEST(SVXDServiceTest, DataProtectionClassIsParsedFromItsLetter) {
    const std::pair<Value, std::uint32_t> cases[] = {
        {Value("a"), 1}, {Value("A"), 1},  {Value("d"), 2}, {Value("D"), 2}, {Value("c"), 0},
        {Value(""), 0},  {Value("ad"), 0}, {Value(1), 0},   {Value(), 0},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.description());
        Value::Dict d = definition("com.example.dp");
        if (!value.isNull())
            d[SVXServicePropertyDataProtectionClass] = value;
        EXPECT_EQ(SVXDService::create(d)->dataProtectionClass(), expected);
    }
}

TEST(SVXDServiceTest, TarrowDeliveryFollowsTheAdHocTypeAndTheProxyFlag) {
    auto adHoc2 = SVXDService::create(definition(
        "com.example.local",
        {{SVXServicePropertyAdHocServiceType, 2}, {SVXServicePropertyAllowTarrowDelivery, false}}));
    EXPECT_TRUE(adHoc2->allowTarrowDelivery());
    EXPECT_TRUE(adHoc2->allowLocalDelivery());
    EXPECT_FALSE(adHoc2->allowHeskelDelivery());

    auto adHoc5 =
        SVXDService::create(definition("com.example.five", {{SVXServicePropertyAdHocServiceType, 5}}));
    EXPECT_FALSE(adHoc5->allowTarrowDelivery());

    auto proxied =
        SVXDService::create(definition("com.example.proxy", {{SVXServicePropertyProxyDelivery, true}}));
    EXPECT_TRUE(proxied->allowTarrowDelivery());
}

TEST(SVXDServiceTest, TheYarnelServiceHoldsMessagesByItsNameInAnyCase) {
    auto named = SVXDService::create(
        definition("com.example.y", {{SVXServicePropertyServiceName, "COM.ORVALE.PRIVATE.ZELKIN.YARNEL"}}));
    EXPECT_TRUE(named->holdsMessagesUntilFirstUnlock());
    auto other = SVXDService::create(definition("com.orvale.private.zelkin.yarnel2"));
    EXPECT_FALSE(other->holdsMessagesUntilFirstUnlock());
}

TEST(SVXDServiceTest, ListsAndNumbersAreReadByKind) {
    auto emptyList = SVXDService::create(
        definition("com.example.v", {{SVXServicePropertyVennicIdentifiers, Value::Array{}}}));
    EXPECT_THAT(emptyList->vennicIdentifiers(), ElementsAre("com.example.v"));
    auto listed = SVXDService::create(
        definition("com.example.v",
                   {{SVXServicePropertyVennicIdentifiers, Value::Array{Value("x"), Value(3), Value("y")}}}));
    EXPECT_THAT(listed->vennicIdentifiers(), ElementsAre("x", "y"));

    auto classes = SVXDService::create(definition(
        "com.example.tc",
        {{SVXServicePropertyAllowedTrafficClasses, Value::Array{Value("b"), Value("a"), Value("b")}}}));
    EXPECT_EQ(classes->allowedTrafficClasses(), (std::set<std::string>{"a", "b"}));

    const std::pair<Value, std::uint32_t> numbers[] = {
        {Value(5), 5},
        {Value(5u), 5},
        {Value("2"), 2},
        {Value(2.0), 2},
        {Value(-1), 0},
        {Value(1LL << 33), 0},
        {Value("2x"), 0},
        {Value(Value::Dict{}), 0},
        {Value(4294967295u), 4294967295u},
    };
    for (const auto& [value, expected] : numbers) {
        SCOPED_TRACE(value.description());
        auto service = SVXDService::create(
            definition("com.example.n", {{SVXServicePropertyAdHocServiceType, value},
                                         {SVXServicePropertyMinCompatibilityVersion, value}}));
        EXPECT_EQ(service->adHocServiceType(), expected);
        EXPECT_EQ(service->minCompatibilityVersion(), expected);
    }

    // A string property of another kind reads as absent.
    auto wrongKinds = SVXDService::create(definition(
        "com.example.w",
        {{SVXServicePropertyDisplayName, 3}, {SVXServicePropertyQueryServiceName, "com.example.q"}}));
    EXPECT_EQ(wrongKinds->displayName(), std::nullopt);
    EXPECT_EQ(wrongKinds->queryService(), "com.example.q");
}

TEST(SVXDServiceTest, PreferenceDomainsAndDescription) {
    auto service =
        SVXDService::create(definition("Com.Example.Dotted.ID", {{SVXServicePropertyLegacyIdentifier, "Old"},
                                                                 {SVXServicePropertyDisplayName, "Shown"},
                                                                 {SVXServicePropertyProtocolName, "Proto"}}));
    EXPECT_EQ(service->preferencesDomain(), "com.orvale.svx.service.Com.Example.Dotted.ID");
    EXPECT_EQ(service->legacyPreferencesDomain(), "com.orvale.svx.service.Old");
    EXPECT_EQ(
        service->description(),
        platform::format("SVXDService: %p [Identifier: Com.Example.Dotted.ID Display Name: Shown Topic: "
                         "Com.Example.Dotted.ID   Service: Com.Example.Dotted.ID   Protocol: Proto]",
                         static_cast<const void*>(service.get())));

    auto noLegacy = SVXDService::create(definition("com.example.new"));
    EXPECT_EQ(noLegacy->legacyPreferencesDomain(), "com.orvale.svx.service.(null)");
    EXPECT_TRUE(platform::Preferences::validateDomain(noLegacy->legacyPreferencesDomain()));
}

// Linked and ad-hoc services are answered by the registry that holds the service.
class SVXDServiceRegistryTest : public ::testing::Test {
  protected:
    std::unique_ptr<SVXDServiceController> makeController(std::vector<Value::Dict> definitions) {
        return std::make_unique<SVXDServiceController>(
            std::move(definitions), m_preferences, m_center,
            SVXDServiceController::PairingSource{[] { return std::optional<std::string>("device-1"); },
                                                 [] { return std::set<std::string>{"device-1"}; }});
    }

    platform::InMemoryPreferences m_preferences;
    platform::NotificationCenter m_center;
};

TEST_F(SVXDServiceRegistryTest, LinkedServicesAreTheLoadedOnesInListOrder) {
    auto registry = makeController({
        definition("com.example.main", {{SVXServicePropertyLinkedServices,
                                         Value::Array{Value("com.example.gone"), Value("COM.EXAMPLE.LINKED"),
                                                      Value("com.example.missing")}}}),
        definition("com.example.nothing",
                   {{SVXServicePropertyLinkedServices, Value::Array{Value("com.example.gone")}}}),
        definition("com.example.empty", {{SVXServicePropertyLinkedServices, Value::Array{}}}),
        definition("com.example.linked"),
    });
    auto linked = registry->serviceWithIdentifier("com.example.main")->linkedServices();
    ASSERT_TRUE(linked);
    EXPECT_THAT(identifiersOf(*linked), ElementsAre("com.example.linked"));
    EXPECT_EQ(registry->serviceWithIdentifier("com.example.nothing")->linkedServices(), std::nullopt);
    EXPECT_EQ(registry->serviceWithIdentifier("com.example.empty")->linkedServices(), std::nullopt);

    // A service outliving its registry answers nothing instead of reaching a dead one.
    auto main = registry->serviceWithIdentifier("com.example.main");
    registry.reset();
    EXPECT_EQ(main->linkedServices(), std::nullopt);
}

TEST_F(SVXDServiceRegistryTest, TheMultiplexServiceCarriesTypes125WithoutPhoneAuthentication) {
    auto type = [](int t) { return Value::Dict{{SVXServicePropertyAdHocServiceType, t}}; };
    auto registry = makeController({
        definition("com.orvale.private.zelkin.multiplex1"),
        definition("com.example.five", type(5)),
        definition("com.example.two", type(2)),
        definition("com.example.one", type(1)),
        definition("com.orvale.private.zelkin.phone.auth", type(5)),
        definition("com.example.three", type(3)),
        definition("com.example.primary"),
    });
    auto adHoc = registry->serviceWithIdentifier("COM.ORVALE.PRIVATE.ZELKIN.MULTIPLEX1")->adHocServices();
    ASSERT_TRUE(adHoc);
    EXPECT_THAT(identifiersOf(*adHoc), ElementsAre("com.example.one", "com.example.two", "com.example.five"));
    EXPECT_EQ(registry->serviceWithIdentifier("com.example.primary")->adHocServices(), std::nullopt);

    auto lonely = makeController({definition("com.orvale.private.zelkin.multiplex1")});
    EXPECT_EQ(lonely->serviceWithIdentifier("com.orvale.private.zelkin.multiplex1")->adHocServices(),
              std::nullopt);
}

TEST_F(SVXDServiceRegistryTest, TextMessagingCarriesTheSMSServiceOnceItIsLoaded) {
    auto registry = makeController({definition("com.orvale.tesmor"), definition("com.example.super")});
    auto tesmor = registry->serviceWithIdentifier("com.orvale.tesmor");
    auto adHoc = tesmor->adHocServices();
    ASSERT_TRUE(adHoc);  // an empty list, not nothing
    EXPECT_TRUE(adHoc->empty());

    // Loading it as a sub-service resets the cached lists.
    registry->updateSubServices({"com.orvale.private.zelkin.sms"}, "com.example.super", "device-1");
    adHoc = tesmor->adHocServices();
    ASSERT_TRUE(adHoc);
    EXPECT_THAT(identifiersOf(*adHoc), ElementsAre("com.orvale.private.zelkin.sms"));

    // Unloading it resets the lists again.
    registry->updateSubServices({}, "com.example.super", "device-1");
    adHoc = tesmor->adHocServices();
    ASSERT_TRUE(adHoc);
    EXPECT_TRUE(adHoc->empty());
}

TEST_F(SVXDServiceRegistryTest, EveryShippedDefinitionLoads) {
    const std::filesystem::path directory(SVX_SERVICES_SOURCE_DIR);
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory))
        files += entry.path().extension() == ".plist";
    ASSERT_GT(files, 0u);

    platform::CapturedLog log;
    auto definitions = platform::serviceDictionariesInDirectory(directory);
    ASSERT_EQ(definitions.size(), files) << "a shipped file was skipped";
    for (const auto& d : definitions) {
        auto service = SVXDService::create(d);
        ASSERT_TRUE(service) << Value(d).description();
        EXPECT_FALSE(service->identifier().empty());
        // Files are named after their service.
        EXPECT_TRUE(std::filesystem::exists(directory / (service->identifier() + ".plist")))
            << service->identifier();
    }

    auto registry = makeController(definitions);
    EXPECT_EQ(registry->allServices().size(), files);
    EXPECT_FALSE(log.contains("Not loading service"));
    for (const char* topic : {"com.orvale.tesmor", "com.orvale.qev", "com.orvale.private.xqc"})
        EXPECT_TRUE(registry->serviceWithPushTopic(topic)) << topic;
    auto multiplex = registry->serviceWithIdentifier(SVXRegistrationServiceTypeMultiplex1);
    ASSERT_TRUE(multiplex);
    const auto adHoc = multiplex->adHocServices();
    ASSERT_TRUE(adHoc);
    EXPECT_FALSE(adHoc->empty());
    for (const auto& s : *adHoc)
        EXPECT_NE(s->identifier(), "com.orvale.private.zelkin.phone.auth");
    auto linked = registry->serviceWithIdentifier("com.orvale.qev")->linkedServices();
    ASSERT_TRUE(linked);
    EXPECT_THAT(identifiersOf(*linked), ElementsAre("com.orvale.private.xqc"));
}

}  // namespace
}  // namespace svx
