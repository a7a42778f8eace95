#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/service_properties.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The pairing manager, the stored device properties, the local link and the client broadcasts as
// an account sees them.
std::shared_ptr<accounttest::FakeAccountEnvironment> devicesEnvironment() {
    auto env = std::make_shared<accounttest::FakeAccountEnvironment>();
    env->allEnabled = true;
    env->broadcastsReachClients = true;
    env->onBroadcast = [](SVXDAccountBroadcaster broadcaster) {
        EXPECT_EQ(broadcaster, SVXDAccountBroadcaster::ListenersIgnoringServiceListener);
    };
    return env;
}

const Value::Data kOwnToken{0x01};

struct Entry {
    std::string service = "svc.chat";
    Value::Data token{};
    std::optional<std::string> uniqueID{};
    std::vector<std::string> uris{};
    double date = 0;
    std::optional<std::vector<std::string>> subServices{};
};

Value entry(const Entry& e) {
    Value::Dict privateData;
    if (e.uniqueID)
        privateData[SVXPrivateDeviceDataUniqueID] = Value(*e.uniqueID);
    privateData[SVXPrivateDeviceDataRegistrationDate] = Value(e.date);
    Value::Array identities;
    for (const auto& uri : e.uris)
        identities.push_back(Value(Value::Dict{{SVXDevicePropertyIdentitiesURI, Value(uri)}}));
    Value::Dict dict{{SVXDevicePropertyService, Value(e.service)},
                     {SVXDevicePropertyPushToken, Value(e.token)},
                     {SVXDevicePropertyIdentities, Value(std::move(identities))},
                     {SVXDevicePropertyPrivateDeviceData, Value(std::move(privateData))}};
    if (e.subServices) {
        Value::Array subs;
        for (const auto& s : *e.subServices)
            subs.push_back(Value(s));
        dict[SVXDevicePropertySubServices] = Value(std::move(subs));
    }
    return Value(std::move(dict));
}

std::string idOf(const Value& device) {
    const auto* id = device[SVXDevicePropertyIdentifierOverride].asString();
    return id ? *id : "?";
}

std::vector<std::string> idsOf(const Value::Array& list) {
    std::vector<std::string> out;
    for (const auto& device : list)
        out.push_back(idOf(device));
    return out;
}

class AccountDevicesTest : public ::testing::Test {
  protected:
    platform::ManualDispatcher dispatcher;
    std::shared_ptr<accounttest::FakeAccountEnvironment> env = devicesEnvironment();

    static std::shared_ptr<SVXDService> makeService(const std::string& identifier, const std::string& topic,
                                                    long long adHocType = 0) {
        Value::Dict extra;
        if (adHocType != 0)
            extra[SVXServicePropertyAdHocServiceType] = Value(adHocType);
        return accounttest::makeServiceWithTopic(identifier, topic, std::move(extra));
    }

    // A primary Orvale ID account "A1" whose registration lists `entries`.
    std::shared_ptr<SVXDAccount> makeAccount(std::vector<Value> entries,
                                             const std::string& identifier = "svc.chat",
                                             const std::string& topic = "svc.chat.topic") {
        auto account = SVXDAccount::createWithDictionary(
            Value(Value::Dict{{kSVXServiceDefaultsAccountTypeKey, Value(1)}}), makeService(identifier, topic),
            "A1", env);
        EXPECT_TRUE(account);
        SVXOrvaleRegistration::Fields fields;
        fields.pushToken = kOwnToken;
        fields.dependantRegistrations = std::move(entries);
        account->setRegistration(std::make_shared<SVXOrvaleRegistration>(std::move(fields)));
        env->hold(account);
        return account;
    }

    // An account of an ad-hoc service of that type riding on "A1".
    std::shared_ptr<SVXDAccount> makeAdHocAccount(long long adHocType) {
        auto account = SVXDAccount::createWithDictionary(
            Value(Value::Dict{{kSVXServiceDefaultsAccountTypeKey, Value(1)},
                              {kSVXServiceDefaultsPrimaryServiceNameKey, Value("svc.chat")},
                              {kSVXServiceDefaultsPrimaryAccountKey, Value("A1")}}),
            makeService("svc.sub", "svc.sub.topic", adHocType), "H1", env);
        EXPECT_TRUE(account);
        return account;
    }
};

