#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/entitlements.h"
#include "daemon/requests/account_requests_test_fixture.h"
#include "daemon/requests/daemon_request_handlers.h"
#include "platform/qlm_connection.h"
#include "platform/qlm_local_object.h"
#include "platform/queue.h"
#include "platform/value.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kDevice = "DEVICE-1";
constexpr const char* kAnswer = "localPairingResponseForRequestID:withError:";

class DeviceRequestsTest : public requesttest::AccountRequestsTest {
  protected:
    DeviceRequestsTest() {
        handler->setDeviceRequestHooks({
            .setPairedDeviceInfo = [this](const Value::Dict& info) { pairedDeviceInfos.push_back(info); },
            .incomingAccountSyncMessage =
                [this](const Value::Dict& message) { accountSyncMessages.push_back(message); },
            .sendLurvaneReset =
                [this] { resetTimes.push_back(harness.dispatcher.now().secondsSinceReferenceDate); },
            .isInternalInstall = [this] { return internalInstall; },
            .postRegistrationAlert =
                [this](std::string_view title, std::string_view, std::int64_t soundID) {
                    alerts.push_back(std::string(title) + " " + std::to_string(soundID));
                },
        });
    }

    void setLinkUUID(const platform::qlm::MessageContext& caller, Value uuid) {
        call(caller, "setLinkUUID:onDeviceWithUniqueID:forService:",
             {std::move(uuid), Value(kDevice), Value(kMainService)});
    }

    std::vector<Value::Dict> pairedDeviceInfos;
    std::vector<Value::Dict> accountSyncMessages;
    std::vector<double> resetTimes;
    bool internalInstall = false;
    std::vector<std::string> alerts;
};

// One request, what it needs granted and whether it did its work.
struct DeviceRequestCase {
    const char* selector;
    const char* entitlement;
    bool namesService;  // tested for kMainService rather than without a service
    std::vector<Value> arguments;
    std::function<void()> prepare;
    std::function<bool()> done;
    bool answers;
};

TEST_F(DeviceRequestsTest, EachRequestIsGrantedOnlyByItsOwnEntitlement) {
    const Value services(Value::Array{Value(kMainService)});
    auto& vennic = daemon->vennicInterface();
    const std::vector<DeviceRequestCase> requests = {
        {"initialLocalSyncStartedForServices:",
         kSVXLocalPairingEntitlement,
         false,
         {services},
         [&] { vennic.setInitialSyncInProgress(false); },
         [&] { return vennic.initialSyncInProgress(); },
         false},
        {"initialLocalSyncCompletedForServices:",
         kSVXLocalPairingEntitlement,
         false,
         {services},
         [&] { vennic.setInitialSyncInProgress(true); },
         [&] { return !vennic.initialSyncInProgress(); },
         false},
        {"dembriskSyncStartedForServices:requestID:",
         kSVXLocalPairingEntitlement,
         false,
         {services, Value("REQ-1")},
         [&] { vennic.setDembriskSyncInProgress(false); },
         [&] { return vennic.dembriskSyncInProgress(); },
         true},
        {"dembriskSyncCompletedForServices:requestID:",
         kSVXLocalPairingEntitlement,
         false,
         {services, Value("REQ-1")},
         [&] { vennic.setDembriskSyncInProgress(true); },
         [&] { return !vennic.dembriskSyncInProgress(); },
         true},
        // The service controller knows no such super service: reaching it is the work.
        {"updateSubServices:forService:deviceUniqueID:",
         kSVXSubServicesEntitlement,
         true,
         {Value(Value::Array{Value("svc.sub")}), Value(kMainService), Value(kDevice)},
         [] {},
         [this] { return harness.log.contains("can't update sub-services"); },
         false},
        {"setPairedDeviceInfo:",
         kSVXEncryptionKeysEntitlement,
         false,
         {Value(Value::Dict{{"ClassAKey", Value("k")}})},
         [] {},
         [this] { return !pairedDeviceInfos.empty(); },
         false},
        {"setLinkUUID:onDeviceWithUniqueID:forService:",
         kSVXDeviceUUIDEntitlement,
         true,
         {Value("LINK-1"), Value(kDevice), Value(kMainService)},
         [] {},
         [this] { return registry->cloudPairedIDForDeviceID(kDevice).has_value(); },
         false},
        {"incomingAccountSyncMessage:",
         kSVXAccountSyncEntitlement,
         false,
         {Value(Value::Dict{{"Accounts", Value(Value::Array{})}})},
         [] {},
         [this] { return !accountSyncMessages.empty(); },
         false},
    };
    // The caller's entitlements, given the entitlement the request needs.
    struct Client {
        const char* name;
        Value::Dict (*entitlements)(const char* entitlement);
        bool grantsNoService;
        bool grantsService;
    };
    const std::vector<Client> clientKinds = {
        {"none", [](const char*) { return Value::Dict{}; }, false, false},
        {"only another request's",
         [](const char*) {
             return Value::Dict{{kSVXKeyRollingEntitlement, Value(true)}};
         },
         false, false},
        {"false",
         [](const char* e) {
             return Value::Dict{{e, Value(false)}};
         },
         false, false},
        {"true",
         [](const char* e) {
             return Value::Dict{{e, Value(true)}};
         },
         true, true},
        {"array with the service",
         [](const char* e) {
             return Value::Dict{{e, Value(Value::Array{Value(kMainService)})}};
         },
         false, true},
        {"array without the service",
         [](const char* e) {
             return Value::Dict{{e, Value(Value::Array{Value(kOtherService)})}};
         },
         false, false},
    };
    for (const auto& request : requests) {
        for (const auto& kind : clientKinds) {
            SCOPED_TRACE(std::string(request.selector) + " / " + kind.name);
            harness.log.clear();
            pairedDeviceInfos.clear();
            accountSyncMessages.clear();
            registry->setLinkUUID(std::nullopt, kDevice);
            request.prepare();
            const auto caller = addListeningClient(kind.entitlements(request.entitlement));
            call(caller, request.selector, request.arguments);
            const bool granted = request.namesService ? kind.grantsService : kind.grantsNoService;
            EXPECT_EQ(request.done(), granted);
            // Only an entitled dembrisk notice answers, with its request ID and no error.
            if (request.answers && granted) {
                ASSERT_EQ(heard->heard.size(), 1u);
                EXPECT_EQ(heard->heard[0].first, kAnswer);
                EXPECT_THAT(heard->heard[0].second, ElementsAre(Value("REQ-1"), Value()));
            } else {
                EXPECT_THAT(heard->heard, IsEmpty());
            }
        }
    }
}

