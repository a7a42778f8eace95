#include "daemon/delivery/account_destinations.h"

#include "daemon/delivery/account_remote_send.h"
#include "daemon/identity/encryption_controller.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/service_properties.h"
#include "daemon/delivery/account_send_test_support.h"
#include "platform/manual_dispatcher.h"
#include "platform/peer_uri.h"
#include "platform/preferences.h"

namespace svx {
namespace {

using platform::Value;
namespace send = SVXDAccountSend;

const std::string kPlaceholder = SVXDeviceDefaultPairedDeviceUniqueID;

Value device(const std::string& uniqueID, Value::Data token, const std::string& uri,
             const std::string& link) {
    return Value(
        Value::Dict{{SVXDevicePropertyService, Value("svc.chat")},
                    {SVXDevicePropertyPushToken, Value(std::move(token))},
                    {SVXDevicePropertyLinkUUID, Value(link)},
                    {SVXDevicePropertyIdentities,
                     Value(Value::Array{Value(Value::Dict{{SVXDevicePropertyIdentitiesURI, Value(uri)}})})},
                    {SVXDevicePropertyPrivateDeviceData,
                     Value(Value::Dict{{SVXPrivateDeviceDataUniqueID, Value(uniqueID)}})}});
}

const std::string kPhoneToken = platform::SVXTokenURIForToken({0xA1}, "tel:+15550002");
const std::string kWatchToken = platform::SVXTokenURIForToken({0xB2}, "mailto:me@example.com");
const std::string kTabletToken = platform::SVXTokenURIForToken({0xC3}, "tel:+15550003");

class DestinationsTest : public ::testing::Test {
  protected:
    platform::ManualDispatcher dispatcher;
    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    std::shared_ptr<accounttest::FakeAccountEnvironment> env = testing_support::enabledAccountEnvironment();
    platform::CapturedLog log;

    void SetUp() override {
        platform::Preferences::setSharedForTesting(preferences);
        send::resetLocalDeliverySwitchForTesting();
    }
    void TearDown() override {
        platform::Preferences::setSharedForTesting(nullptr);
        send::resetLocalDeliverySwitchForTesting();
    }

    void setPaired(bool paired) {
        env->pairing.isPaired = paired;
        env->pairing.activeUniqueID = paired ? std::optional<std::string>("PHONE-1") : std::nullopt;
        env->pairing.allUniqueIDs = paired ? std::set<std::string>{"PHONE-1"} : std::set<std::string>{};
    }

