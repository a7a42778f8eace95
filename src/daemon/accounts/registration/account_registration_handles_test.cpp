// Handle gathering and the dependent-registration check of an account, through the real
// identity-server center over a recording HTTP delivery (the test plays the server), with the
// peer caches, key store, notification center and send path of a fake environment.
#include "daemon/accounts/registration/account_registration_handles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_send_parameters.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/accounts/device_property_keys.h"
#include "daemon/accounts/orvale_id_notification_center.h"
#include "daemon/core/service_properties.h"
#include "daemon/identity/peer_id_manager.h"
#include "daemon/identity/public_key_storage.h"
#include "daemon/registration/server/get_dependent_registration_message.h"
#include "daemon/registration/server/orvale_svx_registration_center_test_fixture.h"
#include "daemon/registration/server/profile_get_handles_message.h"
#include "platform/clock.h"
#include "platform/format.h"
#include "platform/message_delivery_http.h"
#include "platform/message_delivery_test_server.h"
#include "platform/queue.h"
#include "platform/server_bag.h"
#include "platform/system_monitor.h"

namespace svx {
namespace {

using ::testing::Contains;

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kAuthToken = "s3cr3t-auth-token";
const Value::Data kOwnToken{0x0a, 0x0b, 0x0c};

class RecordingNotices : public SVXOrvaleIDNotificationCenter {
  public:
    struct Notice {
        std::string kind;  // "available" or "usage"
        std::optional<std::string> session, orvaleID, alias, deviceName, hardwareVersion, serviceType;
    };
    void addAvailableNotificationForSession(const std::optional<std::string>& session,
                                            const std::optional<std::string>& orvaleID,
                                            const std::optional<std::string>& alias,
                                            const std::optional<std::string>& deviceName,
                                            const std::optional<std::string>& serviceType,
                                            CompletionBlock completion) override {
        notices.push_back({"available", session, orvaleID, alias, deviceName, std::nullopt, serviceType});
        accept.push_back(std::move(completion));
    }
    void addUsageNotificationForSession(const std::optional<std::string>& session,
                                        const std::optional<std::string>& orvaleID,
                                        const std::optional<std::string>& alias,
                                        const std::optional<std::string>& deviceName,
                                        const std::optional<std::string>& hardwareVersion,
                                        const std::optional<std::string>& serviceType) override {
        notices.push_back({"usage", session, orvaleID, alias, deviceName, hardwareVersion, serviceType});
    }
    std::vector<std::string> aliases(const std::string& kind) const {
        std::vector<std::string> out;
        for (const auto& n : notices)
            if (n.kind == kind)
                out.push_back(n.alias.value_or("(none)"));
        return out;
    }
    std::vector<Notice> notices;
    std::vector<CompletionBlock> accept;
};

std::string listText(const std::vector<std::string>& list) {
    return platform::format("%@", Value(Value::Array(list.begin(), list.end())));
}

Value handle(const std::string& uri, std::int64_t status, std::optional<std::string> deviceName = {}) {
    Value::Dict entry{{"uri", Value(uri)}, {"status", Value(status)}};
    if (deviceName)
        entry["device-name"] = Value(*deviceName);
    return Value(std::move(entry));
}

// A device of a dependent-registrations reply.
Value device(const Value::Data& token, const std::string& uniqueID, const std::vector<std::string>& uris,
             const std::string& service = "com.orvale.tesmor") {
    Value::Array identities;
    for (const auto& uri : uris)
        identities.emplace_back(Value::Dict{{"uri", Value(uri)}});
    return Value(Value::Dict{
        {SVXDevicePropertyService, Value(service)},
        {SVXDevicePropertyPushToken, Value(token)},
        {SVXDevicePropertyName, Value("Device " + uniqueID)},
        {SVXDevicePropertyHardwareVersion, Value("HW1,1")},
        {SVXDevicePropertyPrivateDeviceData,
         Value(Value::Dict{{SVXPrivateDeviceDataUniqueID, Value(uniqueID)}})},
        {SVXDevicePropertyIdentities, Value(std::move(identities))},
        {SVXDevicePropertyClientData,
         Value(Value::Dict{{SVXIdentityClientInfoPublicKey, Value(Value::Data{0x4b, token.at(0)})}})},
    });
}

class AccountHandlesTest : public testing::CenterRequestsTest {
  protected:
    void SetUp() override {
        CenterRequestsTest::SetUp();
        env->center = center.get();
        env->peers = &peers;
        env->keys = &keys;
        env->notices = &notices;
        env->monitor = &monitor;
        env->listsAccountsOnService = true;
        monitor.setSetupForTesting(true);
    }

