#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "daemon/core/daemon.h"
#include "daemon/core/daemon_capabilities.h"
#include "daemon/core/daemon_grant_interface.h"
#include "daemon/core/daemon_grant_query_interface.h"
#include "daemon/core/daemon_test_support.h"
#include "daemon/core/entitlements.h"
#include "daemon/core/priority_queue_controller.h"
#include "daemon/core/qld_logging.h"
#include "daemon/core/service_controller.h"
#include "daemon/core/traffic_monitor.h"
#include "daemon/core/vennic_interface.h"
#include "platform/brimmond.h"
#include "platform/device_support.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/notification_center.h"
#include "platform/preferences.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_local_object.h"
#include "platform/scoped_test_root.h"
#include "platform/system_monitor.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Value list(std::initializer_list<Value> items) {
    return Value(Value::Array(items));
}

// A daemon that was constructed but not started (validation needs no controller), with rows
// built directly from one end of fresh connection pairs.
class DaemonValidationTest : public ::testing::Test {
  protected:
    DaemonValidationTest() { daemon = SVXDaemon::create(harness.neighbours, harness.environment()); }

    // A local object on a connection that is in no row.
    std::shared_ptr<platform::qlm::LocalObject> makeLocalObject() {
        auto pair = platform::qlm::Connection::createPair(platform::Queue::main(), platform::Queue::main());
        EXPECT_TRUE(pair);
        if (!pair)
            return nullptr;
        clientEnds.push_back(pair->first);
        return platform::qlm::LocalObject::create(pair->second, platform::qlm::Protocol(),
                                                  platform::qlm::Protocol(), nullptr,
                                                  platform::Queue::main());
    }

    std::shared_ptr<platform::qlm::LocalObject> addClient(Value::Dict entitlements,
                                                          std::string processName = "clientd") {
        auto localObject = makeLocalObject();
        std::lock_guard lock(daemon->listenerLock());
        auto& rows = daemon->listenerRecordsForTesting();
        SVXListenerRecord row;
        row.localObject = localObject;
        row.remoteObject = localObject ? localObject->remoteObject() : nullptr;
        row.listenerID = "listener-" + std::to_string(rows.size());
        row.entitlements = std::move(entitlements);
        row.pid = 4242;
        row.processName = std::move(processName);
        rows.push_back(std::move(row));
        return localObject;
    }

    // Lines written as access warnings, as "category|message".
    std::vector<std::string> accessWarnings() const {
        std::vector<std::string> out;
        for (const auto& record : log.records())
            if (record.message.find("SVX access warning") != std::string::npos)
                out.push_back(record.category + "|" + record.message);
        return out;
    }

    daemontest::DaemonHarness harness;
    platform::CapturedLog& log = harness.log;
    std::shared_ptr<SVXDaemon>& daemon = harness.daemon;
    std::vector<std::shared_ptr<platform::qlm::Connection>> clientEnds;
};

// ----- the entitlement test ---------------------------------------------------------------------

struct EntitlementCase {
    const char* name;
    Value::Dict entitlements;
    std::string processName;
    std::string entitlement;
    std::optional<std::string> service;
    bool entitled;
    const char* reason;  // nullptr: no warning
};

void PrintTo(const EntitlementCase& c, std::ostream* os) {
    *os << c.name;
}

