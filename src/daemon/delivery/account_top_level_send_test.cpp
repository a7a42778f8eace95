#include "daemon/delivery/account_top_level_send.h"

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
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/service_properties.h"
#include "daemon/delivery/account_destinations.h"
#include "daemon/delivery/account_send_message_context.h"
#include "daemon/delivery/account_send_test_support.h"
#include "daemon/delivery/delivery_controller_test_support.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "platform/clock.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/peer_uri.h"
#include "platform/preferences.h"
#include "platform/protobuf.h"
#include "platform/queue.h"

namespace svx {
namespace {

using platform::Value;
namespace send = SVXDAccountSend;

struct Report {
    std::int64_t code = -1;
    std::optional<platform::Error> error;
    bool lastCall = false;
    bool onMain = false;  // reported on the main queue
};

enum class Twin { Class, Instance };
const Twin kTwins[] = {Twin::Class, Twin::Instance};
const char* twinName(Twin twin) {
    return twin == Twin::Class ? "class" : "instance";
}

class TopLevelSendTest : public ::testing::Test {
  protected:
    platform::ManualDispatcher dispatcher;
    std::shared_ptr<platform::InMemoryPreferences> preferences =
        std::make_shared<platform::InMemoryPreferences>();
    std::shared_ptr<accounttest::FakeAccountEnvironment> env = testing_support::enabledAccountEnvironment();
    platform::CapturedLog log;
    std::map<std::string, std::shared_ptr<SVXDAccount>> accounts;
    std::vector<Report> reports;

    void SetUp() override {
        platform::Preferences::setSharedForTesting(preferences);
        send::resetLocalDeliverySwitchForTesting();
    }
    void TearDown() override {
        platform::Preferences::setSharedForTesting(nullptr);
        send::resetLocalDeliverySwitchForTesting();
    }

    // An active account of `type` whose registration has `uris` (its aliases) and handle.
    std::shared_ptr<SVXDAccount> makeAccount(const std::string& uniqueID, long long type,
                                             std::shared_ptr<SVXDService> service,
                                             std::vector<std::string> uris = {"tel:+15550001"},
                                             std::optional<std::string> displayName = std::nullopt,
                                             std::optional<std::string> handle = "tel:+15550001") {
        Value::Dict extra;
        if (displayName)
            extra[kSVXServiceDefaultsDisplayNameKey] = Value(*displayName);
        SVXOrvaleRegistration::Fields fields;
        fields.vqdHandle = std::move(handle);
        fields.uris = std::move(uris);
        auto account = testing_support::makeSendAccount(
            env, uniqueID, type, std::move(service), std::move(fields), std::move(extra),
            testing_support::SendAccountActivation::AfterRegistration);
        accounts[uniqueID] = account;
        return account;
    }

    send::SendCollaborators collaborators() { return testing_support::accountMapCollaborators(accounts); }

    send::SendCompletionBlock recorder() {
        return [this](std::int64_t code, const std::optional<platform::Error>& error, bool lastCall) {
            reports.push_back({code, error, lastCall, platform::Queue::main().isCurrent()});
        };
    }

    // One send through the twin, run to the end.
    void run(Twin twin, const std::shared_ptr<SVXDAccount>& account, SVXSendParameters parameters,
             send::SendWillSendBlock willSend = nullptr) {
        parameters.accountUniqueID = account->uniqueID();
        if (twin == Twin::Class) {
            auto context = send::newSendMessageContext(*account, collaborators().accountOnServiceWithType);
            send::sendMessageWithSendParameters(std::move(parameters), account->service(), std::move(context),
                                                std::move(willSend), recorder(), collaborators());
        } else {
            send::sendMessageWithSendParameters(account, std::move(parameters), std::move(willSend),
                                                recorder(), collaborators());
        }
        dispatcher.runUntilIdle();
    }

    // The one report of a send that ended early.
    void expectEndedWith(std::int64_t code, bool withError = true) {
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].code, code);
        EXPECT_TRUE(reports[0].lastCall);
        ASSERT_EQ(reports[0].error.has_value(), withError);
        if (withError) {
            EXPECT_EQ(reports[0].error->domain(), send::SVXSendErrorDomain);
            EXPECT_EQ(reports[0].error->code(), code);
        }
    }

