#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/accounts/account.h"
#include "daemon/accounts/account_test_support.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service_properties.h"
#include "daemon/delivery/account_send_test_support.h"
#include "daemon/delivery/message_database_test_support.h"
#include "daemon/delivery/message_store.h"
#include "daemon/delivery/message_store_map.h"
#include "daemon/messaging/daemon_message_handler.h"
#include "daemon/messaging/stored_outgoing_test_support.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/queue.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Resend {
    SVXSendParameters parameters;
    SVXDAccountSend::SendCompletionBlock completion;
};

// The replay over production message stores; the accounts' sends and the clients are recorded.
class UrgentReplayTest : public ::testing::Test {
  protected:
    UrgentReplayTest() {
        plain = accounttest::makeServiceWithTopic("com.example.plain", "com.example.plain.topic");
        silent = accounttest::makeServiceWithTopic(
            "com.example.silent", "com.example.silent.topic",
            {{SVXServicePropertySilentlyFailMessagesOnSwitch, Value(true)}});
        accounts["orvale"] = testing_support::makeSendAccount(env, "orvale", 1, plain, {});
        accounts["phone"] = testing_support::makeSendAccount(env, "phone", 0, silent, {});
        handler = std::make_unique<SVXDaemonMessageHandler>(queues, stores, collaborators());
    }

    SVXDaemonMessageHandler::Collaborators collaborators() {
        SVXDaemonMessageHandler::Collaborators c;
        c.pairedDeviceUniqueID = [] { return std::optional<std::string>("W1"); };
        c.accountWithUniqueID = [this](const std::string& id) -> std::shared_ptr<SVXDAccount> {
            return id == goneAccount ? nullptr : accounts.at(id);
        };
        c.serviceWithPushTopic = [this](const std::string& topic) -> std::shared_ptr<SVXDService> {
            return topic == silent->pushTopic() ? silent : topic == plain->pushTopic() ? plain : nullptr;
        };
        c.accountsWithType = [this](std::int64_t type) {
            askedTypes.push_back(type);
            std::vector<std::shared_ptr<SVXDAccount>> out;
            for (const auto& [id, account] : accounts)
                if (account->accountType() == type)
                    out.push_back(account);
            return out;
        };
        c.sendMessageOnAccount = [this](const std::shared_ptr<SVXDAccount>&, SVXSendParameters parameters,
                                        SVXDAccountSend::SendCompletionBlock completion) {
            if (accountThrows)
                throw std::runtime_error("transport fell over");
            resends.push_back({std::move(parameters), std::move(completion)});
        };
        c.updateLaunchOnDemandClients =
            [this](const std::string& topic, const std::optional<platform::qlm::MessageContext>&,
                   const SVXOutgoingMessageUpdate& update, std::function<void(bool)> reached) {
                updates.emplace_back(topic, update.responseCode, update.error.has_value());
                rowsAtNews.push_back(rowsOnFile());
                reached(true);
            };
        // The other replay steps find nothing to do.
        c.hasSpaceForMessages = [](std::int64_t, std::uint32_t) { return false; };
        c.localSetupInProgress = [] { return false; };
        c.allServices = [this] { return SVXDService::ServiceList{plain, silent}; };
        c.pushIsConnected = [] { return false; };
        c.bagObjectForKey = [](const std::string&) { return Value(); };
        return c;
    }

    // Stores a message of the account at the priority, unsent, in the class's store.
    void store(const std::string& account, std::int64_t priority, const std::string& guid,
               SVXDataProtectionClass dataProtectionClass = kSVXDataProtectionClassC,
               std::optional<std::string> device = std::nullopt) {
        testing::storeUnsentOutgoingMessage(
            stores, queues, dispatcher,
            testing::unsentOutgoingParameters(account, priority, guid, std::move(device)),
            dataProtectionClass);
    }

    // What a restart finds stored for the account (it marks everything unsent first).
    std::size_t storedAfterRestart(const std::string& account,
                                   SVXDataProtectionClass dataProtectionClass = kSVXDataProtectionClassC) {
        SVXDMessageStore fresh(dataProtectionClass);
        fresh.markAllOutgoingMessagesAsUnsent();
        auto found = fresh.allOutgoingMessagesOnAccountGUID(account, std::nullopt);
        return found ? found->size() : 0;
    }

    // The outgoing rows of class C as the file holds them now, read apart from the stores.
    std::size_t rowsOnFile() {
        testing::RawDatabase file(root.path(kSVXDataProtectionClassC));
        const auto rows = file.rows("SELECT COUNT(*) FROM outgoing_message");
        return rows.empty() ? 0 : std::stoul(rows[0][0]);
    }

    void replay(bool includingClassD) {
        platform::Queue::main().async(
            [this, includingClassD] { handler->processStoredMessagesIncludingClassD(includingClassD); });
        dispatcher.runUntilIdle();
    }