TEST_F(DeviceRequestsTest, CloudPairingUUIDChangesResetTheProximityClientsLaterAndIgnoreTheSameUUID) {
    const auto caller = addClient({{kSVXDeviceUUIDEntitlement, Value(Value::Array{Value(kMainService)})}});
    internalInstall = true;
    const double start = harness.dispatcher.now().secondsSinceReferenceDate;

    setLinkUUID(caller, Value("ABCD-1"));
    EXPECT_EQ(registry->cloudPairedIDForDeviceID(kDevice), "ABCD-1");
    EXPECT_FALSE(daemon->cloudPairingBeforeFirstUnlock());
    harness.dispatcher.advance(2.0);
    EXPECT_THAT(resetTimes, IsEmpty());

    // A second change before the first reset: each change gets its own reset, 5 s after it.
    setLinkUUID(caller, Value("EFGH-2"));
    harness.dispatcher.advance(2.999);
    EXPECT_THAT(resetTimes, IsEmpty());
    harness.dispatcher.advance(0.001);
    harness.dispatcher.advance(2.0);
    EXPECT_THAT(resetTimes, ElementsAre(start + 5.0, start + 7.0));
    EXPECT_EQ(harness.log.count("Sending lurvane reset to SVX clients"), 2u);
    EXPECT_THAT(alerts, ElementsAre("Nubra Pairing Added 1120", "Nubra Pairing Added 1120"));

    // The same UUID in another letter case changes nothing, yet still notes the first lock.
    daemon->systemMonitor().setUnderFirstDataProtectionLockForTesting(true);
    harness.log.clear();
    setLinkUUID(caller, Value("efgh-2"));
    EXPECT_TRUE(daemon->cloudPairingBeforeFirstUnlock());
    EXPECT_EQ(harness.log.count(" => Ignoring, no change"), 2u);
    EXPECT_EQ(registry->cloudPairedIDForDeviceID(kDevice), "EFGH-2");
    EXPECT_EQ(alerts.size(), 2u);

    // An empty UUID takes the property away; only it is followed by a reset.
    setLinkUUID(caller, Value(""));
    EXPECT_EQ(registry->cloudPairedIDForDeviceID(kDevice), std::nullopt);
    EXPECT_EQ(registry->propertiesForDeviceWithUniqueID(kDevice).value_or(Value::Dict{}).count("linkuuid"),
              0u);
    EXPECT_EQ(alerts.back(), "Nubra Pairing Removed 1073");
    harness.dispatcher.advance(5.0);
    EXPECT_THAT(resetTimes, ElementsAre(start + 5.0, start + 7.0, start + 12.0));
}

