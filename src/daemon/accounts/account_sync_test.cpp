#include "daemon/accounts/account_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_controller.h"
#include "daemon/accounts/account_record_keys.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/service_properties.h"
#include "platform/manual_dispatcher.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;

constexpr const char* kTesmor = "com.orvale.tesmor";
constexpr const char* kQev = "com.orvale.qev";
constexpr const char* kQuillo = "com.orvale.quillo";
constexpr const char* kPhone = "+15550001";

// Records what it sends and hands it to the paired device's sync object, if there is one.
class DeliveringSender : public SVXAccountSyncSender {
  public:
    std::vector<Value::Dict> sent;
    std::function<void(const Value::Dict&)> deliver;

    void sendAccountSyncMessage(const Value::Dict& message, const std::string& messageID,
                                Completion completion) override {
        sent.push_back(message);
        if (deliver)
            deliver(message);
        completion(true, messageID);
    }
};

using accounttest::definition;

Value aliasEntry(const std::string& alias) {
    return accounttest::aliasEntry(alias);
}

std::vector<std::string> aliasesOf(const SVXDAccount& account) {
    std::vector<std::string> out;
    const Value info(account.accountInfo());
    const Value& list = info[kSVXServiceDefaultsAliasesKey];
    for (std::size_t i = 0; i < list.size(); ++i)
        if (const std::string* alias = list.at(i)[kSVXServiceDefaultsAliasKey].asString())
            out.push_back(*alias);
    return out;
}

std::vector<std::string> vettedOf(const SVXDAccount& account) {
    std::vector<std::string> out;
    const Value info(account.accountInfo());
    const Value& list = info[kSVXServiceDefaultsVettedAliasesKey];
    for (std::size_t i = 0; i < list.size(); ++i)
        if (const std::string* alias = list.at(i).asString())
            out.push_back(*alias);
    return out;
}

// The device facts accounts ask for; the registry answers the questions about itself.
std::shared_ptr<accounttest::FakeAccountEnvironment> plainDevice() {
    auto device = std::make_shared<accounttest::FakeAccountEnvironment>();
    device->vqdIDsStartWithD = true;
    return device;
}

// One device: its registry, its sync object and the sender that leaves it.
struct Device {
    Device(SVXDServiceController& services) : sender(std::make_shared<DeliveringSender>()) {
        registry = std::make_unique<SVXDAccountController>(accounttest::collaborators(
            &preferences, [&services] { return services.allServices(); }, plainDevice()));
        sync = std::make_unique<SVXAccountSync>(SVXAccountSync::Collaborators{
            .accountController = registry.get(),
            .serviceController = &services,
            .syncCredential = sender,
            .setupLocalAccountForService =
                [this](const std::shared_ptr<SVXDService>& service) {
                    add(service, "", SVXAccountTypeLocal, {}, false);
                },
        });
    }

    std::shared_ptr<SVXDAccount> add(const std::shared_ptr<SVXDService>& service, const std::string& login,
                                     std::int64_t type, Value::Dict config, bool registered) {
        auto account = SVXDAccount::createWithLoginID(login, service, platform::UUID::random().string(), type,
                                                      config, registry->accountEnvironment());
        EXPECT_TRUE(account);
        registry->addAccount(account);
        registry->enableAccountWithUniqueID(account->uniqueID());
        if (registered)
            account->setRegistrationStatus(SVXRegistrationStatusRegistered, -1, {});
        return account;
    }

    std::vector<std::shared_ptr<SVXDAccount>> on(const std::shared_ptr<SVXDService>& service) {
        return registry->accountsOnService(service);
    }

    // Everything an incoming message could change.
    std::vector<Value> snapshot() {
        std::vector<Value> out;
        for (const auto& account : registry->accounts())
            out.push_back(Value(Value::Array{Value(account->uniqueID()),
                                             Value(registry->isEnabledAccount(account->uniqueID())),
                                             Value(account->accountInfo())}));
        return out;
    }