    // The sender ID the send chose, as its size line shows it.
    std::string loggedFromID() {
        for (const auto& record : log.records()) {
            const auto at = record.message.find(" fromID ");
            if (record.message.starts_with("sendMessage") && at != std::string::npos) {
                const auto start = at + 8;
                return record.message.substr(start, record.message.find(' ', start) - start);
            }
        }
        return "?";
    }
};

SVXSendParameters withData(std::size_t size, std::int64_t priority, bool bypass = false) {
    SVXSendParameters parameters;
    parameters.data = Value::Data(size, 0x5A);
    parameters.priority = priority;
    parameters.bypassSizeCheck = bypass;
    return parameters;
}

// No destination lets a send that passed the limits end at the resolution check (1), so the
// limits show without either half.
TEST_F(TopLevelSendTest, TheSizeLimitsHoldAtTheirExactBoundsUnlessBypassed) {
    struct Case {
        std::size_t size;
        std::int64_t priority;
        bool bypass;
        std::int64_t code;
    };
    const Case cases[] = {
        {5242880, 200, false, 1}, {5242881, 200, false, 8}, {1048576, 300, false, 1},
        {1048577, 300, false, 8}, {5242881, 200, true, 1},  {1048577, 300, true, 1},
        {5242881, 300, false, 8}, {1048577, 100, false, 1},
    };
    auto account = makeAccount("A1", 0, accounttest::makeService("svc.chat"));
    for (const Twin twin : kTwins)
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << twinName(twin) << " size " << c.size << " priority "
                                              << c.priority << " bypass " << c.bypass);
            reports.clear();
            log.clear();
            run(twin, account, withData(c.size, c.priority, c.bypass));
            expectEndedWith(c.code);
            // The class twin runs on a priority queue, yet reports on the main queue.
            if (twin == Twin::Class) {
                EXPECT_TRUE(reports.at(0).onMain);
            }
            if (c.code == 8) {
                EXPECT_TRUE(log.contains(c.priority == 300 && c.size <= 5242880
                                             ? "for topic svc.chat.topic is too big to send as urgent"
                                             : "for topic svc.chat.topic is too big to send."));
            }
        }
}

TEST_F(TopLevelSendTest, TheLimitsApplyToTheCompressedSize) {
    auto account = makeAccount("A1", 0, accounttest::makeService("svc.chat"));
    for (const Twin twin : kTwins) {
        SCOPED_TRACE(twinName(twin));
        reports.clear();
        log.clear();
        auto parameters = withData(2 * 1048576, 300);
        parameters.compressPayload = true;
        run(twin, account, parameters);
        expectEndedWith(1);
        EXPECT_TRUE(log.contains("Compressed message data from: 2097152  to: "));
    }
}

TEST_F(TopLevelSendTest, AnInactiveRegistrationEndsTheInstanceSendsWithNine) {
    auto account = makeAccount("A1", 0, accounttest::makeService("svc.chat"));
    account->deactivateRegistration();
    SVXSendParameters parameters;
    parameters.destinations = {"tel:+15550009"};
    run(Twin::Instance, account, parameters);
    expectEndedWith(send::kSVXSendResultRegistrationInactive, false);
    EXPECT_TRUE(log.contains("Registration is not active on account "));

    reports.clear();
    send::sendMessage(account, std::nullopt, std::nullopt, "", {"tel:+15550009"}, false, std::nullopt, false,
                      false, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, 200, false,
                      nullptr, recorder(), collaborators());
    expectEndedWith(send::kSVXSendResultRegistrationInactive, false);

    // No account at all is not an inactive one: both entries say the account was not found.
    reports.clear();
    send::sendMessageWithSendParameters(nullptr, parameters, nullptr, recorder(), collaborators());
    expectEndedWith(send::kSVXSendErrorNoAccount);
    reports.clear();
    send::sendMessage(nullptr, std::nullopt, std::nullopt, "", {"tel:+15550009"}, false, std::nullopt, false,
                      false, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt, 200, false,
                      nullptr, recorder(), collaborators());
    expectEndedWith(send::kSVXSendErrorNoAccount);
}