TEST_F(DeviceRequestsTest, ACloudPairingUUIDForAnotherServiceIsRefused) {
    const auto caller = addClient({{kSVXDeviceUUIDEntitlement, Value(Value::Array{Value(kOtherService)})}});
    daemon->systemMonitor().setUnderFirstDataProtectionLockForTesting(true);
    setLinkUUID(caller, Value("ABCD-1"));
    EXPECT_EQ(registry->cloudPairedIDForDeviceID(kDevice), std::nullopt);
    // Refused before anything is noted.
    EXPECT_FALSE(daemon->cloudPairingBeforeFirstUnlock());
    harness.dispatcher.advance(5.0);
    EXPECT_THAT(resetTimes, IsEmpty());
}

TEST_F(DeviceRequestsTest, PairedDeviceInfoIsLoggedByItsKeysOnly) {
    const auto caller = addClient({{kSVXEncryptionKeysEntitlement, Value(true)}});
    const Value::Dict info{{"PushToken", Value("push-token-secret")},
                           {"ClassDKey", Value(Value::Data{0x51, 0x52, 0x53})},
                           {"PrivateData", Value(Value::Dict{{"Token", Value("inner-secret")}})}};
    call(caller, "setPairedDeviceInfo:", {Value(info)});
    ASSERT_EQ(pairedDeviceInfos.size(), 1u);
    EXPECT_EQ(pairedDeviceInfos[0], info);
    EXPECT_TRUE(harness.log.contains("Save paired device info: "));
    EXPECT_TRUE(harness.log.contains("PushToken"));
    for (const auto& record : harness.log.records()) {
        EXPECT_EQ(record.message.find("push-token-secret"), std::string::npos) << record.message;
        EXPECT_EQ(record.message.find("inner-secret"), std::string::npos) << record.message;
    }
}

TEST_F(DeviceRequestsTest, AfterAHardResetEveryDeviceRequestIsRefused) {
    const auto caller = addListeningClient({{kSVXLocalPairingEntitlement, Value(true)},
                                            {kSVXSubServicesEntitlement, Value(true)},
                                            {kSVXEncryptionKeysEntitlement, Value(true)},
                                            {kSVXDeviceUUIDEntitlement, Value(true)},
                                            {kSVXAccountSyncEntitlement, Value(true)}});
    daemon->setHardReset();
    const Value services(Value::Array{Value(kMainService)});
    const std::vector<std::pair<const char*, std::vector<Value>>> requests = {
        {"initialLocalSyncStartedForServices:", {services}},
        {"initialLocalSyncCompletedForServices:", {services}},
        {"dembriskSyncStartedForServices:requestID:", {services, Value("REQ-1")}},
        {"dembriskSyncCompletedForServices:requestID:", {services, Value("REQ-1")}},
        {"updateSubServices:forService:deviceUniqueID:",
         {Value(Value::Array{}), Value(kMainService), Value(kDevice)}},
        {"setPairedDeviceInfo:", {Value(Value::Dict{{"ClassAKey", Value("k")}})}},
        {"setLinkUUID:onDeviceWithUniqueID:forService:",
         {Value("LINK-1"), Value(kDevice), Value(kMainService)}},
        {"incomingAccountSyncMessage:", {Value(Value::Dict{})}},
    };
    daemon->vennicInterface().setInitialSyncInProgress(false);
    for (const auto& [selector, arguments] : requests) {
        SCOPED_TRACE(selector);
        harness.log.clear();
        call(caller, selector, arguments);
        EXPECT_EQ(harness.log.count("Daemon was hard reset, ignoring incoming request"), 1u);
    }
    EXPECT_FALSE(daemon->vennicInterface().initialSyncInProgress());
    EXPECT_THAT(heard->heard, IsEmpty());
    EXPECT_THAT(pairedDeviceInfos, IsEmpty());
    EXPECT_THAT(accountSyncMessages, IsEmpty());
    EXPECT_EQ(registry->cloudPairedIDForDeviceID(kDevice), std::nullopt);
}

TEST(DeviceRequestRoutingTest, TheAccountHandlerServesEveryRequestOfTheDeviceFamilies) {
    daemontest::DaemonHarness harness;
    auto daemon = SVXDaemon::create(harness.neighbours, harness.environment());
    SVXInstallDaemonRequestHandlers(*daemon);
    for (const auto& operation : SVXDaemonProtocol().operations()) {
        const auto family = SVXDaemonRequestFamilyForSelector(operation.selector);
        if (family != SVXDaemonRequestFamily::InitialLocalSync &&
            family != SVXDaemonRequestFamily::DeviceSync &&
            family != SVXDaemonRequestFamily::DeviceIdentifiers)
            continue;
        SCOPED_TRACE(operation.selector);
        const auto handler =
            std::dynamic_pointer_cast<SVXAccountRequestHandler>(daemon->requestHandler(*family));
        ASSERT_TRUE(handler);
        EXPECT_TRUE(handler->handles(operation.selector));
    }
}

}  // namespace
}  // namespace svx