    platform::InMemoryPreferences preferences;
    std::shared_ptr<DeliveringSender> sender;
    std::unique_ptr<SVXDAccountController> registry;
    std::unique_ptr<SVXAccountSync> sync;
};

class AccountSyncTest : public ::testing::Test {
  protected:
    std::shared_ptr<SVXDService> tesmor() { return services.serviceWithIdentifier(kTesmor); }
    std::shared_ptr<SVXDService> qev() { return services.serviceWithIdentifier(kQev); }
    std::shared_ptr<SVXDService> quillo() { return services.serviceWithIdentifier(kQuillo); }

    // A registered Orvale-ID account info as the paired device would send it.
    static Value::Dict remoteOrvaleIDInfo(const std::string& login) {
        return {{kSVXServiceDefaultsAccountTypeKey, Value(1)},
                {kSVXServiceDefaultsLoginAsKey, Value(login)},
                {kSVXServiceDefaultsServiceNameKey, Value(kTesmor)},
                {kSVXServiceDefaultsRegistrationInfoKey,
                 Value(Value::Dict{{kSVXServiceDefaultsRegistrationInfoStatusKey, Value(5)}})},
                {kSVXServiceDefaultsAliasesKey, Value(Value::Array{aliasEntry(login)})},
                {kSVXServiceDefaultsVettedAliasesKey, Value(Value::Array{Value(login)})}};
    }

    platform::ManualDispatcher dispatcher;
    platform::InMemoryPreferences servicePreferences;
    platform::NotificationCenter center;
    SVXDServiceController services{
        {definition(kTesmor, {{SVXServicePropertyLinkedServices, Value(Value::Array{Value(kQev)})}}),
         definition(kQev, {{SVXServicePropertyUseQuilloCallerID, Value(true)}}), definition(kQuillo)},
        servicePreferences,
        center,
        {}};
};

TEST_F(AccountSyncTest, AccountsTravelBothWaysBetweenPairedDevices) {
    Device watch(services), phone(services);
    watch.sender->deliver = [&](const Value::Dict& message) { phone.sync->incomingSyncMessage(message); };
    phone.sender->deliver = [&](const Value::Dict& message) { watch.sync->incomingSyncMessage(message); };

    const std::string sentinel = kSVXServiceDefaultsSentinelAlias;
    auto orvaleID = watch.add(tesmor(), "user@example.com", SVXAccountTypeOrvaleID,
                              {{kSVXServiceDefaultsAliasesKey, Value(Value::Array{aliasEntry(sentinel)})},
                               {kSVXServiceDefaultsVettedAliasesKey, Value(Value::Array{Value(sentinel)})}},
                              true);
    auto phoneNumber =
        watch.add(quillo(), kPhone, SVXAccountTypePhoneNumber,
                  {{kSVXServiceDefaultsAliasesKey, Value(Value::Array{aliasEntry(kPhone)})}}, true);
    auto unregistered = watch.add(tesmor(), "+15559999", SVXAccountTypePhoneNumber, {}, false);
    auto gone = phone.add(tesmor(), "gone@example.com", SVXAccountTypeOrvaleID, {}, false);

    // Out: only registered accounts travel; the other side drops what it was not sent, takes the
    // Orvale-ID account with the phone number in the sentinel's place, and its linked account.
    watch.sync->synchronizeAccounts({orvaleID, phoneNumber, unregistered}, kTesmor);
    ASSERT_EQ(watch.sender->sent.size(), 1u);
    EXPECT_EQ(Value(watch.sender->sent[0])[SVXAccountSyncKeyAccountInfo].size(), 2u);
    EXPECT_EQ(phone.registry->accountWithUniqueID(gone->uniqueID()), nullptr);
    ASSERT_EQ(phone.on(tesmor()).size(), 1u);
    auto taken = phone.on(tesmor())[0];
    EXPECT_EQ(taken->loginID(), "user@example.com");
    EXPECT_NE(taken->uniqueID(), orvaleID->uniqueID());
    EXPECT_TRUE(taken->isEnabled());
    EXPECT_FALSE(taken->isRegistered());
    EXPECT_THAT(aliasesOf(*taken), ElementsAre(kPhone));
    EXPECT_THAT(vettedOf(*taken), ElementsAre(kPhone));
    ASSERT_EQ(phone.on(qev()).size(), 1u);
    EXPECT_EQ(phone.on(qev())[0]->loginID(), "user@example.com");
    EXPECT_TRUE(phone.on(qev())[0]->isEnabled());
    // The phone number went to the local account, set up for it.
    auto local = phone.registry->accountOnServiceWithType(quillo(), SVXAccountTypeLocal);
    ASSERT_TRUE(local);
    EXPECT_THAT(aliasesOf(*local), ElementsAre(kPhone));

    // Back: the watch's own account is updated in place, the one the phone lacks is removed.
    taken->setRegistrationStatus(SVXRegistrationStatusRegistered, -1, {});
    phone.sync->synchronizeAccounts(phone.registry->accounts(), kTesmor);
    ASSERT_EQ(phone.sender->sent.size(), 1u);
    EXPECT_EQ(Value(phone.sender->sent[0])[SVXAccountSyncKeyAccountInfo].size(), 1u);
    ASSERT_EQ(watch.on(tesmor()).size(), 1u);
    EXPECT_EQ(watch.on(tesmor())[0], orvaleID);
    EXPECT_EQ(watch.registry->accountWithUniqueID(unregistered->uniqueID()), nullptr);
    EXPECT_EQ(watch.registry->accountWithUniqueID(phoneNumber->uniqueID()), phoneNumber);
}