    // An Orvale-ID account on `service` with those aliases (status 3 unless given) and vetted
    // aliases, holding a registered account record of its own.
    std::shared_ptr<SVXDAccount> makeAccount(std::vector<std::pair<std::string, long long>> aliases = {},
                                             std::vector<std::string> vetted = {},
                                             Value::Dict serviceExtra = {}) {
        serviceExtra[SVXServicePropertyShouldShowUsageNotifications] = Value(true);
        service = accounttest::makeServiceWithTopic("com.orvale.tesmor", "com.orvale.tesmor", serviceExtra);
        env->services = {service};
        Value::Array entries;
        for (const auto& [alias, status] : aliases)
            entries.push_back(accounttest::aliasEntry(alias, status));
        Value::Array vettedList(vetted.begin(), vetted.end());
        auto made = SVXDAccount::createWithDictionary(
            Value(accounttest::accountRecord(
                "someone@example.com", SVXAccountTypeOrvaleID, 5,
                {{kSVXServiceDefaultsAliasesKey, Value(std::move(entries))},
                 {kSVXServiceDefaultsVettedAliasesKey, Value(std::move(vettedList))}})),
            service, "U1", env);
        EXPECT_TRUE(made);
        env->hold(made);
        record = world.record(kSVXOrvaleRegistrationTypeVqdID);
        record->setMainID("someone@example.com");
        record->setProfileID("P:1");
        record->setServiceType("Tesmor");
        record->setSvxUserID("D:100");
        record->setAuthenticationCert(Value::Data{0xac, 0x01});
        record->setAuthenticationToken(kAuthToken);
        record->setPushToken(kOwnToken);
        record->setUris(std::vector<std::string>{"mailto:someone@example.com", "tel:+15550100"});
        record->setRegistrationStatus(kSVXDRegistrationStatusRegistered);
        made->setRegistration(record);
        return made;
    }

    // Answers the request at `index` as the server would.
    void answer(std::size_t index, Value::Dict reply) {
        reply.try_emplace("status", Value(0));
        ASSERT_TRUE(delivery->complete(index, reply));
    }

    // No line carries the auth token (nor the key of a device).
    void expectNoSecretsLogged() const {
        for (const auto& line : log.records())
            EXPECT_EQ(line.message.find(kAuthToken), std::string::npos) << line.message;
    }