TEST_F(AccountDevicesTest, MergedListHoldsTheOtherDevicesWithTheActivePairedDeviceFlagged) {
    env->pairing.activeUniqueID = "phone-1";  // letter case does not matter here
    env->pairing.allUniqueIDs = {"PHONE-1", "WATCH-2"};
    env->pairing.isPaired = true;
    env->pairing.pairingProtocolVersion = 7;
    env->pairing.activeLinkUUID = "LINK-P";
    env->pairing.activePrivateData = {{"pairing", Value("yes")}};
    env->pairing.devices["watch-2"] = {{SVXDevicePropertyIdentifierOverride, Value("WATCH-2")}};
    // Stored properties win over what the merge set.
    env->properties["OTHER-3"] = {{SVXDevicePropertyLocallyPresent, Value(true)}};
    auto account = makeAccount({
        entry({.token = kOwnToken, .uniqueID = "SELF"}),  // this device
        entry({.service = "svc.other", .token = {9}, .uniqueID = "ELSEWHERE"}),
        entry({.service = "SVC.CHAT", .token = {2}, .uniqueID = "PHONE-1", .uris = {"tel:+1"}}),
        entry({.token = {3}, .uniqueID = "OTHER-3"}),
    });

    const Value::Array list = account->dependentRegistrations();
    EXPECT_THAT(idsOf(list), ::testing::UnorderedElementsAre("PHONE-1", "OTHER-3", "WATCH-2"));
    for (const Value& device : list) {
        SCOPED_TRACE(idOf(device));
        EXPECT_EQ(device[SVXDevicePropertyService], Value("svc.chat"));
        const bool active = idOf(device) == "PHONE-1";
        if (idOf(device) == "WATCH-2")
            continue;  // the pairing manager's own map, as it is
        EXPECT_EQ(device[SVXDevicePropertyDefaultPairedDevice], Value(active));
        EXPECT_EQ(device[SVXDevicePropertyIsActivePairedDevice], Value(active));
        EXPECT_EQ(device[SVXDevicePropertyDefaultLocalDevice], Value(active));
        // The active device is present; OTHER-3 is so by its stored properties.
        EXPECT_EQ(device[SVXDevicePropertyLocallyPresent], Value(true));
        if (active) {
            EXPECT_EQ(device[SVXDevicePropertyPairingProtocolVersion], Value(7u));
            EXPECT_FALSE(device.contains(SVXDevicePropertyMinCompatibilityVersion));
            EXPECT_EQ(device[SVXDevicePropertyLinkUUID], Value("LINK-P"));
            EXPECT_EQ(device[SVXDevicePropertyPrivateDeviceData]["pairing"], Value("yes"));
            EXPECT_EQ(device[SVXDevicePropertyPrivateDeviceData][SVXPrivateDeviceDataUniqueID],
                      Value("PHONE-1"));
        }
    }

    auto defaultPaired = account->defaultPairedDependentRegistration();
    ASSERT_TRUE(defaultPaired);
    EXPECT_EQ(idOf(Value(*defaultPaired)), "PHONE-1");
    EXPECT_THAT(idsOf(account->dependentRegistrationsForDefaultPairedDevice(true)), ElementsAre("PHONE-1"));
    auto matched = account->dependentRegistrationMatchingUUID("other-3");
    ASSERT_TRUE(matched);
    EXPECT_EQ(idOf(Value(*matched)), "OTHER-3");
    EXPECT_FALSE(account->dependentRegistrationMatchingUUID("SELF"));
}

TEST_F(AccountDevicesTest, APairedDeviceTheServerDidNotListComesFromThePairingManager) {
    env->pairing.activeUniqueID = "PHONE-1";
    env->pairing.allUniqueIDs = {"PHONE-1"};
    env->pairing.isPaired = true;
    env->pairing.activeDevice = Value::Dict{{SVXDevicePropertyIdentifierOverride, Value("PHONE-1")},
                                            {SVXDevicePropertyDefaultPairedDevice, Value(true)},
                                            {SVXDevicePropertyService, Value("paired")}};
    auto account = makeAccount({});
    const Value::Array list = account->dependentRegistrations();
    ASSERT_THAT(idsOf(list), ElementsAre("PHONE-1"));
    EXPECT_EQ(list[0][SVXDevicePropertyService], Value("svc.chat"));
    EXPECT_TRUE(account->defaultPairedDependentRegistration());

    // Without the flag in the pairing manager's own map it is listed but not the default.
    env->pairing.activeDevice->erase(SVXDevicePropertyDefaultPairedDevice);
    EXPECT_FALSE(account->defaultPairedDependentRegistration());
    // Nothing from the server and nothing paired: nothing at all.
    env->pairing = {};
    EXPECT_THAT(account->dependentRegistrations(), IsEmpty());
}