std::string registrationUpperCase() {
    std::string name = kSVXRegistrationEntitlement;
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

const std::vector<EntitlementCase>& entitlementCases() {
    static const std::vector<EntitlementCase> cases = {
        {"RegistrationTrueRefusedForAService",
         {{kSVXRegistrationEntitlement, Value(true)}},
         "clientd",
         kSVXRegistrationEntitlement,
         "S",
         false,
         "############### Unknown entitlement type"},
        {"RegistrationTrueRefusedWithoutAService",
         {{kSVXRegistrationEntitlement, Value(true)}},
         "clientd",
         kSVXRegistrationEntitlement,
         std::nullopt,
         false,
         "############### Unknown entitlement type"},
        {"RegistrationIsRecognisedInAnyLetterCase",
         {{registrationUpperCase(), Value(1)}},
         "clientd",
         registrationUpperCase(),
         "S",
         false,
         "############### Unknown entitlement type"},
        {"RegistrationListNamingTheService",
         {{kSVXRegistrationEntitlement, list({"S"})}},
         "clientd",
         kSVXRegistrationEntitlement,
         "S",
         true,
         nullptr},
        {"SessionListPassesItsService",
         {{kSVXSessionEntitlement, list({"S"})}},
         "clientd",
         kSVXSessionEntitlement,
         "S",
         true,
         nullptr},
        {"SessionListFailsAnotherService",
         {{kSVXSessionEntitlement, list({"S"})}},
         "clientd",
         kSVXSessionEntitlement,
         "T",
         false,
         "############### Service not found"},
        {"SessionListFailsWithoutAService",
         {{kSVXSessionEntitlement, list({"S"})}},
         "clientd",
         kSVXSessionEntitlement,
         std::nullopt,
         false,
         "############### Unknown entitlement type"},
        {"ListElementsOfOtherKindsAreSkipped",
         {{kSVXSessionEntitlement, list({Value(1), Value(Value::Dict{{"S", Value(true)}}), Value("S")})}},
         "clientd",
         kSVXSessionEntitlement,
         "S",
         true,
         nullptr},
        {"ListMatchIsExact",
         {{kSVXSessionEntitlement, list({"s", "S2", Value(1)})}},
         "clientd",
         kSVXSessionEntitlement,
         "S",
         false,
         "############### Service not found"},
        {"MessagingTrueIsWildcardForAService",
         {{kSVXMessagingEntitlement, Value(true)}},
         "clientd",
         kSVXMessagingEntitlement,
         "any.service",
         true,
         "Allowing wildcard access"},
        {"MessagingOneIsWildcardForAService",
         {{kSVXMessagingEntitlement, Value(1)}},
         "clientd",
         kSVXMessagingEntitlement,
         "any.service",
         true,
         "Allowing wildcard access"},
        {"MessagingTrueWithoutAServiceIsQuiet",
         {{kSVXMessagingEntitlement, Value(true)}},
         "clientd",
         kSVXMessagingEntitlement,
         std::nullopt,
         true,
         nullptr},
        {"MessagingFalseIsRefusedAsWildcard",
         {{kSVXMessagingEntitlement, Value(false)}},
         "clientd",
         kSVXMessagingEntitlement,
         "S",
         false,
         "Allowing wildcard access"},
        {"NoEntitlementsForAService",
         {},
         "clientd",
         kSVXMessagingEntitlement,
         "S",
         false,
         "############### No entitlements found"},
        {"NoEntitlementsWithoutAService",
         {},
         "clientd",
         kSVXLurvaneEntitlement,
         std::nullopt,
         false,
         "############### No entitlements found"},
        {"MissingEntitlementIsUnknownType",
         {{kSVXSessionEntitlement, Value(true)}},
         "clientd",
         kSVXMessagingEntitlement,
         "S",
         false,
         "############### Unknown entitlement type"},
        {"StringValueGrantsNothing",
         {{kSVXMessagingEntitlement, Value("S")}},
         "clientd",
         kSVXMessagingEntitlement,
         "S",
         false,
         "############### Unknown entitlement type"},
        {"DictionaryValueGrantsNothing",
         {{kSVXMessagingEntitlement, Value(Value::Dict{{"S", Value(true)}})}},
         "clientd",
         kSVXMessagingEntitlement,
         "S",
         false,
         "############### Unknown entitlement type"},
        {"DataValueGrantsNothing",
         {{kSVXMessagingEntitlement, Value(Value::Data{1})}},
         "clientd",
         kSVXMessagingEntitlement,
         std::nullopt,
         false,
         "############### Unknown entitlement type"},
    };
    return cases;
}

class EntitlementTest : public DaemonValidationTest, public ::testing::WithParamInterface<EntitlementCase> {};

TEST_P(EntitlementTest, ListenerWithEntitlement) {
    const EntitlementCase& c = GetParam();
    auto caller = addClient(c.entitlements, c.processName);

    EXPECT_EQ(daemon->validateListenerForLocalObject(caller, c.entitlement, c.service), c.entitled);

    if (c.reason == nullptr) {
        EXPECT_THAT(accessWarnings(), IsEmpty());
        return;
    }
    const std::string line = platform::format(
        "SVX access warning: %s for service: %@ entitlement: %s client: listener-0:clientd:4242 "
        "entitlements: %@",
        c.reason, c.service, c.entitlement, c.entitlements);
    EXPECT_THAT(accessWarnings(), ElementsAre("SVXDaemon|" + line, "Transport|" + line));
}

TEST_P(EntitlementTest, EntitlementDictionaryOfARequester) {
    const EntitlementCase& c = GetParam();

    EXPECT_EQ(SVXDaemon::entitlementDictionary(c.entitlements, c.service, c.entitlement, "account-7", true),
              c.entitled);
    EXPECT_EQ(SVXDaemon::entitlementDictionary(c.entitlements, c.service, c.entitlement, "account-7", false),
              c.entitled);

    // Wildcard grants to a requester are never written; with warnings off nothing is.
    if (c.reason == nullptr || std::string(c.reason) == "Allowing wildcard access") {
        EXPECT_THAT(accessWarnings(), IsEmpty());
        return;
    }
    const std::string line = platform::format(
        "SVX access warning: %s for service: %@ entitlement: %s account: account-7 entitlements: %@",
        c.reason, c.service, c.entitlement, c.entitlements);
    EXPECT_THAT(accessWarnings(), ElementsAre("SVXDaemon|" + line, "Transport|" + line));
}

INSTANTIATE_TEST_SUITE_P(Cases, EntitlementTest, ::testing::ValuesIn(entitlementCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DaemonValidationTest, OwnToolsGetWildcardAccessSilentlyButFailuresStillWarn) {
    for (const char* tool : {"svxtool", "tremmeld"}) {
        auto caller = addClient({{kSVXMessagingEntitlement, Value(true)}}, tool);
        EXPECT_TRUE(daemon->validateListenerForLocalObject(caller, kSVXMessagingEntitlement, "S"));
        EXPECT_THAT(accessWarnings(), IsEmpty()) << tool;

        EXPECT_FALSE(daemon->validateListenerForLocalObject(caller, kSVXSessionEntitlement, "S"));
        EXPECT_EQ(log.count("Unknown entitlement type for service: S"), 2u) << tool;
        log.clear();
    }
}

TEST_F(DaemonValidationTest, EveryWildcardGrantIsWrittenWithoutRateLimit) {
    auto caller = addClient({{kSVXMessagingEntitlement, Value(true)}});
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(daemon->validateListenerForLocalObject(caller, kSVXMessagingEntitlement, "S"));
    EXPECT_EQ(accessWarnings().size(), 10u);
}

TEST_F(DaemonValidationTest, ClientAtIndexUsesThatRowsEntitlements) {
    addClient({});
    addClient({{kSVXSessionEntitlement, list({"S"})}});
    std::lock_guard lock(daemon->listenerLock());

    EXPECT_FALSE(daemon->clientAtIndex(0, "S", kSVXSessionEntitlement, false));
    EXPECT_TRUE(daemon->clientAtIndex(1, "S", kSVXSessionEntitlement, false));
    EXPECT_FALSE(daemon->clientAtIndex(1, "T", kSVXSessionEntitlement, false));
    EXPECT_FALSE(daemon->clientAtIndex(7, "S", kSVXSessionEntitlement, true));  // no such row: no crash
    EXPECT_THAT(accessWarnings(), IsEmpty());
}

// ----- the listen filter ------------------------------------------------------------------------

struct ListenCase {
    const char* name;
    Value::Dict entitlements;
    std::string service;
    bool allowed;
};

void PrintTo(const ListenCase& c, std::ostream* os) {
    *os << c.name;
}

class ListenFilterTest : public ::testing::TestWithParam<ListenCase> {};

TEST_P(ListenFilterTest, AllowsListening) {
    platform::CapturedLog log;
    const ListenCase& c = GetParam();
    EXPECT_EQ(SVXDaemon::entitlementsAllowListening(c.entitlements, c.service), c.allowed);
    EXPECT_THAT(log.records(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenFilterTest,
    ::testing::ValuesIn(std::vector<ListenCase>{
        {"NoEntitlementsAllowNothing", {}, "S", false},
        {"TrueLocalPairingAllowsAnyService",
         {{kSVXLocalPairingEntitlement, Value(true)}},
         "any.service",
         true},
        {"TrueRegistrationAllowsAnyService",
         {{kSVXRegistrationEntitlement, Value(true)}},
         "any.service",
         true},
        {"FalseAllowsNothing", {{kSVXLocalPairingEntitlement, Value(false)}}, "S", false},
        {"ListAllowsItsService", {{kSVXSessionEntitlement, list({"S"})}}, "S", true},
        {"ListRefusesAnotherService", {{kSVXSessionEntitlement, list({"S"})}}, "T", false},
        {"AnyKeyCounts",
         {{"com.example.not-ours", list({"S"})}, {kSVXSessionEntitlement, Value(false)}},
         "S",
         true},
        {"OtherKindsAllowNothing",
         {{kSVXMessagingEntitlement, Value("S")},
          {kSVXSessionEntitlement, Value(Value::Dict{{"S", Value(true)}})}},
         "S",
         false},
    }),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ListenFilter, AllowedListenerServicesKeepsOnlyAllowedOnes) {
    EXPECT_THAT(
        SVXDaemon::allowedListenerServices({"S", "T", "U"}, {{kSVXSessionEntitlement, list({"S", "U"})}}),
        ElementsAre("S", "U"));
    EXPECT_THAT(SVXDaemon::allowedListenerServices({"S"}, {}), IsEmpty());
}

// ----- validation -------------------------------------------------------------------------------

TEST_F(DaemonValidationTest, BlockRunsWithTheCallersIndexUnderTheListenerLock) {
    addClient({});
    auto second = addClient({});
    std::vector<std::size_t> indices;

    daemon->validateListenerForLocalObject(second, [&](std::size_t index) {
        indices.push_back(index);
        // Another thread cannot take the lock while the block runs ...
        auto other = std::async(std::launch::async, [&] {
            bool locked = daemon->listenerLock().try_lock();
            if (locked)
                daemon->listenerLock().unlock();
            return locked;
        });
        EXPECT_FALSE(other.get());
        // ... and the block may validate again (the lock is recursive).
        EXPECT_TRUE(daemon->validateListenerForLocalObject(second));
    });

    EXPECT_THAT(indices, ElementsAre(1u));
    EXPECT_TRUE(daemon->validateListenerForLocalObject(second));
}

TEST_F(DaemonValidationTest, UnknownOrMissingLocalObjectIsRefused) {
    addClient({{kSVXMessagingEntitlement, Value(true)}});
    auto stranger = makeLocalObject();
    bool ran = false;

    daemon->validateListenerForLocalObject(stranger, [&](std::size_t) { ran = true; });
    EXPECT_FALSE(daemon->validateListenerForLocalObject(stranger));
    EXPECT_FALSE(daemon->validateListenerForLocalObject(stranger, kSVXMessagingEntitlement));
    EXPECT_FALSE(ran);
    EXPECT_EQ(log.count("No listener found for local object: " + stranger->description()), 3u);

    daemon->validateListenerForLocalObject(nullptr, [&](std::size_t) { ran = true; });
    EXPECT_FALSE(daemon->validateListenerForLocalObject(nullptr, kSVXMessagingEntitlement, "S"));
    EXPECT_FALSE(ran);
    EXPECT_EQ(log.count("** Empty local object passed in for listener check"), 2u);
    EXPECT_THAT(accessWarnings(), IsEmpty());
}

TEST_F(DaemonValidationTest, AfterHardResetEveryValidationFails) {
    auto caller = addClient({{kSVXMessagingEntitlement, Value(true)}});
    ASSERT_TRUE(daemon->validateListenerForLocalObject(caller));
    daemon->setHardResetForTesting(true);
    bool ran = false;

    daemon->validateListenerForLocalObject(caller, [&](std::size_t) { ran = true; });
    EXPECT_FALSE(daemon->validateListenerForLocalObject(caller));
    EXPECT_FALSE(daemon->validateListenerForLocalObject(caller, kSVXMessagingEntitlement));
    EXPECT_FALSE(daemon->validateListenerForLocalObject(caller, kSVXMessagingEntitlement, "S"));

    EXPECT_FALSE(ran);
    EXPECT_EQ(log.count("Daemon was hard reset, ignoring incoming request"), 4u);
    EXPECT_FALSE(log.contains("No listener found"));
}

TEST_F(DaemonValidationTest, ExceptionFromTheBlockIsLoggedAndReleasesTheLock) {
    auto caller = addClient({});

    daemon->validateListenerForLocalObject(caller, [](std::size_t) { throw std::runtime_error("boom"); });
    daemon->validateListenerForLocalObject(caller, [](std::size_t) { throw 7; });

    EXPECT_TRUE(log.contains("Exception performing validated listener block: boom"));
    EXPECT_EQ(log.count("Exception performing validated listener block: "), 2u);
    auto other = std::async(std::launch::async, [&] {
        bool locked = daemon->listenerLock().try_lock();
        if (locked)
            daemon->listenerLock().unlock();
        return locked;
    });
    EXPECT_TRUE(other.get());
    EXPECT_TRUE(daemon->validateListenerForLocalObject(caller));
}

TEST(ClientEntitlements, TheGrantListHoldsEachConstantOnceInTableOrder) {
    EXPECT_STREQ(kSVXClientEntitlements.front(), kSVXRegistrationEntitlement);
    EXPECT_STREQ(kSVXClientEntitlements[15], kSVXLocalPairingEntitlement);
    EXPECT_STREQ(kSVXClientEntitlements.back(), kSVXSubServicesEntitlement);
    std::set<std::string> distinct(kSVXClientEntitlements.begin(), kSVXClientEntitlements.end());
    EXPECT_EQ(distinct.size(), kSVXClientEntitlements.size());
}

}  // namespace
}  // namespace svx