    std::shared_ptr<accounttest::FakeAccountEnvironment> env =
        std::make_shared<accounttest::FakeAccountEnvironment>();
    SVXPeerIDManager peers;
    RecordingNotices notices;
    platform::SystemMonitor monitor;
    // Memory only: what is kept of the devices' keys, not how it is saved, is checked here.
    SVXPublicKeyStorage keys{SVXPublicKeyStorage::Collaborators{.systemMonitor = &monitor}};
    std::shared_ptr<SVXDService> service;
    std::shared_ptr<SVXOrvaleRegistration> record;
};

// ----- handles ------------------------------------------------------------------------------

TEST_F(AccountHandlesTest, GetHandlesRepliesAreClassifiedIntoVettedOfferedAndAutoRegisteredHandles) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, long long>> aliases;  // listed before, with status
        std::vector<std::string> vettedBefore;
        std::vector<Value> handles;
        std::vector<std::string> newAliases;
        std::vector<std::string> newlyAdded;
        std::vector<std::string> offered;         // alias-available notices
        std::vector<std::string> autoRegistered;  // added and validated at once
    };
    const Case cases[] = {
        {"vetted before: nothing new",
         {{"a@example.com", 3}},
         {"a@example.com"},
         {handle("mailto:a@example.com", 5051)},
         {"a@example.com"},
         {},
         {},
         {}},
        {"newly added: offered to the user",
         {},
         {},
         {handle("mailto:new@example.com", 5051, "Phone")},
         {"new@example.com"},
         {"new@example.com"},
         {"new@example.com"},
         {}},
        // The account lists it but the record has not registered it as a URI yet.
        {"listed but not vetted: registered at once",
         {{"added@example.com", 3}},
         {},
         {handle("mailto:added@example.com", 5051)},
         {"added@example.com"},
         {},
         {},
         {"added@example.com"}},
        // Registered as a URI of the record, but not on the account's alias list.
        {"registered but not listed: offered to the user",
         {},
         {},
         {handle("mailto:someone@example.com", 5051, "Phone")},
         {"someone@example.com"},
         {"someone@example.com"},
         {"someone@example.com"},
         {}},
        {"the device's own phone number: not offered",
         {},
         {},
         {handle("tel:+15550199", 5051)},
         {"+15550199"},
         {"+15550199"},
         {},
         {}},
        {"every other status: kept out of the new aliases",
         {{"b@example.com", 0}},
         {},
         {handle("mailto:b@example.com", 5052), handle("mailto:c@example.com", 5036),
          handle("mailto:d@example.com", 5038), handle("mailto:e@example.com", 5055),
          handle("mailto:f@example.com", 7000)},
         {},
         {},
         {},
         {}},
    };
    auto phone = world.record(kSVXOrvaleRegistrationTypePhoneNumber);
    phone->setMainID("+15550199");
    env->tracked = {world.record(kSVXOrvaleRegistrationTypeVqdID), phone};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        log.clear();
        notices.notices.clear();
        auto account = makeAccount(c.aliases, c.vettedBefore);
        account->updateHandles(true);
        ASSERT_EQ(delivery->messageCount(), i + 1);
        ASSERT_TRUE(sent<SVXProfileGetHandlesMessage>(i));
        EXPECT_TRUE(account->isIssuingHandlesCheck());
        answer(i, {{"handles", Value(Value::Array(c.handles.begin(), c.handles.end()))}});

        EXPECT_FALSE(account->isIssuingHandlesCheck());
        EXPECT_TRUE(account->dateOfLastHandlesCheck());
        EXPECT_TRUE(log.contains("My new aliases: " + listText(c.newAliases)));
        EXPECT_TRUE(log.contains("Newly added: " + listText(c.newlyAdded)));
        EXPECT_EQ(log.contains("** No new handles!"), c.newlyAdded.empty());
        EXPECT_EQ(notices.aliases("available"), c.offered);
        if (c.autoRegistered.empty()) {
            EXPECT_TRUE(log.contains("No handles to auto register"));
        } else {
            EXPECT_TRUE(log.contains("** Auto registering handles: " + listText(c.autoRegistered)));
            for (const auto& alias : c.autoRegistered)
                EXPECT_EQ(std::ranges::count(account->aliases(), alias), 1) << alias;
        }
        if (!c.offered.empty()) {
            const auto& notice = notices.notices.front();
            EXPECT_EQ(notice.session, "U1");
            EXPECT_EQ(notice.orvaleID, "someone@example.com");
            EXPECT_EQ(notice.deviceName, "Phone");
            EXPECT_EQ(notice.serviceType, "Tesmor");
            // Accepting the notice adds the handle to the account.
            notices.accept.back()();
            EXPECT_EQ(std::ranges::count(account->aliases(), c.offered.front()), 1);
        }
    }
    expectNoSecretsLogged();
}