TEST_F(AccountDevicesTest, DuplicatesKeepTheLaterRegistrationAndOnEqualDatesTheFirst) {
    struct Case {
        double firstDate, secondDate;
        std::string kept;
    };
    for (const auto& c : {Case{1, 2, "second"}, Case{2, 2, "first"}, Case{3, 1, "first"}}) {
        SCOPED_TRACE(c.kept + " at " + std::to_string(c.firstDate) + "/" + std::to_string(c.secondDate));
        auto account = makeAccount(
            {entry({.token = {2}, .uniqueID = "D", .uris = {"mailto:first"}, .date = c.firstDate}),
             entry({.token = {3}, .uniqueID = "D", .uris = {"mailto:second"}, .date = c.secondDate})});
        const Value::Array list = account->dependentRegistrations();
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0][SVXDevicePropertyIdentities].at(0)[SVXDevicePropertyIdentitiesURI],
                  Value("mailto:" + c.kept));
    }
}

TEST_F(AccountDevicesTest, SubServicesCountOnlyForAdHocTypesOtherThanZeroAndFive) {
    struct Case {
        long long adHocType;
        bool listedWithoutSubService;
    };
    for (const auto& c : {Case{0, true}, Case{5, true}, Case{1, false}}) {
        SCOPED_TRACE(c.adHocType);
        auto primary = makeAccount({entry({.token = {2}, .uniqueID = "PLAIN"}),
                                    entry({.token = {3}, .uniqueID = "SUB", .subServices = {{"svc.sub"}}})});
        auto adHoc = makeAdHocAccount(c.adHocType);
        // The server lists the devices under the primary service.
        const Value::Array list = adHoc->dependentRegistrations();
        if (c.listedWithoutSubService)
            EXPECT_THAT(idsOf(list), ::testing::UnorderedElementsAre("PLAIN", "SUB"));
        else
            EXPECT_THAT(idsOf(list), ElementsAre("SUB"));
        EXPECT_EQ(list.at(0)[SVXDevicePropertyService], Value("svc.sub"));
    }
}

TEST_F(AccountDevicesTest, URIAndTokenLookupsFindTheDeviceAndNameTheDefaultPairedOne) {
    env->pairing.activeUniqueID = "PHONE-1";
    env->pairing.isPaired = true;
    auto account = makeAccount({entry({.token = {2}, .uniqueID = "PHONE-1", .uris = {"tel:+1"}}),
                                entry({.token = {3}, .uniqueID = "OTHER-3", .uris = {"mailto:A@X"}})});
    env->properties["OTHER-3"] = {{SVXDevicePropertyLinkUUID, Value("LINK-3")}};

    std::optional<std::string> uniqueID, link;
    account->findDeviceUniqueID(&uniqueID, &link, "TEL:+1", Value::Data{2});
    EXPECT_EQ(uniqueID, SVXDeviceDefaultPairedDeviceUniqueID);
    EXPECT_EQ(link, SVXDeviceDefaultPairedDeviceUniqueID);

    uniqueID.reset();
    link.reset();
    account->findDeviceUniqueID(&uniqueID, &link, "mailto:a@x", Value::Data{3});
    EXPECT_EQ(uniqueID, "OTHER-3");
    EXPECT_EQ(link, "LINK-3");
    // An output nobody asked for is left alone; a wrong token finds nothing.
    std::optional<std::string> untouched = "keep";
    account->findDeviceUniqueID(&untouched, nullptr, "mailto:a@x", Value::Data{2});
    EXPECT_EQ(untouched, "keep");
    account->findDeviceUniqueID(&untouched, nullptr, std::nullopt, Value::Data{3});
    EXPECT_EQ(untouched, "keep");
    SVXDAccount::dependentRegistrationFindDeviceUniqueID(nullptr, &untouched, nullptr, "mailto:a@x", {3});
    EXPECT_EQ(untouched, "keep");

    EXPECT_TRUE(account->hasDependentRegistrationWithURI("Mailto:A@x", Value::Data{3}));
    EXPECT_FALSE(account->hasDependentRegistrationWithURI("mailto:a@x", Value::Data{2}));
    EXPECT_FALSE(account->hasDependentRegistrationWithURI("mailto:a@x", std::nullopt));
    EXPECT_FALSE(account->hasDependentRegistrationWithURI(std::nullopt, Value::Data{3}));
}