TEST_F(TopLevelSendTest, UnresolvableDestinationsFailTheSendWithOne) {
    const auto noProxy = accounttest::makeService("svc.chat");
    struct Case {
        const char* name;
        std::vector<std::string> destinations;
        bool localDelivery;
        const char* warning;
    };
    const Case cases[] = {
        {"no destination",
         {},
         false,
         "but we were unable to resolve any actual destinations - failing message."},
        {"unresolvable self token", {"self-token:zz"}, false, "unable to resolve any actual destinations"},
        {"forced local with remote left",
         {"tel:+15550009"},
         true,
         "with forced local delivery but there are unaddressible remote destinations"},
    };
    auto account = makeAccount("A1", 0, noProxy);
    for (const Twin twin : kTwins)
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << twinName(twin) << ": " << c.name);
            reports.clear();
            log.clear();
            SVXSendParameters parameters;
            parameters.destinations = c.destinations;
            parameters.localDelivery = c.localDelivery;
            run(twin, account, parameters);
            expectEndedWith(send::kSVXSendErrorNoDestination);
            EXPECT_TRUE(log.contains(c.warning));
        }
}

// A local account's send is forced local; without proxy delivery its remote destinations fail it.
TEST_F(TopLevelSendTest, ALocalAccountForcesLocalDelivery) {
    auto account = makeAccount("L1", 2, accounttest::makeService("svc.chat"));
    for (const Twin twin : kTwins) {
        SCOPED_TRACE(twinName(twin));
        reports.clear();
        log.clear();
        SVXSendParameters parameters;
        parameters.destinations = {"tel:+15550009"};
        run(twin, account, parameters);
        expectEndedWith(send::kSVXSendErrorNoDestination);
        EXPECT_TRUE(log.contains("Sending via account that's type Local -- forcing local delivery."));
    }
}