// The table's other half: a status sets the listed alias's validation status, and a handle
// awaiting confirmation is registered at once. The vetted update that follows then drops the
// aliases the server does not vouch for, so the statuses are read as each write is saved.
TEST_F(AccountHandlesTest, HandleStatusesSetTheListedAliasesValidationStatus) {
    // Validated to begin with: the account's load drops unvalidated aliases.
    auto account = makeAccount({{"b@example.com", 3},
                                {"c@example.com", 3},
                                {"d@example.com", 3},
                                {"e@example.com", 3},
                                {"f@example.com", 3},
                                {"w@example.com", 2}});
    ASSERT_EQ(account->validationStatusForAlias("c@example.com"), 3);
    const char* watched[] = {"b@example.com", "c@example.com", "d@example.com", "e@example.com",
                             "f@example.com"};
    std::map<std::string, std::vector<std::int64_t>> seen;
    env->onDelayedSave = [&] {
        for (const char* alias : watched) {
            const bool listed = std::ranges::count(account->aliases(), std::string(alias)) > 0;
            const std::int64_t status = account->validationStatusForAlias(alias);
            if (listed && (seen[alias].empty() || seen[alias].back() != status))
                seen[alias].push_back(status);
        }
    };
    account->updateHandles(true);
    answer(0, {{"handles",
                Value::Array{handle("mailto:b@example.com", 5052), handle("mailto:c@example.com", 5036),
                             handle("mailto:d@example.com", 5038), handle("mailto:e@example.com", 5055),
                             handle("mailto:f@example.com", 7000), handle("mailto:w@example.com", 5051)}}});
    env->onDelayedSave = nullptr;
    const struct {
        const char* alias;
        std::int64_t status;
    } expected[] = {{"b@example.com", 2},
                    {"c@example.com", 1},
                    {"d@example.com", 1},
                    {"e@example.com", 1},
                    {"f@example.com", 1}};
    for (const auto& e : expected) {
        EXPECT_THAT(seen[e.alias], Contains(e.status)) << e.alias;
        EXPECT_EQ(std::ranges::count(account->aliases(), std::string(e.alias)), 0) << e.alias;
    }
    EXPECT_TRUE(log.contains("** Auto registering handles: " + listText({"w@example.com"})));
}

TEST_F(AccountHandlesTest, HandleGatheringIsRefusedDeferredOrJoinedAndAFailureChangesNothing) {
    auto account = makeAccount();
    // Not authenticated, then not an account record: nothing is asked.
    record->setRegistrationStatus(kSVXDRegistrationStatusAuthenticating);
    account->updateHandles(true);
    EXPECT_TRUE(log.contains(" => Ignoring, we're not authenticated for: U1"));
    record->setRegistrationStatus(kSVXDRegistrationStatusRegistered);
    record->setRegistrationType(kSVXOrvaleRegistrationTypePhoneNumber);
    account->updateHandles(true);
    EXPECT_TRUE(log.contains(" => Not updating handles, this is not an orvale ID based account for: U1"));
    record->setRegistrationType(kSVXOrvaleRegistrationTypeVqdID);
    // Under the first lock it only waits.
    monitor.setUnderFirstDataProtectionLockForTesting(true);
    account->updateHandles(true);
    EXPECT_TRUE(account->hasPendingHandlesCheck());
    monitor.setUnderFirstDataProtectionLockForTesting(false);
    EXPECT_EQ(delivery->messageCount(), 0u);

    // A second ask while one is out sends nothing.
    account->updateHandles(true);
    account->updateHandles(true);
    EXPECT_EQ(delivery->messageCount(), 1u);
    EXPECT_TRUE(log.contains("Not issuing handle gathering, we're in progress now"));

    // A failed request: a warning with the server's status; nothing else changes.
    ASSERT_TRUE(delivery->complete(0, Value::Dict{{"status", Value(6005)}},
                                   platform::Error("SVXTestErrorDomain", 1, {})));
    EXPECT_TRUE(log.contains(" *** Handles query failed, status: 6005"));
    EXPECT_FALSE(account->isIssuingHandlesCheck());
    EXPECT_FALSE(account->dateOfLastHandlesCheck());

    // Success without handles: nothing either.
    account->updateHandles(true);
    answer(1, {{"handles", Value(Value::Array{})}});
    EXPECT_TRUE(log.contains(" *** This was successful, but handles were empty? Ignoring..."));
    EXPECT_FALSE(account->dateOfLastHandlesCheck());

    // Without an authentication certificate the center answers at once, and the account may ask
    // again.
    record->setAuthenticationCert(std::nullopt);
    account->updateHandles(true);
    EXPECT_FALSE(account->isIssuingHandlesCheck());
    EXPECT_EQ(delivery->messageCount(), 2u);
    expectNoSecretsLogged();
}