TEST_F(AccountSyncTest, PreferredAccountGivesItsDisplayNameToTheCallerIDServices) {
    Device watch(services);
    const std::string name = "user@example.com";
    const Value::Dict aliases{{kSVXServiceDefaultsAliasesKey, Value(Value::Array{aliasEntry(name)})}};
    auto messaging = watch.add(tesmor(), name, SVXAccountTypeOrvaleID, aliases, true);
    auto calls = watch.add(qev(), name, SVXAccountTypeOrvaleID, aliases, true);
    auto other = watch.add(quillo(), name, SVXAccountTypeOrvaleID, aliases, true);

    const auto preferred = [](const std::string& displayName) {
        return Value::Dict{{SVXAccountSyncKeyCommand, Value(2)},
                           {SVXAccountSyncKeyAccountInfo,
                            Value(Value::Dict{{kSVXServiceDefaultsDisplayNameKey, Value(displayName)}})}};
    };
    watch.sync->incomingSyncMessage(preferred(""));
    EXPECT_EQ(messaging->displayName(), std::nullopt);

    watch.sync->incomingSyncMessage(preferred(name));
    EXPECT_EQ(messaging->displayName(), name);
    EXPECT_EQ(calls->displayName(), name);
    EXPECT_EQ(other->displayName(), std::nullopt);
}