// The sender ID, by the caller-ID rule, through both twins (the size line shows it).
TEST_F(TopLevelSendTest, TheCallerIDFollowsTheTableInBothTwins) {
    const auto quillo =
        accounttest::makeService("svc.quillo", {{SVXServicePropertyUseQuilloCallerID, Value(true)}});
    const auto byHandle =
        accounttest::makeService("svc.handle", {{SVXServicePropertyUseQuilloCallerID, Value(true)},
                                                {SVXServicePropertyAutoConfigureVqdID, Value(true)}});
    const auto plain = accounttest::makeService("svc.plain");
    const std::vector<std::string> uris{"mailto:me@example.com", "tel:+15550001"};
    struct Case {
        const char* name;
        std::shared_ptr<SVXDService> service;
        std::optional<std::string> displayName;
        std::string fromID;
        std::string originalFromID;
        const char* classFromID;
        const char* instanceFromID;
    };
    const Case cases[] = {
        {"quillo: the display name among the aliases", quillo, "tel:+15550001", "", "", "+15550001",
         "+15550001"},
        {"quillo: a display name that is no alias gives a phone alias", quillo, "other@example.com", "", "",
         "+15550001", "+15550001"},
        {"quillo by handle: the handle", byHandle, "other@example.com", "", "", "D:handle", "D:handle"},
        {"quillo: the client's own sender ID", quillo, std::nullopt, "me@example.com", "me@example.com",
         "me@example.com", "me@example.com"},
        {"quillo: a foreign own sender ID stays in the class twin only", quillo, std::nullopt,
         "x@example.com", "x@example.com", "x@example.com", "+15550001"},
        {"plain: the given sender ID stays", plain, std::nullopt, "x@example.com", "", "x@example.com",
         "x@example.com"},
        {"plain: none gives the first alias", plain, std::nullopt, "", "", "me@example.com",
         "me@example.com"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::optional<std::string> handle =
            c.service == byHandle ? std::optional<std::string>("urn:D:handle") : std::nullopt;
        auto account = makeAccount("C" + std::to_string(n++), 0, c.service, uris, c.displayName, handle);
        for (const Twin twin : kTwins) {
            SCOPED_TRACE(::testing::Message() << twinName(twin) << ": " << c.name);
            log.clear();
            SVXSendParameters parameters;
            parameters.fromID = c.fromID;
            parameters.originalfromID = c.originalFromID;
            run(twin, account, parameters);
            EXPECT_EQ(loggedFromID(), twin == Twin::Class ? c.classFromID : c.instanceFromID);
        }
    }
}

// The older entry turns its arguments into parameters; the expiration becomes the timeout.
TEST_F(TopLevelSendTest, TheOlderEntrySendsWithTheTimeoutToItsExpiration) {
    auto account = makeAccount("A1", 0, accounttest::makeService("svc.chat"));
    const platform::Date in60{platform::Clock::now().secondsSinceReferenceDate + 60};
    send::sendMessage(account, std::nullopt, std::nullopt, "me@example.com", {}, false, Value::Data{1, 2, 3},
                      true, false, in60, 100, false, std::nullopt, std::nullopt, 300, false, nullptr,
                      recorder(), collaborators());
    dispatcher.runUntilIdle();
    expectEndedWith(send::kSVXSendErrorNoDestination);
    EXPECT_TRUE(log.contains("timeout 60.0"));
    EXPECT_TRUE(log.contains("priority URGENT"));
    // The payload to encrypt shows as its size.
    EXPECT_TRUE(log.contains("dataToEncrypt <3 bytes>"));
}

// A resource transfer sends no payload and keeps compression; any other map turns it off.
TEST_F(TopLevelSendTest, AResourceTransferSendsNoPayloadAndKeepsCompression) {
    auto account = makeAccount("A1", 0, accounttest::makeService("svc.chat"));
    const Value::Dict protobuf{{SVXProtobuf::kDataKey, Value(Value::Data(4096, 0))},
                               {SVXProtobuf::kTypeKey, Value(3)}};
    enum class Map { Resource, Plain, UnusableURL };
    for (const Twin twin : kTwins)
        for (const Map kind : {Map::Resource, Map::Plain, Map::UnusableURL}) {
            const bool resource = kind == Map::Resource;
            SCOPED_TRACE(::testing::Message() << twinName(twin) << " map " << static_cast<int>(kind));
            log.clear();
            SVXSendParameters parameters;
            parameters.compressPayload = true;
            parameters.protobuf = protobuf;
            // A resource URL that is no path names no transfer: the map travels as a message.
            parameters.message =
                resource             ? Value::Dict{{SVXMessageResourceTransferURLKey, Value("/tmp/file")},
                                       {SVXMessageResourceTransferMetadataKey,
                                                    Value(Value::Dict{{"name", Value("secret-name")}})}}
                : kind == Map::Plain ? Value::Dict{{"k", Value("private words")}}
                                     : Value::Dict{{SVXMessageResourceTransferURLKey, Value(7)},
                                                   {"k", Value("private words")}};
            run(twin, account, parameters);
            EXPECT_EQ(log.contains("Sending Resource at path /tmp/file with metadata "), resource);
            // Only the resource transfer's protobuf is compressed: a plain map is the payload, uncompressed.
            EXPECT_EQ(log.contains("Compressed protobuf data from: 4096  to: "), resource);
            EXPECT_FALSE(log.contains("Compressed message data"));
            EXPECT_FALSE(log.contains("private words"));
            EXPECT_FALSE(log.contains("secret-name"));
        }
}

// The two halves for real: the delivery controller with its fan-out and recording push, and the
// local delivery controller whose devices settle as the test says.
class HalvesTest : public testing_support::FanOutTest {
  protected:
    HalvesTest() {
        platform::Preferences::setSharedForTesting(sharedPreferences);
        send::resetLocalDeliverySwitchForTesting();
        env->allEnabled = true;
        collaborators.deliveryController = &controller;
        collaborators.localDeliveryController = &local;
        collaborators.messagingBag = bag;
        collaborators.accountWithUniqueID = [this](std::string_view id) -> std::shared_ptr<SVXDAccount> {
            const auto found = accounts.find(std::string(id));
            return found == accounts.end() ? nullptr : found->second;
        };
        collaborators.primaryAccountForAdHocAccount = [](const std::shared_ptr<SVXDAccount>&) {
            return std::shared_ptr<SVXDAccount>();
        };
        collaborators.accountOnServiceWithType = [](const std::shared_ptr<SVXDService>&, std::int64_t) {
            return std::shared_ptr<SVXDAccount>();
        };
        collaborators.localAccountLoginID = [](std::string_view) { return std::optional<std::string>(); };
        collaborators.noteOutgoingFallbackMessage = [](const std::string&, std::uint32_t) { return true; };
        collaborators.messageSentForService = [](const std::string&, bool, std::uint64_t, std::uint64_t,
                                                 std::uint64_t) {};
        collaborators.mainQueue = &platform::Queue::main();
        cache(testing_support::kPeer, {1});
        // A paired device the link knows: the default paired device's placeholder reaches it.
        platform::Queue::main().async([this] { local.setDeviceUniqueIDToHzqUUID({{"W1", "U1"}}); });
        dispatcher.runUntilIdle();
    }
    ~HalvesTest() override {
        platform::Preferences::setSharedForTesting(nullptr);
        send::resetLocalDeliverySwitchForTesting();
    }

    std::shared_ptr<SVXDAccount> makeAccount(const std::string& uniqueID, std::int64_t type,
                                             Value::Dict serviceProperties = {}) {
        SVXOrvaleRegistration::Fields fields;
        fields.registrationCert = testing_support::kIdentity;
        fields.uris = {testing_support::kFrom};
        auto account = testing_support::makeSendAccount(
            env, uniqueID, type,
            accounttest::makeServiceWithTopic(testing_support::kService, "com.orvale.tesmor.topic",
                                              std::move(serviceProperties)),
            std::move(fields), {}, testing_support::SendAccountActivation::AfterRegistration);
        accounts[uniqueID] = account;
        return account;
    }

    SVXSendParameters parameters(std::vector<std::string> destinations) {
        SVXSendParameters p;
        p.command = 100;
        p.fromID = testing_support::kFrom;
        p.data = Value::Data{'p', 'a', 'y', 'l', 'o', 'a', 'd'};
        p.destinations = std::move(destinations);
        return p;
    }

    void run(Twin twin, const std::shared_ptr<SVXDAccount>& account, SVXSendParameters p,
             std::shared_ptr<SVXDAccountSendMessageContext> context = nullptr) {
        p.accountUniqueID = account->uniqueID();
        auto willSend = [this](const std::vector<std::string>& sent, const std::vector<std::string>& filtered,
                               const SVXRegistrationPropertyMap&) {
            willSends.push_back({sent, filtered});
        };
        auto completion = [this](std::int64_t code, const std::optional<platform::Error>& error,
                                 bool lastCall) {
            reports.push_back({code, error, lastCall});
        };
        // Each twin on its queue: the class twin on the message's priority queue, the instance twin
        // on the main queue.
        if (twin == Twin::Class) {
            if (!context)
                context = send::newSendMessageContext(*account, collaborators.accountOnServiceWithType);
            const auto priority = p.priority;
            queues.performBlockWithPriority(
                [=, this] {
                    send::sendMessageWithSendParameters(p, account->service(), context, willSend, completion,
                                                        collaborators);
                },
                priority);
        } else {
            platform::Queue::main().async([=, this] {
                send::sendMessageWithSendParameters(account, p, willSend, completion, collaborators);
            });
        }
        dispatcher.runUntilIdle();
    }
    std::vector<std::pair<std::int64_t, bool>> codes() const {
        std::vector<std::pair<std::int64_t, bool>> out;
        for (const auto& r : reports)
            out.emplace_back(r.code, r.lastCall);
        return out;
    }
    void clear() {
        reports.clear();
        willSends.clear();
        log.clear();
    }

    std::shared_ptr<platform::InMemoryPreferences> sharedPreferences =
        std::make_shared<platform::InMemoryPreferences>();
    std::shared_ptr<accounttest::FakeAccountEnvironment> env =
        std::make_shared<accounttest::FakeAccountEnvironment>();
    SVXDaemonPriorityQueueController queues;
    SVXUTunDeliveryController local{&queues};
    send::SendCollaborators collaborators;
    std::map<std::string, std::shared_ptr<SVXDAccount>> accounts;
    std::vector<Report> reports;
    std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> willSends;
};

using Codes = std::vector<std::pair<std::int64_t, bool>>;

// The remote half of either twin pushes through the controller and settles the send once; the
// class twin finds its account by the parameters' unique ID.
TEST_F(HalvesTest, TheRemoteHalfOfEitherTwinPushesAndSettlesOnce) {
    auto account = makeAccount("A1", 0);
    std::size_t pushes = 0;
    for (const Twin twin : kTwins) {
        SCOPED_TRACE(twinName(twin));
        clear();
        run(twin, account, parameters({testing_support::kPeer}));
        ASSERT_EQ(push.messageCount(), ++pushes);
        EXPECT_TRUE(reports.empty());
        answer(pushes - 1);
        dispatcher.runUntilIdle();  // the class twin reports on the main queue
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back().code, 0);
        EXPECT_TRUE(reports.back().lastCall);
        EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](const Report& r) { return r.lastCall; }),
                  1);
        ASSERT_EQ(willSends.size(), 1u);
        // The delivery controller names the tokens it sent to.
        EXPECT_EQ(willSends[0].first,
                  std::vector<std::string>{platform::SVXTokenURIForToken({1}, testing_support::kPeer)});
    }

    // The class twin's account is gone by the time the remote half runs.
    clear();
    auto context = send::newSendMessageContext(*account, collaborators.accountOnServiceWithType);
    accounts.clear();
    run(Twin::Class, account, parameters({testing_support::kPeer}), context);
    EXPECT_EQ(push.messageCount(), pushes);
    ASSERT_EQ(codes(), (Codes{{send::kSVXSendErrorNoAccount, true}}));
    EXPECT_EQ(reports[0].error->code(), send::kSVXSendErrorNoAccount);
    EXPECT_TRUE(log.contains("No account found for ID: A1"));
}