TEST_F(AccountHandlesTest, AnAccountThatRegistersAllHandlesRegistersEveryVettedHandleAndOffersNone) {
    auto account = makeAccount({{"kept@example.com", 3}}, {"kept@example.com"});
    record->setShouldAutoRegisterAllHandles(true);
    account->updateHandles(true);
    answer(0, {{"handles", Value::Array{handle("mailto:kept@example.com", 5051),
                                        handle("mailto:new@example.com", 5051)}}});
    EXPECT_TRUE(log.contains(" => All handle based account, not showing available notification"));
    EXPECT_THAT(notices.notices, IsEmpty());
    EXPECT_TRUE(log.contains(" => We should auto configure all handles"));
    // A vetted handle the account already lists (though no registered URI) is not registered again.
    EXPECT_TRUE(log.contains("** Auto registering handles: " + listText({"new@example.com"})));

    record->setShouldAutoRegisterAllHandles(false);
    record->setShouldRegisterUsingVqdHandle(true);
    account->updateHandles(true);
    answer(1, {{"handles", Value::Array{handle("mailto:other@example.com", 5051)}}});
    EXPECT_TRUE(log.contains(" => Vqd handle based account, not showing available notification"));
    EXPECT_THAT(notices.notices, IsEmpty());
}

// ----- dependent registrations --------------------------------------------------------------