TEST_F(AccountDevicesTest, SenderIDOfALinkUUIDNeedsTheDeviceToBeTheLockedPeer) {
    auto account = makeAccount(
        {entry({.token = {3}, .uniqueID = "OTHER-3"}), entry({.token = {4}, .uniqueID = "FOURTH"})});
    env->properties["OTHER-3"] = {{SVXDevicePropertyLinkUUID, Value("LINK-3")}};
    env->properties["FOURTH"] = {{SVXDevicePropertyLinkUUID, Value("LINK-4")}};
    env->lockedPeers["LINK-3"] = "OTHER-3";
    env->lockedPeers["LINK-4"] = "OTHER-3";  // locked to another device
    EXPECT_EQ(account->fromIDForHzqUUID("LINK-3"), SVXCopyIDForDeviceUniqueID("OTHER-3"));
    EXPECT_FALSE(account->fromIDForHzqUUID("LINK-4"));
    EXPECT_FALSE(account->fromIDForHzqUUID("LINK-9"));
    EXPECT_FALSE(account->fromIDForHzqUUID(std::nullopt));
}

TEST_F(AccountDevicesTest, PairingChangesReachTheClientsOfTheService) {
    const Value device(Value::Dict{{SVXDevicePropertyIdentifierOverride, Value("PHONE-1")}});
    auto account = makeAccount({entry({.token = {2}, .uniqueID = "OTHER"})});
    account->didAddPairedDevice(device);
    account->didRemovePairedDevice(device);
    account->didUpdatePairedDevice(device);
    account->didUpdateProtocolForPairedDevice(device);  // not a service that follows the protocol
    account->didAddPairedDevice(Value());
    account->didUpdatePairedDevice(Value("not a map"));
    ASSERT_EQ(env->broadcasts.size(), 3u);
    EXPECT_EQ(env->broadcasts[0].selector, "account:localDeviceAdded:");
    EXPECT_EQ(env->broadcasts[0].uniqueID, "A1");
    EXPECT_EQ(env->broadcasts[0].value[SVXDevicePropertyService], Value("svc.chat"));
    EXPECT_EQ(env->broadcasts[1].selector, "account:localDeviceRemoved:");
    EXPECT_EQ(env->broadcasts[1].value, device);
    EXPECT_EQ(env->broadcasts[2].selector, "account:dependentDevicesUpdated:");
    EXPECT_EQ(env->broadcasts[2].value.size(), 1u);

    env->broadcasts.clear();
    auto registry = makeAccount({}, "svc.registry", "com.orvale.private.zelkin.BluetoothRegistry");
    registry->didUpdateProtocolForPairedDevice(device);
    ASSERT_EQ(env->broadcasts.size(), 1u);
    EXPECT_EQ(env->broadcasts[0].selector, "account:dependentDevicesUpdated:");
}

TEST(DeviceIDsTest, SenderIDFormsRoundTrip) {
    std::string uri;
    auto token = SVXStripPotentialTokenURI(SVXTokenURIForToken({0xab, 0x01}, "tel:+1"), &uri);
    ASSERT_TRUE(token);
    EXPECT_EQ(*token, (Value::Data{0xab, 0x01}));
    EXPECT_EQ(uri, "tel:+1");
    for (const char* bad : {"token:", "token:abc/x", "token:zz/x", "tel:+1"})
        EXPECT_FALSE(SVXStripPotentialTokenURI(bad)) << bad;
    EXPECT_EQ(SVXStripJqzIDPrefix(SVXCopyIDForDeviceUniqueID("ID-1")), "ID-1");
    EXPECT_EQ(SVXBestGuessURI("a@x"), "mailto:a@x");
    EXPECT_EQ(SVXBestGuessURI("+1 555"), "tel:+1 555");
    EXPECT_EQ(SVXBestGuessURI("tel:+1"), "tel:+1");
}

}  // namespace
}  // namespace svx