// The older entry's expiration reaches the pushed message: a message it sends must not outlive it.
TEST_F(HalvesTest, TheOlderEntrysExpirationReachesThePushedMessage) {
    auto account = makeAccount("A1", 0);
    const platform::Date in60{platform::Clock::now().secondsSinceReferenceDate + 60};
    platform::Queue::main().async([&] {
        send::sendMessage(account, std::nullopt, std::nullopt, testing_support::kFrom,
                          {testing_support::kPeer}, false, std::nullopt, false, false, in60, 100, false,
                          std::nullopt, std::nullopt, 200, false, nullptr, nullptr, collaborators);
    });
    dispatcher.runUntilIdle();
    ASSERT_EQ(push.messageCount(), 1u);
    const auto message = std::dynamic_pointer_cast<SVXPeerMessage>(push.messages().at(0));
    ASSERT_TRUE(message);
    EXPECT_NEAR(message->timeout(), 60.0, 1.0);
}

// Command 130 never gets the reflected default paired device.
TEST_F(HalvesTest, CommandOneThirtyGetsNoReflectedDevice) {
    auto account = makeAccount("A1", 0, {{SVXServicePropertyLocalReflectedSend, Value(true)}});
    for (const std::int64_t command : {130, 100}) {
        SCOPED_TRACE(command);
        clear();
        auto context = send::newSendMessageContext(*account, collaborators.accountOnServiceWithType);
        context->setShouldIncludeDefaultDevice(true);
        auto p = parameters({});
        p.command = command;
        run(Twin::Class, account, p, context);
        EXPECT_EQ(log.contains("Adding local device as a destination for this message"), command != 130);
        EXPECT_EQ(log.contains("unable to resolve any actual destinations"), command == 130);
    }
}