TEST_F(AccountHandlesTest, DependentChecksStoreTheDevicesTellPeersAndNoticeOnlyNewDevices) {
    auto account = makeAccount();
    const std::string queryService = service->queryService();
    // A peer in a session with our e-mail URI, and cached records of our own URIs whose sessions
    // have ended.
    const platform::Date later{platform::Clock::now().secondsSinceReferenceDate + 600};
    const platform::Date earlier{platform::Clock::now().secondsSinceReferenceDate - 1};
    peers.setPeerTokensForURI("mailto:friend@example.com", "mailto:someone@example.com", queryService,
                              {{0x77}}, later);
    for (const char* from : {"mailto:someone@example.com", "tel:+15550100"})
        for (const char* to : {"mailto:someone@example.com", "tel:+15550100"}) {
            peers.setPeerTokensForURI(to, from, queryService, {{0x55}}, earlier);
            ASSERT_LT(peers.timeToCacheURI(to, from, queryService, 1), 0);
        }

    // First check: stored without notices.
    account->issueDependantCheck();
    account->issueDependantCheck();
    EXPECT_TRUE(log.contains("Not issuing dependancy check, we're in progress now for: U1"));
    ASSERT_EQ(delivery->messageCount(), 1u);
    ASSERT_TRUE(sent<SVXGetDependentRegistrationMessage>(0));
    const Value own = device(kOwnToken, "OWN", {"mailto:someone@example.com"});
    const Value watch = device({0x01}, "WATCH", {"mailto:someone@example.com"});
    answer(0,
           {{"expiry-epoch-milli-sec", Value(1700000000123LL)}, {"registrations", Value::Array{own, watch}}});
    EXPECT_FALSE(account->isIssuingDependentCheck());
    EXPECT_TRUE(log.contains(" *** This is our first dependant handles check, we're just storing them"));
    EXPECT_THAT(notices.notices, IsEmpty());
    EXPECT_EQ(record->dependantRegistrations(), (Value::Array{own, watch}));
    ASSERT_TRUE(record->dependantRegistrationsTTL());
    EXPECT_DOUBLE_EQ(record->dependantRegistrationsTTL()->unixTime(), 1700000000.123);
    EXPECT_THAT(env->registryRequests, ElementsAre("updateDeviceIDMap"));
    // Every device's personal key, this device's too.
    EXPECT_EQ(keys.personalPublicKeyForToken(kOwnToken), (Value::Data{0x4b, 0x0a}));
    EXPECT_EQ(keys.pushTokenForUniqueID("WATCH"), (Value::Data{0x01}));

    // The peer in a session hears of it: an empty, unencrypted message, command 130.
    ASSERT_EQ(env->sends.size(), 1u);
    const SVXSendParameters& update = env->sends[0];
    EXPECT_THAT(update.destinations, ElementsAre("mailto:friend@example.com"));
    EXPECT_EQ(update.fromID, "someone@example.com");
    EXPECT_EQ(update.command, kSVXCommandRegistrationUpdate);
    EXPECT_EQ(update.priority, 300);
    ASSERT_TRUE(update.expirationDate);
    EXPECT_DOUBLE_EQ(
        update.expirationDate->secondsSinceReferenceDate - platform::Clock::now().secondsSinceReferenceDate,
        30.0);
    ASSERT_TRUE(update.message);
    EXPECT_TRUE(update.message->empty());
    EXPECT_TRUE(update.useDictAsTopLevel);
    EXPECT_FALSE(update.encryptPayload || update.wantsResponse || update.wantsDeliveryStatus ||
                 update.localDelivery);
    EXPECT_FALSE(update.dataToEncrypt || update.bulkedPayload || update.messageUUID);
    EXPECT_EQ(update.topic, "com.orvale.tesmor");
    // Our own URIs' cached records are gone, both ways and each with itself.
    for (const char* from : {"mailto:someone@example.com", "tel:+15550100"})
        for (const char* to : {"mailto:someone@example.com", "tel:+15550100"})
            EXPECT_EQ(peers.timeToCacheURI(to, from, queryService, 1), 0) << from << " " << to;
    // Clients of the topic get the list.
    ASSERT_EQ(env->broadcasts.size(), 1u);
    EXPECT_EQ(env->broadcasts[0].selector, "account:dependentDevicesUpdated:");
    EXPECT_EQ(env->broadcasts[0].broadcaster, SVXDAccountBroadcaster::ListenersIgnoringServiceListener);
    EXPECT_EQ(env->broadcasts[0].topic, "com.orvale.tesmor");
    EXPECT_EQ(env->broadcasts[0].value, Value(account->dependentRegistrations()));

    // A later check with one more device: one usage notice per handle of it; the known device and
    // this device give none. No expiry in the reply is the 1970 epoch.
    const Value tablet = device({0x02}, "TABLET", {"mailto:someone@example.com", "tel:+15550100"});
    account->issueDependantCheck();
    answer(1, {{"registrations", Value::Array{own, watch, tablet}}});
    EXPECT_THAT(notices.aliases("usage"), ElementsAre("someone@example.com", "+15550100"));
    EXPECT_TRUE(log.contains(" *** Not notifying for device name: Device WATCH  service: "));
    const auto& usage = notices.notices.front();
    EXPECT_EQ(usage.session, "U1");
    EXPECT_EQ(usage.orvaleID, "someone@example.com");
    EXPECT_EQ(usage.deviceName, "Device TABLET");
    EXPECT_EQ(usage.hardwareVersion, "HW1,1");
    EXPECT_EQ(record->dependantRegistrationsTTL(), platform::Date::fromUnix(0));
    EXPECT_EQ(record->dependantRegistrations().size(), 3u);

    // A failed check changes nothing and tells nobody.
    account->issueDependantCheck();
    ASSERT_TRUE(delivery->complete(2, std::nullopt, platform::Error("SVXTestErrorDomain", 1, {})));
    EXPECT_TRUE(log.contains(" *** Devices query failed"));
    EXPECT_EQ(record->dependantRegistrations().size(), 3u);
    EXPECT_EQ(env->broadcasts.size(), 2u);
    EXPECT_FALSE(account->isIssuingDependentCheck());
    expectNoSecretsLogged();
}