    platform::CapturedLog log;
    platform::ManualDispatcher dispatcher;
    testing::MessageDatabaseTestRoot root;
    SVXDaemonPriorityQueueController queues;
    SVXDMessageStoreMap stores{
        {.supportsWendry = [] { return true; }, .systemMonitor = &platform::SystemMonitor::shared()}};
    std::shared_ptr<accounttest::FakeAccountEnvironment> env = testing_support::enabledAccountEnvironment();
    std::shared_ptr<SVXDService> plain, silent;
    std::map<std::string, std::shared_ptr<SVXDAccount>> accounts;
    std::unique_ptr<SVXDaemonMessageHandler> handler;
    std::string goneAccount;
    bool accountThrows = false;
    std::vector<std::int64_t> askedTypes;
    std::vector<Resend> resends;
    std::vector<std::tuple<std::string, std::int64_t, bool>> updates;
    // rowsOnFile() at each news the clients heard.
    std::vector<std::size_t> rowsAtNews;
};

TEST_F(UrgentReplayTest, ResendsStoredUrgentMessagesOfInternetAccountsOnly) {
    store("orvale", 300, "U1");
    store("phone", 300, "U2");
    store("orvale", 200, "D1");
    store("orvale", 300, "L1", kSVXDataProtectionClassC, "W1");
    replay(true);
    EXPECT_THAT(askedTypes, ElementsAre(1, 0));
    std::vector<std::string> identifiers;
    for (const auto& resend : resends)
        identifiers.push_back(resend.parameters.identifier.value_or(""));
    EXPECT_THAT(identifiers, ::testing::UnorderedElementsAre("U1", "U2"));
    // Each goes again with what was stored, not as an empty message.
    for (const auto& resend : resends)
        EXPECT_EQ(resend.parameters.message, (Value::Dict{{"secret-key", Value("secret-content")}}));
    EXPECT_TRUE(log.contains("Processing stored 2 outgoing urgent priority messages"));
    // The verbose lines show the map's keys and size, never its content.
    EXPECT_FALSE(log.contains("secret-content"));

    // Only a last call ends a message: it is told to the topic's clients and deleted.
    for (auto& resend : resends)
        resend.completion(0, std::nullopt, false);
    dispatcher.runUntilIdle();
    EXPECT_THAT(updates, IsEmpty());
    // U1 and D1 (L1 is filed under its device).
    EXPECT_EQ(storedAfterRestart("orvale"), 2u);
    for (auto& resend : resends)
        if (resend.parameters.identifier == "U1")
            resend.completion(0, std::nullopt, true);
    dispatcher.runUntilIdle();
    EXPECT_THAT(updates, ElementsAre(std::tuple{std::string("com.example.plain.topic"), 0, false}));
    EXPECT_EQ(storedAfterRestart("orvale"), 1u);
    EXPECT_EQ(storedAfterRestart("phone"), 1u);
}

// What the clients hear of each last result; whenever they hear it, the stored copy is off the file
// already, so that a kill right after the news does not send it again.
TEST_F(UrgentReplayTest, LastResultsByOutcome) {
    struct Case {
        const char* name;
        std::string account;
        std::int64_t code;
        bool gone = false;
        bool throws = false;
        // (topic, code, has error) the clients hear; none: nobody.
        std::vector<std::tuple<std::string, std::int64_t, bool>> heard;
    };
    const std::vector<Case> cases = {
        {"a silent service failing on a switch", "phone", 24, false, false, {}},
        {"the same failure elsewhere", "orvale", 24, false, false, {{"com.example.plain.topic", 24, true}}},
        {"an exception from the account", "orvale", 0, false, true, {{"com.example.plain.topic", 10, false}}},
        {"a deleted account", "orvale", 0, true, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resends.clear();
        updates.clear();
        rowsAtNews.clear();
        goneAccount = c.gone ? c.account : std::string();
        accountThrows = c.throws;
        store(c.account, 300, "M");
        replay(true);
        if (!c.throws && !c.gone) {
            ASSERT_EQ(resends.size(), 1u);
            resends[0].completion(c.code, platform::Error("SVXSendErrorDomain", c.code), true);
            dispatcher.runUntilIdle();
        } else {
            EXPECT_THAT(resends, IsEmpty());
        }
        EXPECT_EQ(updates, c.heard);
        EXPECT_EQ(rowsAtNews, std::vector<std::size_t>(c.heard.size(), 0));
        EXPECT_EQ(storedAfterRestart(c.account), 0u);
        EXPECT_EQ(log.contains("Old outgoing message M has no relevant account, cleaning up."), c.gone);
    }
}

TEST_F(UrgentReplayTest, ClassDMessagesInFlightAreResentOnlyAtStartUp) {
    store("orvale", 300, "D-CLASS", kSVXDataProtectionClassD);
    stores.getOrCreateMessageStoreForDataProtectionClass(kSVXDataProtectionClassD)
        ->markOutgoingMessageWithGUID("D-CLASS", true);
    dispatcher.runUntilIdle();
    replay(false);
    EXPECT_THAT(resends, IsEmpty());
    replay(true);
    ASSERT_EQ(resends.size(), 1u);
    EXPECT_EQ(resends[0].parameters.identifier, "D-CLASS");
}

}  // namespace
}  // namespace svx