// Both halves: every report reaches the caller, only the last says last call YES, and the first
// failing half's code and error stay even when the other half succeeds later.
TEST_F(HalvesTest, TheMergedCompletionSettlesOnceWithTheFirstFailure) {
    auto account = makeAccount("A1", 0);
    std::size_t pushes = 0;
    for (const Twin twin : kTwins)
        for (const bool localFails : {false, true}) {
            SCOPED_TRACE(::testing::Message()
                         << twinName(twin) << (localFails ? " local fails" : " local delivers"));
            clear();
            local.setOutcomeForDevice(
                SVXDeviceDefaultPairedDeviceUniqueID,
                localFails ? SVXUTunDeliveryOutcome::Failed : SVXUTunDeliveryOutcome::Delivered);
            run(twin, account, parameters({SVXDefaultPairedDevice, testing_support::kPeer}));
            ASSERT_EQ(push.messageCount(), ++pushes);
            // The local half has settled; the remote half has not.
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_FALSE(reports[0].lastCall);
            EXPECT_EQ(reports[0].code != 0, localFails);
            answer(pushes - 1);
            dispatcher.runUntilIdle();  // the class twin reports on the main queue
            dispatcher.runUntilIdle();  // the class twin reports on the main queue
            ASSERT_GE(reports.size(), 2u);
            for (std::size_t i = 0; i + 1 < reports.size(); ++i)
                EXPECT_FALSE(reports[i].lastCall) << i;
            const auto& last = reports.back();
            EXPECT_TRUE(last.lastCall);
            EXPECT_EQ(last.code, reports[0].code);
            EXPECT_EQ(last.error.has_value(), localFails);
            if (localFails && reports[0].error) {
                EXPECT_EQ(last.error->code(), reports[0].error->code());
            }
            EXPECT_TRUE(log.contains("Local send completion block with responseCode "));
            EXPECT_TRUE(log.contains(" Remote send completion block with responseCode 0"));
            // The will-send names the local destination beside the pushed token, once each.
            ASSERT_EQ(willSends.size(), 1u);
            EXPECT_EQ(
                std::count(willSends[0].first.begin(), willSends[0].first.end(), SVXDefaultPairedDevice), 1);
        }
}