TEST_F(AccountHandlesTest, ANewDeviceIsNoticedOnlyWhenItsServiceHasAnAccountOfTheSameType) {
    auto account = makeAccount();
    record->setDependantRegistrations(Value::Array{});
    account->issueDependantCheck();
    answer(0, {{"registrations",
                Value::Array{device({0x03}, "ELSEWHERE", {"mailto:x@example.com"}, "com.orvale.qev")}}});
    EXPECT_THAT(notices.notices, IsEmpty());
    EXPECT_TRUE(
        log.contains("We don't have an enabled account for service com.orvale.qev with x@example.com as an "
                     "alias, ignoring..."));
}

TEST_F(AccountHandlesTest, OnATunnelServiceTheCheckStoresButTellsNoPeer) {
    auto account = makeAccount({}, {}, {{SVXServicePropertyTunnelService, Value(true)}});
    const std::string queryService = service->queryService();
    const platform::Date later{platform::Clock::now().secondsSinceReferenceDate + 600};
    peers.setPeerTokensForURI("mailto:friend@example.com", "mailto:someone@example.com", queryService,
                              {{0x77}}, later);
    peers.setPeerTokensForURI("tel:+15550100", "mailto:someone@example.com", queryService, {{0x55}});
    account->issueDependantCheck();
    answer(0, {{"registrations", Value::Array{device({0x01}, "WATCH", {})}}});
    EXPECT_THAT(env->sends, IsEmpty());
    EXPECT_THAT(peers.peerTokensForURI("tel:+15550100", "mailto:someone@example.com", queryService),
                ElementsAre(Value::Data{0x55}));
    EXPECT_EQ(record->dependantRegistrations().size(), 1u);
    EXPECT_EQ(keys.pushTokenForUniqueID("WATCH"), (Value::Data{0x01}));
}

TEST_F(AccountHandlesTest, TheDependentCheckWaitsForTheFirstUnlockAndForSetUp) {
    auto account = makeAccount();
    monitor.setUnderFirstDataProtectionLockForTesting(true);
    account->issueDependantCheck();
    EXPECT_TRUE(account->hasPendingDependantCheck());
    monitor.setUnderFirstDataProtectionLockForTesting(false);
    monitor.setSetupForTesting(false);
    account->issueDependantCheck();
    EXPECT_TRUE(log.contains("Not issuing dependancy check, we're not through hovin yet for: U1"));
    EXPECT_EQ(delivery->messageCount(), 0u);
    EXPECT_FALSE(account->isIssuingDependentCheck());
}

TEST_F(AccountHandlesTest, TheNubraPairingAccountHandsItsDevicesToTheRegistryOnlyWhenUsable) {
    service = accounttest::makeServiceWithTopic("com.orvale.private.zelkin.nubrapairing", "com.orvale.nubra");
    env->services = {service};
    auto account = SVXDAccount::createWithDictionary(
        Value(accounttest::accountRecord("someone@example.com", SVXAccountTypeOrvaleID, 5)), service, "N1",
        env);
    ASSERT_TRUE(account);
    env->hold(account);
    record = world.record(kSVXOrvaleRegistrationTypeVqdID);
    record->setSvxUserID("D:100");
    record->setAuthenticationCert(Value::Data{0xac});
    account->setRegistration(record);
    for (const bool enabled : {false, true}) {
        SCOPED_TRACE(enabled);
        env->allEnabled = enabled;
        env->registryRequests.clear();
        account->issueDependantCheck();
        answer(delivery->messageCount() - 1, {{"registrations", Value::Array{}}});
        if (enabled) {
            EXPECT_TRUE(log.contains("nubra pairing account is usable, updating device properties"));
            EXPECT_THAT(env->registryRequests, ElementsAre("updateDeviceIDMap", "updateDeviceProperties:0"));
        } else {
            EXPECT_TRUE(
                log.contains("nubra pairing account is not usable, not updating device properties "
                             "(registered: YES, primaryRegistration: YES, isEnabled: NO)"));
            EXPECT_THAT(env->registryRequests, ElementsAre("updateDeviceIDMap"));
        }
    }
}

// ----- against a loopback identity server ---------------------------------------------------