TEST_F(AccountSyncTest, MalformedMessagesChangeNothing) {
    Device watch(services);
    watch.add(tesmor(), "kept@example.com", SVXAccountTypeOrvaleID,
              {{kSVXServiceDefaultsAliasesKey, Value(Value::Array{aliasEntry("kept@example.com")})}}, true);
    const auto before = watch.snapshot();

    // Each case spoils one part of a message that, sound, would remove the kept account and
    // create another (or, with an empty list, disable every account).
    using Edit = std::function<void(Value::Dict & message, Value::Dict & info)>;
    const auto set = [](const char* key, Value value) {
        return [key, value](Value::Dict&, Value::Dict& info) { info[key] = value; };
    };
    const std::map<std::string, Edit> cases{
        {"no command", [](Value::Dict& m, Value::Dict&) { m.erase(SVXAccountSyncKeyCommand); }},
        {"command as text", [](Value::Dict& m, Value::Dict&) { m[SVXAccountSyncKeyCommand] = Value("1"); }},
        {"negative command", [](Value::Dict& m, Value::Dict&) { m[SVXAccountSyncKeyCommand] = Value(-1); }},
        {"unknown command", [](Value::Dict& m, Value::Dict&) { m[SVXAccountSyncKeyCommand] = Value(7); }},
        {"no service", [](Value::Dict& m, Value::Dict&) { m.erase(SVXAccountSyncKeyService); }},
        {"service as number", [](Value::Dict& m, Value::Dict&) { m[SVXAccountSyncKeyService] = Value(3); }},
        {"no account infos", [](Value::Dict& m, Value::Dict&) { m.erase(SVXAccountSyncKeyAccountInfo); }},
        {"account infos as dictionary",
         [](Value::Dict& m, Value::Dict& info) { m[SVXAccountSyncKeyAccountInfo] = Value(info); }},
        {"account info as text",
         [](Value::Dict& m, Value::Dict&) {
             m[SVXAccountSyncKeyAccountInfo] = Value(Value::Array{Value("x")});
         }},
        {"preferred info as list",
         [](Value::Dict& m, Value::Dict&) {
             m[SVXAccountSyncKeyCommand] = Value(2);
             m[SVXAccountSyncKeyAccountInfo] = Value(Value::Array{});
         }},
        {"preferred display name as number",
         [](Value::Dict& m, Value::Dict&) {
             m[SVXAccountSyncKeyCommand] = Value(2);
             m[SVXAccountSyncKeyAccountInfo] =
                 Value(Value::Dict{{kSVXServiceDefaultsDisplayNameKey, Value(4)}});
         }},
        {"login as number", set(kSVXServiceDefaultsLoginAsKey, Value(12))},
        {"service name as list", set(kSVXServiceDefaultsServiceNameKey, Value(Value::Array{}))},
        {"account type as text", set(kSVXServiceDefaultsAccountTypeKey, Value("1"))},
        {"registration info as list",
         set(kSVXServiceDefaultsRegistrationInfoKey, Value(Value::Array{Value(5)}))},
        {"registration status as text",
         set(kSVXServiceDefaultsRegistrationInfoKey,
             Value(Value::Dict{{kSVXServiceDefaultsRegistrationInfoStatusKey, Value("5")}}))},
        {"aliases as dictionary", set(kSVXServiceDefaultsAliasesKey, Value(Value::Dict{}))},
        {"alias entry as text", set(kSVXServiceDefaultsAliasesKey, Value(Value::Array{Value("a@b.c")}))},
        {"alias as number",
         set(kSVXServiceDefaultsAliasesKey,
             Value(Value::Array{Value(Value::Dict{{kSVXServiceDefaultsAliasKey, Value(1)}})}))},
        {"vetted alias as dictionary",
         set(kSVXServiceDefaultsVettedAliasesKey, Value(Value::Array{Value(Value::Dict{})}))},
    };
    for (const auto& [name, edit] : cases) {
        SCOPED_TRACE(name);
        Value::Dict info = remoteOrvaleIDInfo("new@example.com");
        Value::Dict message{{SVXAccountSyncKeyCommand, Value(1)}, {SVXAccountSyncKeyService, Value(kTesmor)}};
        edit(message, info);
        if (!message.contains(SVXAccountSyncKeyAccountInfo) && name != "no account infos")
            message[SVXAccountSyncKeyAccountInfo] = Value(Value::Array{Value(info)});
        watch.sync->incomingSyncMessage(message);
        dispatcher.runUntilIdle();
        EXPECT_EQ(watch.snapshot(), before);
    }
    // The sound message does what the spoilt ones did not.
    watch.sync->incomingSyncMessage(
        {{SVXAccountSyncKeyCommand, Value(1)},
         {SVXAccountSyncKeyService, Value(kTesmor)},
         {SVXAccountSyncKeyAccountInfo, Value(Value::Array{Value(remoteOrvaleIDInfo("new@example.com"))})}});
    ASSERT_EQ(watch.on(tesmor()).size(), 1u);
    EXPECT_EQ(watch.on(tesmor())[0]->loginID(), "new@example.com");
}

}  // namespace
}  // namespace svx