// Only local destinations: the will-send once with them and nothing else; one last report.
TEST_F(HalvesTest, OnlyLocalDestinationsCallTheWillSendOnceWithThem) {
    auto account = makeAccount("A1", 0);
    local.setOutcomeForDevice(SVXDeviceDefaultPairedDeviceUniqueID, SVXUTunDeliveryOutcome::Delivered);
    for (const Twin twin : kTwins) {
        SCOPED_TRACE(twinName(twin));
        clear();
        run(twin, account, parameters({SVXDefaultPairedDevice}));
        EXPECT_EQ(push.messageCount(), 0u);
        ASSERT_EQ(willSends.size(), 1u);
        EXPECT_EQ(willSends[0].first, std::vector<std::string>{SVXDefaultPairedDevice});
        EXPECT_TRUE(willSends[0].second.empty());
        EXPECT_EQ(codes(), (Codes{{0, true}}));
    }
}

// A local account whose service allows proxy delivery hands its remote destinations to the paired
// device: one command-228 send over the local link, whose outcome is the send's remote report.
TEST_F(HalvesTest, ALocalAccountProxiesItsRemoteDestinationsThroughThePairedDevice) {
    auto account = makeAccount("L1", 2, {{SVXServicePropertyProxyDelivery, Value(true)}});
    for (const Twin twin : kTwins)
        for (const bool delivered : {true, false}) {
            SCOPED_TRACE(::testing::Message() << twinName(twin) << (delivered ? " delivered" : " failed"));
            clear();
            std::vector<SVXUTunSendDataRequest> requests;
            local.setRequestObserverForTesting(
                [&](const SVXUTunSendDataRequest& r) { requests.push_back(r); });
            local.setOutcomeForDevice(
                SVXDeviceDefaultPairedDeviceUniqueID,
                delivered ? SVXUTunDeliveryOutcome::Delivered : SVXUTunDeliveryOutcome::Failed);
            auto p = parameters({testing_support::kPeer});
            p.message = Value::Dict{{"m", Value("private words")}};
            run(twin, account, p);
            local.setRequestObserverForTesting(nullptr);
            EXPECT_EQ(push.messageCount(), 0u);
            ASSERT_EQ(requests.size(), 1u);
            EXPECT_EQ(requests[0].command, kSVXCommandProxiedOutgoingMessage);
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_TRUE(reports[0].lastCall);
            EXPECT_EQ(reports[0].code == 0, delivered);
            EXPECT_TRUE(log.contains("Will Send Block"));
            EXPECT_TRUE(log.contains("Completiom Send Block of message called, "));
            EXPECT_TRUE(log.contains("The params are "));
            // Both parameter lines give the message's size in place of the message.
            EXPECT_EQ(log.count("messageSize = "), 2u);
            EXPECT_FALSE(log.contains("private words"));
        }
}

}  // namespace
}  // namespace svx