// The whole road: the account's requests go out through the center and the HTTP delivery to a
// server on loopback, and its replies come back on the main queue.
TEST_F(AccountHandlesTest, BothRequestsGoToALoopbackServerAndTheirRepliesAreTakenIn) {
    platform::IdentityServer server;
    ASSERT_TRUE(server.bound());
    // Requests are signed with the push identity: a real key this time.
    const platform::TestIdentity& identity = platform::TestIdentity::shared();
    pushIdentity.identity = platform::PushIdentity{identity.privateKey, identity.certificate};
    auto bag = std::make_shared<platform::InMemoryServerBag>();
    bag->setObject("id-get-handles", Value(server.url("/get-handles")));
    bag->setObject("id-get-dependent-registrations", Value(server.url("/get-dependent-registrations")));
    center = makeCenter(std::make_shared<platform::VroHTTPMessageDelivery>(
        platform::VroHTTPMessageDelivery::Configuration{.userAgent = kSVXRegistrationCenterUserAgent,
                                                        .completionQueue = &platform::Queue::main(),
                                                        .bag = bag}));
    env->center = center.get();
    auto account = makeAccount();
    // The replies come from the server's thread: the main queue runs until they are in, within a
    // bound.
    const auto runUntil = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            dispatcher.runUntilIdle();
            std::this_thread::yield();
        }
        return done();
    };

    server.replyMap(
        {{"status", Value(0)}, {"handles", Value::Array{handle("mailto:new@example.com", 5051, "Phone")}}});
    account->updateHandles(true);
    ASSERT_TRUE(runUntil([&] { return !account->isIssuingHandlesCheck(); }));
    EXPECT_TRUE(account->dateOfLastHandlesCheck());
    EXPECT_THAT(notices.aliases("available"), ElementsAre("new@example.com"));

    server.replyMap(
        {{"status", Value(0)},
         {"expiry-epoch-milli-sec", Value(1700000000500LL)},
         {"registrations", Value::Array{device({0x01}, "WATCH", {"mailto:someone@example.com"})}}});
    account->issueDependantCheck();
    ASSERT_TRUE(runUntil([&] { return !account->isIssuingDependentCheck(); }));
    EXPECT_EQ(record->dependantRegistrations().size(), 1u);
    ASSERT_TRUE(record->dependantRegistrationsTTL());
    EXPECT_DOUBLE_EQ(record->dependantRegistrationsTTL()->unixTime(), 1700000000.5);
    EXPECT_EQ(keys.pushTokenForUniqueID("WATCH"), (Value::Data{0x01}));

    const auto seen = server.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/get-handles");
    EXPECT_EQ(seen[1].path, "/get-dependent-registrations");
    expectNoSecretsLogged();
}

// ----- helpers ------------------------------------------------------------------------------

TEST(AccountRegistrationHandlesHelpersTest, PhoneNumberOfTheFirstPhoneRecordAndURIsOfIdentities) {
    testing::RecordWorld world;
    auto account = world.record(kSVXOrvaleRegistrationTypeVqdID);
    account->setMainID("a@example.com");
    auto first = world.record(kSVXOrvaleRegistrationTypePhoneNumber);
    first->setMainID("+15550101");
    auto second = world.record(kSVXOrvaleRegistrationTypePhoneNumber);
    second->setMainID("+15550102");
    EXPECT_EQ(SVXPhoneNumberOfTrackedRegistrations({account, first, second}), "+15550101");
    EXPECT_EQ(SVXPhoneNumberOfTrackedRegistrations({account}), std::nullopt);
    EXPECT_EQ(
        SVXPhoneNumberOfTrackedRegistrations(std::vector<std::shared_ptr<const SVXOrvaleRegistration>>{}),
        std::nullopt);

    const Value::Array identities{Value::Dict{{"uri", Value("mailto:a@example.com")}}, Value::Dict{},
                                  Value::Dict{{"uri", Value(7)}}, Value("not a map"),
                                  Value::Dict{{"uri", Value("tel:+1555")}}};
    EXPECT_THAT(SVXURIsOfIdentities(identities), ElementsAre("mailto:a@example.com", "tel:+1555"));
}

}  // namespace
}  // namespace svx
