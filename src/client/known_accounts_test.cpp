// The process's accounts as the daemon's callbacks shape them, each callback sent in its wire form.
#include "client/known_accounts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/qlm_message.h"
#include "protocol/account_info_keys.h"
#include "protocol/daemon_protocol.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kService = "com.orvale.tesmor";

Value account(const char* uniqueID, std::int64_t type = 1, const char* service = kService) {
    Value::Dict info{{kSVXServiceDefaultsUniqueIDKey, Value(uniqueID)},
                     {kSVXServiceDefaultsAccountTypeKey, Value(type)}};
    if (service)
        info[kSVXServiceDefaultsServiceNameKey] = Value(service);
    return Value(info);
}

// The callback as the client receives it off the wire.
std::vector<std::string> apply(SVXKnownAccounts& known, const char* selector, std::vector<Value> arguments) {
    auto message =
        platform::qlm::encodeInvocation(SVXDaemonListenerProtocol(), selector, std::move(arguments));
    EXPECT_TRUE(message) << selector;
    auto callback = platform::qlm::decodeInvocation(*message, SVXDaemonListenerProtocol());
    EXPECT_TRUE(callback) << selector;
    return callback ? known.apply(*callback) : std::vector<std::string>{};
}

std::vector<std::string> ids(const std::vector<SVXAccount>& accounts) {
    std::vector<std::string> result;
    for (const auto& entry : accounts)
        result.push_back(entry.uniqueID);
    return result;
}

TEST(SVXKnownAccountsTest, SetupThenEveryKindOfAccountChange) {
    SVXKnownAccounts known;
    EXPECT_FALSE(known.hasSetupInfo());
    // Entries without a unique ID, or that are no maps, and repeated or odd IDs are left out.
    const Value setup(Value::Dict{
        {"serviceInfo",
         Value(Value::Dict{{kService, Value(Value::Array{account("A"), Value("A"),
                                                         Value(Value::Dict{{"UniqueID", Value(7)}})})}})},
        {"enabledAccountsInfo",
         Value(Value::Dict{{kService, Value(Value::Array{Value("A"), Value(5), Value("A"), Value("")})}})}});
    EXPECT_THAT(apply(known, "setupCompleteWithInfo:", {setup}), ElementsAre(kService));
    EXPECT_TRUE(known.hasSetupInfo());
    EXPECT_THAT(known.enabledAccounts(kService), ElementsAre("A"));
    EXPECT_THAT(ids(known.accounts(kService)), ElementsAre("A"));

    // The whole list of the topic: an enabled account it no longer names is enabled no more.
    EXPECT_THAT(apply(known, "accountsChanged:forTopic:",
                      {Value(Value::Array{account("B"), account("C", 0)}), Value(kService)}),
                ElementsAre(kService));
    EXPECT_THAT(ids(known.accounts(kService)), ElementsAre("B", "C"));
    EXPECT_THAT(known.enabledAccounts(kService), IsEmpty());

    EXPECT_THAT(apply(known, "accountEnabled:onService:", {Value("C"), Value(kService)}),
                ElementsAre(kService));
    EXPECT_THAT(apply(known, "accountEnabled:onService:", {Value("C"), Value(kService)}), IsEmpty());
    EXPECT_THAT(apply(known, "accountAdded:", {account("D", 2)}), ElementsAre(kService));
    EXPECT_THAT(apply(known, "accountEnabled:onService:", {Value("D"), Value(kService)}),
                ElementsAre(kService));
    EXPECT_THAT(known.enabledAccounts(kService), ElementsAre("C", "D"));
    EXPECT_EQ(known.accounts(kService)[1].accountType, 0);

    // New information for an account, only when it is about the account the callback names.
    Value::Dict changed = *account("C", 1).asDict();
    changed["DisplayName"] = Value("Changed");
    EXPECT_THAT(apply(known, "account:accountInfoChanged:", {Value("B"), Value(changed)}), IsEmpty());
    EXPECT_THAT(apply(known, "account:accountInfoChanged:", {Value("C"), Value(changed)}),
                ElementsAre(kService));
    EXPECT_EQ(Value(known.accounts(kService)[1].accountInfo)["DisplayName"], Value("Changed"));
    EXPECT_EQ(known.accounts(kService)[1].accountType, 1);

    // A removal found by the unique ID alone takes the account out of both lists.
    EXPECT_THAT(apply(known, "accountRemoved:", {account("C", 1, nullptr)}), ElementsAre(kService));
    EXPECT_THAT(apply(known, "accountRemoved:", {account("C", 1, nullptr)}), IsEmpty());
    EXPECT_THAT(known.enabledAccounts(kService), ElementsAre("D"));
    EXPECT_THAT(ids(known.accounts(kService)), ElementsAre("B", "D"));

    // Other services and callbacks change nothing here.
    EXPECT_THAT(apply(known, "accountDisabled:onService:", {Value("D"), Value("com.orvale.qev")}), IsEmpty());
    EXPECT_THAT(apply(known, "daemonConnected", {}), IsEmpty());
    EXPECT_THAT(known.enabledAccounts(kService), ElementsAre("D"));
    EXPECT_THAT(known.accounts("com.orvale.qev"), IsEmpty());
}

}  // namespace
}  // namespace svx