    std::shared_ptr<SVXDAccount> makeAccount(const std::string& uniqueID, long long type,
                                             std::shared_ptr<SVXDService> service,
                                             std::vector<Value> devices) {
        SVXOrvaleRegistration::Fields fields;
        fields.dependantRegistrations = std::move(devices);
        fields.vqdHandle = "tel:+15550001";
        fields.uris = {"tel:+15550001"};
        return testing_support::makeSendAccount(env, uniqueID, type, std::move(service), std::move(fields));
    }
};

struct SplitCase {
    const char* name;
    Value::Dict service;
    bool paired;
    bool disableLocal;
    std::vector<std::string> destinations;
    std::map<std::string, std::string> local;  // destination -> device ID (bt ID follows it)
    std::vector<std::string> remote;
    bool droppedDefault = false;   // the "Dest became nil" warning
    const char* logged = nullptr;  // a line each twin logs after its prefix
};

std::map<std::string, std::string> deviceIDs(const Value::Dict& local) {
    std::map<std::string, std::string> out;
    for (const auto& [destination, entry] : local) {
        const auto* id = entry[kSVXLocalDestinationDeviceIDKey].asString();
        const auto* bt = entry[kSVXLocalDestinationBtIDKey].asString();
        out[destination] = (id ? *id : "?") + "|" + (bt ? *bt : "?");
    }
    return out;
}

// Every case through both twins: they must agree with the table and so with each other.
TEST_F(DestinationsTest, TheSplitOfBothTwinsFollowsTheTable) {
    const Value::Dict none;
    const Value::Dict heskel{{SVXServicePropertyAllowLocalDelivery, Value(true)}};
    const Value::Dict tarrowOnly{{SVXServicePropertyAllowTarrowDelivery, Value(true)}};
    const std::string placeholder = kPlaceholder + "|" + kPlaceholder;
    const std::string localURI = platform::SVXTokenURIForToken({0xA1}, "__LocalURI__");
    const std::vector<SplitCase> cases = {
        {"default device without a record goes local even without local delivery",
         none,
         false,
         false,
         {SVXDefaultPairedDevice},
         {{SVXDefaultPairedDevice, placeholder}},
         {}},
        {"default device that local delivery may not reach is dropped, never remote",
         none,
         true,
         false,
         {SVXDefaultPairedDevice},
         {},
         {},
         true},
        {"default device with local delivery goes local under its token URI",
         heskel,
         true,
         false,
         {SVXDefaultPairedDevice},
         {{kPhoneToken, placeholder}},
         {}},
        {"default device with local delivery switched off is dropped",
         heskel,
         true,
         true,
         {SVXDefaultPairedDevice},
         {},
         {},
         true},
        {"device: naming no device stays as it is and goes remote",
         heskel,
         false,
         false,
         {"device:NOPE"},
         {},
         {"device:NOPE"},
         false,
         "Didn't find matching device for uniqueID NOPE"},
        {"device: naming another device (case ignored) goes local by its token URI",
         heskel,
         false,
         false,
         {"device:watch-2"},
         {{kWatchToken, "WATCH-2|LINK-W"}},
         {},
         false,
         "Found matching device "},
        {"device: naming the default paired device goes local",
         heskel,
         true,
         false,
         {"device:phone-1"},
         {{kPhoneToken, placeholder}},
         {}},
        {"device: naming another device while a default one exists goes remote as written",
         heskel,
         true,
         false,
         {"device:WATCH-2"},
         {},
         {"device:WATCH-2"}},
        {"token: with the local-URI sentinel goes to the placeholder",
         heskel,
         false,
         false,
         {localURI},
         {{localURI, placeholder}},
         {}},
        {"token: with the sentinel and no local delivery is dropped",
         none,
         false,
         false,
         {localURI},
         {},
         {},
         true},
        {"token: of another device goes local with proximity delivery",
         heskel,
         false,
         false,
         {kWatchToken},
         {{kWatchToken, "WATCH-2|LINK-W"}},
         {}},
        {"token: of another device goes remote without proximity delivery",
         tarrowOnly,
         false,
         false,
         {kWatchToken},
         {},
         {kWatchToken}},
        {"token: of another device goes remote with local delivery switched off",
         heskel,
         false,
         true,
         {kWatchToken},
         {},
         {kWatchToken}},
        {"token: found only among the Orvale ID account's devices goes local",
         heskel,
         false,
         false,
         {kTabletToken},
         {{kTabletToken, "TABLET-3|LINK-T"}},
         {}},
        {"malformed token: is dropped", heskel, false, false, {"token:zz", "token:a1/"}, {}, {}},
        {"plain URIs go remote, repeats kept in order",
         heskel,
         false,
         false,
         {"mailto:b@example.com", "tel:+1999", "mailto:b@example.com"},
         {},
         {"mailto:b@example.com", "tel:+1999", "mailto:b@example.com"}},
        {"the same local destination twice gives one entry",
         heskel,
         false,
         false,
         {kWatchToken, kWatchToken},
         {{kWatchToken, "WATCH-2|LINK-W"}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        send::resetLocalDeliverySwitchForTesting();
        ASSERT_TRUE(
            preferences->setValue(kSVXDisableLocalDeliveryKey, Value(c.disableLocal), kSVXPreferencesDomain));
        setPaired(c.paired);
        auto service = accounttest::makeService("svc.chat", c.service);
        auto account = makeAccount("P1", 0, service,
                                   {device("PHONE-1", {0xA1}, "tel:+15550002", "LINK-P"),
                                    device("WATCH-2", {0xB2}, "mailto:me@example.com", "LINK-W")});
        auto orvale = makeAccount("O1", 1, service, {device("TABLET-3", {0xC3}, "tel:+15550003", "LINK-T")});
        auto lookup = [&](const std::shared_ptr<SVXDService>&, std::int64_t type) {
            return type == 1 ? orvale : std::shared_ptr<SVXDAccount>();
        };
        auto context = send::newSendMessageContext(*account, lookup);
        log.clear();

        Value::Dict instanceLocal, classLocal;
        std::vector<std::string> instanceRemote, classRemote;
        send::splitDestinations(*account, c.destinations, &instanceLocal, &instanceRemote, lookup);
        send::splitDestinations(c.destinations, &classLocal, &classRemote, *context);
        EXPECT_EQ(deviceIDs(instanceLocal), c.local) << "instance";
        EXPECT_EQ(instanceRemote, c.remote) << "instance";
        EXPECT_EQ(deviceIDs(classLocal), c.local) << "class";
        EXPECT_EQ(classRemote, c.remote) << "class";
        EXPECT_EQ(log.contains("(Instance) Dest became nil while trying to split destinations."),
                  c.droppedDefault);
        EXPECT_EQ(log.contains("(Class) Dest became nil while trying to split destinations."),
                  c.droppedDefault);
        if (c.logged) {
            EXPECT_TRUE(log.contains(std::string("(Instance) ") + c.logged));
            EXPECT_TRUE(log.contains(std::string("(Class) ") + c.logged));
        }
        EXPECT_TRUE(log.contains("(Instance) Split out local destinations"));
        EXPECT_TRUE(log.contains("(Class) Split out local destinations"));
        // Each twin reads the switch on its own, once.
        EXPECT_EQ(log.count("**** Local SVX connectivity is disabled, only using cloud ****"),
                  c.disableLocal ? 2u : 0u);
    }
}

// Each twin reads the switch once: a later change does not reach this process's splits, and only
// one output may be asked for; none asked for does nothing.
TEST_F(DestinationsTest, TheLocalDeliverySwitchIsReadOnceAndOutputsAreOptional) {
    auto service =
        accounttest::makeService("svc.chat", {{SVXServicePropertyAllowLocalDelivery, Value(true)}});
    auto account =
        makeAccount("P1", 0, service, {device("WATCH-2", {0xB2}, "mailto:me@example.com", "LINK-W")});
    auto context = send::newSendMessageContext(*account, nullptr);
    Value::Dict local;
    send::splitDestinations({kWatchToken}, &local, nullptr, *context);
    EXPECT_EQ(local.size(), 1u);
    ASSERT_TRUE(preferences->setValue(kSVXDisableLocalDeliveryKey, Value(true), kSVXPreferencesDomain));
    std::vector<std::string> remote;
    send::splitDestinations({kWatchToken, "tel:+1999"}, nullptr, &remote, *context);
    EXPECT_EQ(remote, std::vector<std::string>{"tel:+1999"});  // still local: read before the change
    // The instance twin reads on its own, now.
    send::splitDestinations(*account, {kWatchToken}, nullptr, &remote, nullptr);
    EXPECT_EQ(remote, std::vector<std::string>{kWatchToken});
    EXPECT_EQ(log.count("**** Local SVX connectivity is disabled, only using cloud ****"), 1u);

    send::splitDestinations({kWatchToken}, nullptr, nullptr, *context);
    EXPECT_TRUE(log.contains("No output arrays specified for _splitDestinations"));
}

struct SelfTokenCase {
    const char* name;
    std::string destination;
    std::optional<std::string> vqdHandle;
    std::vector<std::string> uris;
    std::optional<std::string> expected;
};

// Both twins resolve alike: the instance one asks the account, the class one its context.
TEST_F(DestinationsTest, SelfTokenResolutionFollowsTheTable) {
    const std::vector<SelfTokenCase> cases = {
        {"not a self-token passes unchanged", "mailto:b@example.com", "tel:+1", {}, "mailto:b@example.com"},
        {"without a URI part the handle is used",
         "self-token:b2",
         "tel:+15550001",
         {"tel:+2"},
         platform::SVXTokenURIForToken({0xB2}, "tel:+15550001")},
        {"a trailing slash is the same as no URI part",
         "self-token:b2/",
         "tel:+15550001",
         {},
         platform::SVXTokenURIForToken({0xB2}, "tel:+15550001")},
        {"without a handle the first URI is used",
         "self-token:B2",
         std::nullopt,
         {"tel:+2", "tel:+3"},
         platform::SVXTokenURIForToken({0xB2}, "tel:+2")},
        {"an empty handle falls to the URIs",
         "self-token:b2",
         "",
         {"tel:+2"},
         platform::SVXTokenURIForToken({0xB2}, "tel:+2")},
        {"neither handle nor URIs: dropped", "self-token:b2", std::nullopt, {}, std::nullopt},
        {"a URI of one of the account's devices is kept",
         "self-token:b2/mailto:me@example.com",
         std::nullopt,
         {},
         kWatchToken},
        {"a URI that names no device of the account: dropped",
         "self-token:b2/mailto:other@example.com",
         "tel:+15550001",
         {},
         std::nullopt},
        {"the right URI with another token: dropped",
         "self-token:c3/mailto:me@example.com",
         std::nullopt,
         {},
         std::nullopt},
        {"no token: dropped", "self-token:/mailto:me@example.com", "tel:+1", {}, std::nullopt},
        {"a token that is not hexadecimal: dropped", "self-token:xyz", "tel:+1", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto service = accounttest::makeService("svc.chat");
        auto account =
            makeAccount("P1", 0, service, {device("WATCH-2", {0xB2}, "mailto:me@example.com", "LINK-W")});
        account->primaryRegistration()->setVqdHandle(c.vqdHandle);
        account->primaryRegistration()->setUris(c.uris);
        auto context = send::newSendMessageContext(*account, nullptr);
        std::vector<std::string> expected;
        if (c.expected)
            expected.push_back(*c.expected);
        EXPECT_EQ(send::resolveSelfTokenDestinations(*account, {c.destination}), expected) << "instance";
        EXPECT_EQ(send::resolveSelfTokenDestinations({c.destination}, *context), expected) << "class";
    }
    EXPECT_TRUE(log.contains(
        "Couldn't resolve self-token:<1 bytes>/mailto:other@example.com to a valid dependent registration."));
    EXPECT_TRUE(log.contains("Could not construct a destination for self-token:<1 bytes>"));
}

struct ProxyCase {
    const char* name;
    long long accountType;
    std::optional<std::string> displayName;
    bool allowProxy;
    bool quillo;
    std::optional<std::string> localLoginID;
    std::vector<std::string> aliases;
    bool force;
    bool proxy;
};

TEST_F(DestinationsTest, TheProxyRuleFollowsTheTable) {
    const std::vector<ProxyCase> cases = {
        {"a local account with proxy delivery proxies", 2, "Me", true, false, std::nullopt, {}, false, true},
        {"a local account without proxy delivery does not",
         2,
         std::nullopt,
         false,
         true,
         std::nullopt,
         {},
         false,
         false},
        {"a named account never forces", 1, "Me", true, true, std::nullopt, {}, false, false},
        {"no name, proxy and the caller-ID rule: forced",
         1,
         std::nullopt,
         true,
         true,
         std::nullopt,
         {},
         true,
         true},
        {"an empty name counts as none", 1, "", true, true, "+15550001", {"+1999"}, true, true},
        {"no name but the local login among the aliases: not forced",
         0,
         std::nullopt,
         true,
         true,
         "+15550001",
         {"a@example.com", "+15550001"},
         false,
         false},
        {"an empty local login does not count", 0, std::nullopt, true, true, "", {""}, true, true},
        {"without the caller-ID rule nothing is forced",
         1,
         std::nullopt,
         true,
         false,
         std::nullopt,
         {},
         false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        send::ProxyInputs inputs{.accountType = c.accountType,
                                 .accountDisplayName = c.displayName,
                                 .serviceAllowProxyDelivery = c.allowProxy,
                                 .serviceUseQuilloCallerID = c.quillo,
                                 .serviceIdentifier = "svc.chat",
                                 .aliasStrings = c.aliases};
        std::vector<std::string> asked;
        auto localLogin = [&](std::string_view serviceIdentifier) {
            asked.emplace_back(serviceIdentifier);
            return c.localLoginID;
        };
        EXPECT_EQ(send::shouldForceProxy(inputs, localLogin), c.force);
        EXPECT_EQ(send::shouldProxyRemoteDestinations(inputs, localLogin), c.proxy);
        for (const auto& name : asked)
            EXPECT_EQ(name, "svc.chat");
    }

    // Both twins read the same inputs.
    auto service = accounttest::makeService("svc.chat", {{SVXServicePropertyProxyDelivery, Value(true)},
                                                         {SVXServicePropertyUseQuilloCallerID, Value(true)}});
    auto account = makeAccount("L1", 2, service, {});
    auto context = send::newSendMessageContext(*account, nullptr);
    const auto fromAccount = send::proxyInputs(*account);
    const auto fromContext = send::proxyInputs(*context);
    EXPECT_EQ(fromAccount.accountType, 2);
    EXPECT_EQ(fromContext.accountType, fromAccount.accountType);
    EXPECT_EQ(fromContext.accountDisplayName, fromAccount.accountDisplayName);
    EXPECT_EQ(fromContext.serviceAllowProxyDelivery, fromAccount.serviceAllowProxyDelivery);
    EXPECT_EQ(fromContext.serviceUseQuilloCallerID, fromAccount.serviceUseQuilloCallerID);
    EXPECT_EQ(fromContext.serviceIdentifier, fromAccount.serviceIdentifier);
    EXPECT_EQ(fromContext.aliasStrings, fromAccount.aliasStrings);
}

// The proxy send carries the original whole to the default paired device and passes its outcome
// on; the message's content never reaches the log.
TEST_F(DestinationsTest, TheProxySendCarriesTheOriginalAndPassesItsOutcomeOn) {
    SVXSendParameters original;
    original.message = Value::Dict{{"body", Value("private words")}};
    original.fromID = "tel:+15550001";
    original.destinations = {"tel:+1999"};
    original.command = 100;
    original.accountUniqueID = "ACC-1";
    int completions = 0;
    original.completionBlock = [&](bool sent, const std::optional<platform::Error>& error) {
        ++completions;
        EXPECT_TRUE(sent);
        EXPECT_FALSE(error);
    };
    SVXSendParameters proxy = send::proxySendParameters(original);
    EXPECT_TRUE(original.isProxiedOutgoingMessage);
    EXPECT_EQ(proxy.destinations, std::vector<std::string>{SVXDefaultPairedDevice});
    EXPECT_EQ(proxy.command, kSVXCommandProxiedOutgoingMessage);
    EXPECT_EQ(proxy.priority, 300);
    // Sent by the same account, so that its local half's fallback finds it.
    EXPECT_EQ(proxy.accountUniqueID, "ACC-1");
    ASSERT_TRUE(proxy.message);
    EXPECT_EQ(*proxy.message, original.dictionaryRepresentation());
    auto carried = SVXSendParameters::initWithDictionary(*proxy.message);
    EXPECT_EQ(carried.destinations, original.destinations);
    EXPECT_TRUE(carried.isProxiedOutgoingMessage);
    proxy.willSendBlock();
    proxy.completionBlock(true, std::nullopt);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(log.contains("Will Send Block"));
    EXPECT_TRUE(log.contains("Completiom Send Block of message called, "));
    EXPECT_TRUE(log.contains("The new params we will send locally are are "));
    EXPECT_FALSE(log.contains("private words"));
}

TEST_F(DestinationsTest, ReflectedSendAndTheDefaultDeviceRule) {
    std::vector<std::string> destinations{"tel:+1"};
    EXPECT_FALSE(send::addReflectedDestination(destinations, 130, true, true));
    EXPECT_FALSE(send::addReflectedDestination(destinations, 100, false, true));
    EXPECT_FALSE(send::addReflectedDestination(destinations, 100, true, false));
    EXPECT_EQ(destinations.size(), 1u);
    EXPECT_TRUE(send::addReflectedDestination(destinations, std::nullopt, true, true));
    EXPECT_EQ(destinations, (std::vector<std::string>{"tel:+1", SVXDefaultPairedDevice}));

    setPaired(true);
    auto proxy = accounttest::makeService("svc.chat", {{SVXServicePropertyProxyDelivery, Value(true)}});
    auto noProxy = accounttest::makeService("svc.other");
    auto a = makeAccount("A", 0, proxy, {device("PHONE-1", {0xA1}, "tel:+15550002", "LINK-P")});
    auto b = makeAccount("B", 1, proxy, {});
    using List = std::vector<std::shared_ptr<SVXDAccount>>;
    struct Case {
        const char* name;
        const SVXDService* service;
        bool paired;
        List accounts;
        std::string fromID;
        bool expected;
    } cases[] = {
        {"not paired", proxy.get(), false, {a}, "tel:+1", false},
        {"no proxy delivery", noProxy.get(), true, {a}, "tel:+1", false},
        {"the only account: always, whatever the sender", proxy.get(), true, {a}, "tel:+15550002", true},
        {"the sender is the paired device's identity", proxy.get(), true, {a, b}, "+1 (555) 000-2", false},
        {"another sender", proxy.get(), true, {a, b}, "mailto:x@example.com", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(send::shouldIncludeDefaultDeviceAsDestinationForMessageForFromID(*c.service, c.fromID,
                                                                                   c.paired, c.accounts),
                  c.expected);
    }
}

TEST(DeviceRecordTokenURITest, TheSenderIsTheFirstIdentityAsAURI) {
    Value::Dict record{
        {SVXDevicePropertyPushToken, Value(Value::Data{0x0A, 0xFF})},
        {SVXDevicePropertyIdentities,
         Value(Value::Array{Value(Value::Dict{{SVXDevicePropertyIdentitiesURI, Value("mailto:me@x.org")}}),
                            Value(Value::Dict{{SVXDevicePropertyIdentitiesURI, Value("tel:+1")}})})}};
    EXPECT_EQ(send::tokenURIForDeviceRecord(record, "svc.chat"),
              std::optional<std::string>("token:0aff/mailto:me@x.org"));
    record.erase(SVXDevicePropertyIdentities);
    EXPECT_FALSE(send::tokenURIForDeviceRecord(record, "svc.chat"));
    EXPECT_FALSE(send::tokenURIForDeviceRecord({}, "svc.chat"));
}

}  // namespace
}  // namespace svx

namespace svx {
namespace {

TEST_F(DestinationsTest, DecryptionIsIgnoredWhileTheRegistrationIsInactive) {
    auto account = makeAccount("ACC-1", 1, accounttest::makeService("svc.chat"), {});
    ASSERT_FALSE(account->isRegistrationActive());
    SVXEncryptionController encryption;
    bool called = false;
    SVXDAccountSend::decryptMessageData(
        *account, encryption, Value::Data{1, 2}, std::nullopt, "tel:+15550002", Value::Data{0x09}, 2,
        [&](const auto&, std::int64_t, bool, const auto&, std::int32_t) { called = true; });
    EXPECT_FALSE(called);
    EXPECT_TRUE(log.contains("Registration is not active on account ACC-1, ignoring..."));
}

}  // namespace
}  // namespace svx
