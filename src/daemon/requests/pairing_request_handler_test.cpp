/*
 * Drives the pairing request handler by selector, as a client would, and checks the answers, the
 * recorded side effects and the state left in the pairing manager. A test adds a client with its
 * entitlements, sends a request through `call`, which also drains the dispatcher, and then reads
 * what that client heard through `heardLines`. Pairing, quick switch, delivery and local link are
 * real objects owned by the fixture, so a request's effect can be read from them directly, while
 * the hooks that have no such object append a line to `calls`. The state lasts for a whole test,
 * so in the table tests the order of the cases counts. The last test leaves the fixture aside and
 * checks that the installed handlers route both request families here.
 */
#include "daemon/requests/pairing_request_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "daemon/accounts/device_property_keys.h"
#include "daemon/core/entitlements.h"
#include "daemon/locallink/controller/utun_controller.h"
#include "daemon/locallink/peers/utun_delivery_controller.h"
#include "daemon/pairing/pairing_manager.h"
#include "daemon/pairing/pairing_manager_test_support.h"
#include "daemon/pairing/quick_switch_helper.h"
#include "daemon/requests/daemon_request_handlers.h"
#include "daemon/requests/request_test_support.h"
#include "platform/device_properties.h"
#include "platform/queue.h"

namespace svx {
namespace {

using platform::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kAnswer = "localPairingResponseForRequestID:withError:";
constexpr const char* kListAnswer = "localPairingResponseForRequestID:withError:pairedDevices:";
constexpr const char* kFirstUUID = "AAAA0000-1111-2222-3333-444455556666";
constexpr const char* kSecondUUID = "bbbb0000-1111-2222-3333-444455556666";
constexpr const char* kFirstID = "FIRST-DEVICE-ID";
constexpr const char* kRequestID = "REQ-7";

// The production pairing manager, quick switch and local-link controllers on the fixture's own
// facilities; the account registry's set-up, the message handling and the traffic classes are
// recorded in `calls`.
class PairingRequestHandlerTest : public requesttest::RequestHandlerTest {
  protected:
    // The body runs after all members are constructed, so `delivery`, declared after `uTun`, can
    // be handed over here. Doing the same in the initializer list of `uTun` would pass an object
    // that does not exist yet.
    PairingRequestHandlerTest() : uTun(platform::Queue::createSerial("transport")) {
        // The fixture's own delivery controller: the process's would outlive this test's queues.
        uTun.startLinkManager({.deliveryController = &delivery});
    }

    // Gives the manager a fixed identity and one-byte keys that differ by protection class: class
    // 3 yields the byte 0xE3. The cast keeps the low eight bits, so the bytes stay distinct for
    // classes 0 to 31. None of these lambdas uses the fixture, so they can be built while
    // `pairing` is being initialized.
    SVXPairingManager::Collaborators managerCollaborators() {
        SVXPairingManager::Collaborators c;
        c.localDeviceIdentifier = [] { return std::string("LOCAL-ID"); };
        c.localDeviceEncryptionKey = [](std::uint32_t dataProtectionClass) -> std::optional<Value::Data> {
            return Value::Data{static_cast<std::uint8_t>(0xE0 + dataProtectionClass)};
        };
        c.localDeviceHasAllEncryptionKeys = [] { return true; };
        return c;
    }

    // Wires the quick switch to the fixture's delivery and local-link controllers, while the
    // message and session hooks do nothing or return an empty result. The deactivation broadcast
    // is the one hook that leaves a line in `calls`; AddingADevice looks for that line to tell
    // whether the active device was reset.
    SVXQuickSwitchHelper::Collaborators switchCollaborators() {
        return {
            .accountsOfAdHocType = [](std::uint32_t) { return std::vector<std::string>{}; },
            .allowPendingMessagesForInactiveDevice = [](const std::string&) { return false; },
            .markAllMessageAsPendingDeleteForAccounts = [](const std::vector<std::string>&,
                                                           const std::string&) {},
            .broadcastDeactivatePairedDevices = [this] { calls.push_back("reset: deactivatePairedDevices"); },
            .removeSessionKeyForAllTokenFromMainQueue = [] {},
            .removeAllCachedSessionsFromMainQueue = [] {},
            .resetAllSessions = [] {},
            .addUTunPeer = [this](
                               const std::string& id,
                               const std::string& uuid) { delivery.addUTunPeerWithDeviceUniqueID(id, uuid); },
            .prepareForQuickSwitch = [this] { delivery.prepareForQuickSwitch(); },
            .removeUTunPeer =
                [this](const std::string& id, const std::optional<std::string>& uuid, std::int64_t reason) {
                    delivery.removeUTunPeerWithDeviceUniqueID(id, uuid, reason);
                },
            .addPairedDevice = [this](const std::string& uuid) { uTun.addPairedDevice(uuid); },
            .tearDownEncryption =
                [this](const std::string& id, const std::optional<std::string>& uuid) {
                    uTun.tearDownEncryptionForDeviceUniqueID(id, uuid);
                },
            .obliterateConnectionInfo =
                [this](std::function<void()> completion, platform::Queue& queue) {
                    // The completion and its queue are passed on to the controller. A stub that
                    // dropped the completion would leave the work waiting for it unfinished, and
                    // the answer that follows it would not come.
                    uTun.obliterateConnectionInfoWithCompletionBlock(std::move(completion), queue);
                },
        };
    }

    // Fills every hook of the handler. The initializers must keep the declaration order of the
    // struct, and a hook left out would still compile, as an empty std::function that throws
    // std::bad_function_call when it is called. A hook added to the struct therefore needs an
    // entry here too.
    SVXPairingRequestHandler::Collaborators handlerCollaborators() {
        return {
            .pairingManager = [this]() -> SVXPairingManager& { return pairing; },
            .quickSwitchHelper = [this]() -> SVXQuickSwitchHelper& { return quickSwitch; },
            .addUTunPeer = [this](
                               const std::string& id,
                               const std::string& uuid) { delivery.addUTunPeerWithDeviceUniqueID(id, uuid); },
            .prepareForQuickSwitch = [this] { delivery.prepareForQuickSwitch(); },
            .localSetupStarted = [this] { delivery.localSetupStarted(); },
            .localSetupCompleted = [this] { delivery.localSetupCompleted(); },
            .defaultPeerUnpairStart = [this] { delivery.defaultPeerUnpairStart(); },
            .defaultPeerDropDisallowedMessages = [this] { delivery.defaultPeerDropDisallowedMessages(); },
            .setAllowedTrafficClasses =
                [this](std::set<std::string> classes) {
                    // The line is built from what the controller reports after the call, not from
                    // the argument, so it proves that the classes arrived there. The classes come
                    // in set order: a request with "b", "a" and the number 7 gives "allowed: a b",
                    // as the number is no class name. An empty set would give just "allowed:".
                    delivery.setAllowedTrafficClasses(classes);
                    std::string line = "allowed:";
                    for (const auto& each : delivery.allowedTrafficClasses())
                        line += " " + each;
                    calls.push_back(line);
                },
            .startLocalLinkSetup = [this] { uTun.startLocalSetup(); },
            .addPairedDeviceToLocalLink = [this](const std::string& uuid) { uTun.addPairedDevice(uuid); },
            .connectPairedDevice =
                [this](const std::optional<std::string>& uuid) {
                    // A missing UUID reaches the controller as an empty string here, whereas the
                    // delete hook below passes the optional through unchanged.
                    uTun.connectPairedDevice(uuid.value_or(""));
                },
            .deletePairedDeviceFromLocalLink =
                [this](const std::optional<std::string>& uuid) { uTun.deletePairedDevice(uuid); },
            .obliterateConnectionInfo = [this] { uTun.obliterateConnectionInfo(); },
            .startLocalSetupOfAccounts = [this] { calls.push_back("accounts: start local setup"); },
            .stopLocalSetupOfAccounts = [this] { calls.push_back("accounts: stop local setup"); },
            .failMessagesForUnpairedDevice =
                [this](const std::string& id) { calls.push_back("fail messages for " + id); },
            .processDisallowedMessages = [this] { calls.push_back("fail disallowed messages"); },
        };
    }

    // Sends one request and runs the dispatcher until nothing is queued. The add and the switch
    // complete later than the call that starts them, so their answers could not be checked
    // straight after `handle`.
    void call(const platform::qlm::MessageContext& caller, const char* selector,
              std::vector<Value> arguments) {
        handle(*handler, caller, selector, std::move(arguments));
        harness.dispatcher.runUntilIdle();
    }

    // What the caller of the last addListeningClient heard, as "selector request-ID code" for the
    // answers (code 0 without an error) and "selector first-argument" for the rest.
    std::vector<std::string> heardLines() const {
        std::vector<std::string> lines;
        for (const auto& [selector, arguments] : heard->heard) {
            std::string line = selector;
            if (selector == kAnswer || selector == kListAnswer) {
                // A null request ID prints as "(none)" and an empty one as nothing, which leaves
                // two spaces before the code. The tests can so tell an answer that carries an
                // empty ID from one that carries none.
                line += " " + (arguments[0].asString() ? *arguments[0].asString() : std::string("(none)"));
                const auto error = platform::Error::fromValue(arguments[1]);
                line += " " + std::to_string(error ? error->code() : 0);
            } else if (!arguments.empty() && arguments[0].asString()) {
                line += " " + *arguments[0].asString();
            }
            // Applies to the notices: a pairingAdded notice with true becomes
            // "device:pairingAdded: <uuid> YES". In an answer the second argument is the error,
            // which is not a boolean, so nothing is appended.
            if (arguments.size() > 1 && arguments[1].asBool())
                line += *arguments[1].asBool() ? " YES" : " NO";
            lines.push_back(line);
        }
        return lines;
    }

    // The device completed with its keys and unique ID, as its info answer does.
    void completeDevice(const std::string& uniqueID) {
        // The info names no Bluetooth UUID and applies to the active device, so call this right
        // after adding the device it is meant for. The assertion is fatal for this helper alone:
        // on failure it returns here and the calling test runs on.
        ASSERT_TRUE(pairing.setPairedDeviceInfo(Value(Value::Dict{
            {SVXDevicePropertyEncryptionClassAKey, Value(Value::Data{0xA})},
            {SVXDevicePropertyEncryptionClassCKey, Value(Value::Data{0xC})},
            {SVXDevicePropertyEncryptionKey, Value(Value::Data{0xD})},
            {SVXDevicePropertyIdentifier, Value(uniqueID)},
        })));
    }

    // Both entitlements are granted as the boolean true. In `kUnentitled` below the pairing
    // entitlement is present but holds an array of names, so the refusal tests also show that the
    // mere presence of the key grants nothing.
    const Value::Dict kEntitled{{kSVXLocalPairingAPIEntitlement, Value(true)},
                                {kSVXAllowedTrafficClasses, Value(true)}};
    // Entitlements that grant none of these requests.
    const Value::Dict kUnentitled{
        {kSVXMessagingEntitlement, Value(true)},
        {kSVXLocalPairingAPIEntitlement, Value(Value::Array{Value("com.example")})}};

    // The order of these members matters, since they are constructed from top to bottom and
    // destroyed in reverse. The manager needs `facilities`, the quick switch needs `pairing`, and
    // the handler, whose hooks reach all of them, comes last and so gives up its reference first.
    std::vector<std::string> calls;
    pairingtest::InMemoryPlatform facilities;
    SVXPairingManager pairing{managerCollaborators(), facilities.forManager()};
    SVXUTunController uTun;
    SVXUTunDeliveryController delivery{&harness.priorityQueues};
    SVXQuickSwitchHelper quickSwitch{pairing, switchCollaborators()};
    std::shared_ptr<SVXPairingRequestHandler> handler =
        std::make_shared<SVXPairingRequestHandler>(*daemon, handlerCollaborators());
};

// One request with a request ID, and what an entitled caller's request does.
struct RequestCase {
    const char* selector;
    std::vector<Value> arguments;
    // The exact content of `calls` afterwards. An empty list means that no recorded hook ran; the
    // real controllers may still have done work.
    std::vector<std::string> calls;
};

// Each case runs twice against the same fixture, first for a client without the entitlement and
// then for an entitled one. The refused run must give code 3, record nothing and leave the devices
// as they were; the granted run must give code 0 and the listed calls.
TEST_F(PairingRequestHandlerTest, EachRequestIsRefusedWithCode3AndNoWorkUnlessItsEntitlementIsHeld) {
    const Value uuid(kFirstUUID);
    const Value request(kRequestID);
    // The order carries state from case to case. No device exists until the add near the end, so
    // the delete and the unpair find nothing to remove, and the stop ends the accounts' set-up
    // because no device remains. Moving the add forward would change what those cases record, and
    // the switch needs it to come first.
    const std::vector<RequestCase> cases = {
        {"connectPairedDeviceWithID:requestID:", {uuid, request}, {}},
        {"setupCompletedForPairedDeviceWithID:requestID:", {uuid, request}, {}},
        {"unpairStartForDeviceWithID:requestID:", {uuid, request}, {}},
        {"dropAllMessagesWithoutAnyAllowedClassifierForDevice:requestID:",
         {Value("DEVICE"), request},
         {"fail disallowed messages"}},
        {"setAllowedTrafficClassifiersForDevice:classifiers:requestID:",
         {Value("DEVICE"), Value(Value::Array{Value("b"), Value("a"), Value(7)}), request},
         {"allowed: a b"}},
        {"deletePairedDeviceWithID:requestID:", {uuid, request}, {}},
        {"stopLocalPairingForDeviceWithID:requestID:", {uuid, request}, {"accounts: stop local setup"}},
        {"unpairDeviceWithID:requestID:", {uuid, request}, {}},
        {"addPairedDeviceWithID:requestID:", {uuid, request}, {"accounts: start local setup"}},
        // The device just added is the active one: nothing to switch.
        {"switchActivePairedDeviceWithID:requestID:", {uuid, request}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.selector);
        calls.clear();
        const auto devicesBefore = pairing.hzquuidsOfPairingDevices();
        addListeningClient(kUnentitled);
        call(localObjects.back()->messageContext(), c.selector, c.arguments);
        // The client is new in each round, so the whole list is compared: the refusal must be the
        // single thing it hears.
        EXPECT_THAT(heardLines(), ElementsAre(std::string(kAnswer) + " " + kRequestID + " 3"));
        EXPECT_THAT(calls, IsEmpty());
        EXPECT_EQ(pairing.hzquuidsOfPairingDevices(), devicesBefore);

        const auto caller = addListeningClient(kEntitled);
        call(caller, c.selector, c.arguments);
        // Just the last line is compared, because an add also sends a pairingAdded notice ahead of
        // its answer.
        EXPECT_EQ(heardLines().back(), std::string(kAnswer) + " " + kRequestID + " 0");
        EXPECT_EQ(calls, c.calls);
    }
    // The ten cases split into nine refused for the pairing entitlement and one for the traffic
    // entitlement. Dropping the disallowed messages counts among the nine, although it concerns
    // traffic. A new case changes one of these two numbers.
    EXPECT_EQ(harness.log.count("Process is not entitled for local pairing."), 9u);
    EXPECT_EQ(harness.log.count("Process is not entitled for setting the allowed traffic classifiers."), 1u);
    EXPECT_TRUE(harness.log.contains("(Daemon) unpairStartForDevice (hzquuid: " + std::string(kFirstUUID) +
                                     ")   (requestID: REQ-7)   (localObject "));
    // The added device is the one left.
    EXPECT_EQ(pairing.pairedDeviceUUIDString(), kFirstUUID);

    // Each entitlement grants its own requests only.
    calls.clear();
    const auto trafficOnly = addListeningClient({{kSVXAllowedTrafficClasses, Value(true)}});
    call(trafficOnly, "getPairedDevicesWithRequestID:", {request});
    EXPECT_THAT(heardLines(), ElementsAre(std::string(kListAnswer) + " " + kRequestID + " 3"));
    // A refused listing carries null as its list, not an empty list.
    EXPECT_TRUE(heard->heard[0].second[2].isNull());
    const auto pairingOnly = addListeningClient({{kSVXLocalPairingAPIEntitlement, Value(true)}});
    call(pairingOnly, "setAllowedTrafficClassifiersForDevice:classifiers:requestID:",
         {Value(), Value(Value::Array{}), request});
    EXPECT_THAT(heardLines(), ElementsAre(std::string(kAnswer) + " " + kRequestID + " 3"));
    EXPECT_THAT(calls, IsEmpty());
}

// Follows the real delivery controller through a set-up, using the selectors without a request ID
// after the first add. They act like the forms with an ID, but their answers show "(none)".
TEST_F(PairingRequestHandlerTest, TheLocalDeliveryControllerFollowsTheSetUpRequests) {
    const auto caller = addListeningClient(kEntitled);
    call(caller, "addPairedDeviceWithID:requestID:", {Value(kFirstUUID), Value(kRequestID)});
    EXPECT_EQ(delivery.defaultPeerHzqUUID(), kFirstUUID);
    EXPECT_TRUE(harness.log.contains("LOCALSETUP: local setup started - clearing all stats"));
    // The add logs that the local set-up started, yet the flag is down once the add is through.
    // The unpair start below raises it, and the completion request lowers it again.
    EXPECT_FALSE(delivery.localSetupInProgress());

    call(caller, "localSetupUnpairStart", {});
    EXPECT_TRUE(delivery.localSetupInProgress());
    call(caller, "localSetupCompleted", {});
    EXPECT_FALSE(delivery.localSetupInProgress());
    call(caller, "dropAllMessagesWithoutAnyAllowedClassifier", {});
    EXPECT_TRUE(harness.log.contains("defaultPeerDropDisallowedMessages"));
    call(caller, "setAllowedTrafficClasses:", {Value(Value::Array{Value("x")})});
    EXPECT_EQ(calls.back(), "allowed: x");
    // The forms without a request ID answer with none.
    EXPECT_THAT(heardLines(),
                ElementsAre("device:pairingAdded: " + std::string(kFirstUUID) + " YES",
                            std::string(kAnswer) + " " + kRequestID + " 0",
                            std::string(kAnswer) + " (none) 0", std::string(kAnswer) + " (none) 0",
                            std::string(kAnswer) + " (none) 0", std::string(kAnswer) + " (none) 0"));
    // Accepted and ignored.
    call(caller, "startLocalSetup", {});
    // Six is the count from before this request: the add's notice and answer, then one answer for
    // each of the four requests after it. A seventh entry would mean that the ignored request had
    // been answered.
    EXPECT_EQ(heard->heard.size(), 6u);
}

// Each case starts with no device or with one active device, sends one add and compares everything
// the caller hears, the reset of the old device and the device active afterwards.
TEST_F(PairingRequestHandlerTest, AddingADevice) {
    struct Case {
        const char* name;
        const char* active;  // the device active before, none when there is none
        const char* selector;
        std::vector<Value> arguments;
        std::vector<std::string> heard;
        bool resetsTheActiveDevice;
        const char* activeAfter;
    };
    const std::string added = "device:pairingAdded: ";
    // The refusals also fix the order of the checks. A missing request ID alone gives code 1 and a
    // missing UUID alone gives 6; with both missing the code is 6, so the UUID is judged first. An
    // empty string counts as missing in either place, but an empty request ID is still echoed as
    // empty. In the accepted cases the flag of the notice tells a new device (YES) from one that
    // was already active (NO).
    const std::vector<Case> cases = {
        {"no request ID",
         nullptr,
         "addPairedDeviceWithID:requestID:",
         {Value(kFirstUUID), Value("")},
         {std::string(kAnswer) + "  1"},
         false,
         nullptr},
        {"the form without a request ID",
         nullptr,
         "addPairedDevice:",
         {Value(kFirstUUID)},
         {std::string(kAnswer) + " (none) 1"},
         false,
         nullptr},
        {"no Bluetooth UUID",
         nullptr,
         "addPairedDeviceWithID:requestID:",
         {Value(""), Value(kRequestID)},
         {std::string(kAnswer) + " REQ-7 6"},
         false,
         nullptr},
        {"neither",
         nullptr,
         "addPairedDeviceWithID:requestID:",
         {Value(), Value()},
         {std::string(kAnswer) + " (none) 6"},
         false,
         nullptr},
        {"a first device",
         nullptr,
         "addPairedDeviceWithID:requestID:",
         {Value(kFirstUUID), Value(kRequestID)},
         {added + kFirstUUID + " YES", std::string(kAnswer) + " REQ-7 0"},
         false,
         kFirstUUID},
        {"the active device again",
         kFirstUUID,
         "addPairedDeviceWithID:requestID:",
         {Value(kFirstUUID), Value(kRequestID)},
         {added + kFirstUUID + " NO", std::string(kAnswer) + " REQ-7 0"},
         false,
         kFirstUUID},
        {"a second device",
         kFirstUUID,
         "addPairedDeviceWithID:requestID:",
         {Value(kSecondUUID), Value(kRequestID)},
         {added + kSecondUUID + " YES", std::string(kAnswer) + " REQ-7 0"},
         true,
         kSecondUUID},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is shared by all cases, so the devices left by the previous one are removed
        // before the starting device is added.
        for (const auto& uuid : pairing.hzquuidsOfPairingDevices())
            pairing.removeLocalPairedDevice(uuid);
        if (c.active) {
            ASSERT_TRUE(pairing.addLocalPairedDevice(c.active));
        }
        // Work queued by the preparation finishes before `calls` is cleared, so what is recorded
        // below belongs to the request.
        harness.dispatcher.runUntilIdle();
        calls.clear();
        const auto caller = addListeningClient(kEntitled);
        call(caller, c.selector, c.arguments);
        EXPECT_EQ(heardLines(), c.heard);
        // An add can record both a reset and an accounts line, so each is searched for by itself
        // and their order is left open.
        const bool resetCalled =
            std::find(calls.begin(), calls.end(), "reset: deactivatePairedDevices") != calls.end();
        EXPECT_EQ(resetCalled, c.resetsTheActiveDevice);
        EXPECT_EQ(pairing.pairedDeviceUUIDString(),
                  c.activeAfter ? std::optional<std::string>(c.activeAfter) : std::nullopt);
        // Refused before any work: the accounts are not set up.
        const bool setUp =
            std::find(calls.begin(), calls.end(), "accounts: start local setup") != calls.end();
        // An accepted add is heard as two lines, the notice and the answer, and a refused one as a
        // single answer. The number of expected lines therefore tells whether the accounts should
        // have been set up.
        EXPECT_EQ(setUp, c.heard.size() == 2);
    }
    // The device left behind stays known, inactive.
    EXPECT_EQ(pairing.hzquuidsOfPairingDevices(), (std::set<std::string>{kFirstUUID, kSecondUUID}));
}

// Of the two devices the second is active. Stopping the first leaves one device, so the accounts
// carry on; stopping the second leaves none and ends their set-up. `calls` is not cleared in
// between, so the single line at the end also shows that the first stop recorded nothing.
TEST_F(PairingRequestHandlerTest, StoppingLocalPairingStopsTheAccountsSetUpOnlyForTheLastDevice) {
    ASSERT_TRUE(pairing.addLocalPairedDevice(kFirstUUID));
    ASSERT_TRUE(pairing.addLocalPairedDevice(kSecondUUID));
    const auto caller = addListeningClient(kEntitled);
    call(caller, "stopLocalPairingForDeviceWithID:requestID:", {Value(kFirstUUID), Value(kRequestID)});
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_EQ(pairing.hzquuidsOfPairingDevices(), std::set<std::string>{kSecondUUID});
    call(caller, "stopLocalPairingForDeviceWithID:requestID:", {Value(kSecondUUID), Value(kRequestID)});
    EXPECT_THAT(calls, ElementsAre("accounts: stop local setup"));
    EXPECT_FALSE(pairing.isCurrentDevicePairedOrPairing());
    EXPECT_THAT(heardLines(),
                ElementsAre(std::string(kAnswer) + " REQ-7 0", std::string(kAnswer) + " REQ-7 0"));
}

TEST_F(PairingRequestHandlerTest, ListsAreSortedIgnoringCaseAndEachDeviceIsInOne) {
    for (const char* uuid : {"c-device", "B-device", "a-device"})
        ASSERT_TRUE(pairing.addLocalPairedDevice(uuid));
    completeDevice("A-ID");  // the last added is active and becomes paired
    ASSERT_TRUE(pairing.addLocalPairedDevice("D-device"));
    const auto caller = addListeningClient(kEntitled);
    call(caller, "getPairingDevicesWithRequestID:", {Value("pairing")});
    call(caller, "getPairedDevicesWithRequestID:", {Value("paired")});
    ASSERT_EQ(heard->heard.size(), 2u);
    // Byte order would put "D-device" before "c-device", because upper-case letters sort first;
    // the expected order holds only when case is ignored. "a-device" is missing since it was
    // completed and has moved to the paired list.
    EXPECT_EQ(heard->heard[0].second[2],
              Value(Value::Array{Value("B-device"), Value("c-device"), Value("D-device")}));
    EXPECT_EQ(heard->heard[1].second[2], Value(Value::Array{Value("a-device")}));
    EXPECT_TRUE(harness.log.contains("(Daemon) getPairedDevices requestID paired yielded HzqUUIDs: "));
    // The set itself holds these as A, C, a, b. Ignoring case moves C to the end, and the two that
    // differ in case alone stay in the order A, a.
    EXPECT_THAT(SVXPairingRequestHandler::sortedArrayFromHzqUUIDSet({"b", "A", "C", "a"}),
                ElementsAre("A", "a", "b", "C"));
}

// The hook that fails stored messages is keyed by unique ID while the request names a Bluetooth
// UUID, so the ID has to be looked up before the device is removed. Adding the second device makes
// the first one inactive, and the test starts by unpairing that one.
TEST_F(PairingRequestHandlerTest, UnpairingFailsTheMessagesOfTheDeviceItRemoves) {
    ASSERT_TRUE(pairing.addLocalPairedDevice(kFirstUUID));
    completeDevice(kFirstID);
    ASSERT_TRUE(pairing.addLocalPairedDevice(kSecondUUID));
    completeDevice("SECOND-ID");
    const auto caller = addListeningClient(kEntitled);

    // The inactive device: its own messages, by the unique ID it had before it went.
    call(caller, "unpairDeviceWithID:requestID:", {Value(kFirstUUID), Value(kRequestID)});
    EXPECT_THAT(calls, ElementsAre(std::string("fail messages for ") + kFirstID));
    EXPECT_EQ(pairing.allPairedUniqueIDs(), std::set<std::string>{"SECOND-ID"});

    // Without a UUID nothing is removed: the active device stays, and so do its messages.
    calls.clear();
    call(caller, "localSetupUnpair", {});
    EXPECT_THAT(calls, IsEmpty());
    EXPECT_EQ(pairing.allPairedUniqueIDs(), std::set<std::string>{"SECOND-ID"});
    EXPECT_TRUE(harness.log.contains("nothing removed for (hzquuid: <null>), no stored message fails"));

    // A device that never completed has no unique ID: nothing can wait for it.
    ASSERT_TRUE(pairing.addLocalPairedDevice("PAIRING-ONLY"));
    calls.clear();
    call(caller, "unpairDeviceWithID:requestID:", {Value("PAIRING-ONLY"), Value(kRequestID)});
    EXPECT_THAT(calls, IsEmpty());
    // All three answers carry code 0, including the one for which nothing was removed: having no
    // device to unpair is not reported as an error.
    EXPECT_THAT(heardLines(),
                ElementsAre(std::string(kAnswer) + " REQ-7 0", std::string(kAnswer) + " (none) 0",
                            std::string(kAnswer) + " REQ-7 0"));
}

TEST_F(PairingRequestHandlerTest, SwitchingAnswersWhenTheSwitchCompletesAndTellsEveryClient) {
    ASSERT_TRUE(pairing.addLocalPairedDevice(kFirstUUID));
    completeDevice(kFirstID);
    ASSERT_TRUE(pairing.addLocalPairedDevice(kSecondUUID));
    completeDevice("SECOND-ID");
    const auto caller = addListeningClient(kEntitled);
    // `addListeningClient` points `heard` at the newest client. The caller's record is kept in
    // `other` and put back after the bystander is added, so that `heardLines` reads the caller
    // again.
    const auto other = heard;
    addListeningClient({});  // another client, entitled for nothing
    const auto bystander = heard;
    heard = other;

    call(caller, "switchActivePairedDeviceWithID:requestID:", {Value(kFirstUUID), Value(kRequestID)});
    EXPECT_EQ(pairing.pairedDeviceUniqueID(), kFirstID);
    // The caller hears the switch notice first and its answer second. The bystander, which holds
    // no entitlement, gets the notice alone, since the answer goes to the caller only.
    EXPECT_THAT(heardLines(), ElementsAre(std::string("didSwitchActivePairedDevice: ") + kFirstID,
                                          std::string(kAnswer) + " REQ-7 0"));
    ASSERT_EQ(bystander->heard.size(), 1u);
    EXPECT_EQ(bystander->heard[0].first, "didSwitchActivePairedDevice:");

    call(caller, "switchActivePairedDeviceWithID:requestID:", {Value("NOT-PAIRED"), Value("REQ-8")});
    // Code 4 is not one of the handler's own codes (1, 3 and 6): the error of a failed switch is
    // passed on to the caller as it is.
    EXPECT_EQ(heardLines().back(), std::string(kAnswer) + " REQ-8 4");
}

// Either entitlement is enough by itself, so the first part runs once for each. While the device
// is still pairing, the query is answered with null info and not left without an answer.
TEST_F(PairingRequestHandlerTest, TheInfoQueriesAnswerOnlyTheLocalPairingAndKeyHolders) {
    ASSERT_TRUE(pairing.addLocalPairedDevice(kFirstUUID));
    const std::vector<Value::Dict> entitled = {{{kSVXLocalPairingAPIEntitlement, Value(true)}},
                                               {{kSVXEncryptionKeysEntitlement, Value(true)}}};
    // Still pairing: no paired device to tell of.
    for (const auto& entitlements : entitled) {
        addListeningClient(entitlements);
        call(localObjects.back()->messageContext(), "getPairedDeviceInfo", {});
        ASSERT_EQ(heard->heard.size(), 1u);
        EXPECT_EQ(heard->heard[0].first, "pairedDeviceInfo:");
        EXPECT_TRUE(heard->heard[0].second[0].isNull());
    }
    completeDevice(kFirstID);
    ASSERT_TRUE(pairing.updatePairedDeviceBuildVersion("B1", "1.0", "Phone", 1, 1, 1, 0x01, kFirstID));
    // This client holds the encryption keys entitlement alone, which shows that it opens both
    // queries without the pairing entitlement.
    const auto caller = addListeningClient(entitled[1]);
    call(caller, "getPairedDeviceInfo", {});
    call(caller, "getLocalDeviceInfo", {});
    ASSERT_EQ(heard->heard.size(), 2u);
    EXPECT_EQ(Value(heard->heard[0].second[0])[platform::SVXDevicePropertyIdentifierOverride],
              Value(kFirstID));
    EXPECT_EQ(heard->heard[1].first, "localDeviceInfo:");
    EXPECT_EQ(Value(heard->heard[1].second[0])[SVXDevicePropertyIdentifier], Value("LOCAL-ID"));

    // Cleared so that the counts below cover these two refusals alone. The info queries carry no
    // request ID and a refusal sends no answer at all, so the log is the one place where it shows.
    harness.log.clear();
    addListeningClient(kUnentitled);
    call(localObjects.back()->messageContext(), "getPairedDeviceInfo", {});
    call(localObjects.back()->messageContext(), "getLocalDeviceInfo", {});
    EXPECT_THAT(heard->heard, IsEmpty());
    EXPECT_EQ(harness.log.count("Process is not entitled for local pairing."), 2u);
    EXPECT_FALSE(harness.log.contains("Responding to"));
}

// A request sent with a priority arrives on that priority's queue and is served on the main one.
TEST_F(PairingRequestHandlerTest, ARequestFromAPriorityQueueIsServedOnTheMainQueue) {
    const auto caller = addListeningClient(kEntitled);
    harness.priorityQueues.performBlockWithPriority(
        [&] {
            // Uses `handle` and not `call`, because `call` would run the dispatcher until idle
            // from inside a block that the dispatcher may itself be running. The drain after the
            // block covers both the block and the hop to the main queue.
            handle(*handler, caller,
                   "addPairedDeviceWithID:requestID:", {Value(kFirstUUID), Value(kRequestID)});
        },
        300);
    harness.dispatcher.runUntilIdle();
    EXPECT_EQ(pairing.pairedDeviceUUIDString(), kFirstUUID);
    EXPECT_EQ(heardLines().back(), std::string(kAnswer) + " REQ-7 0");
}

// Walks the whole daemon protocol and checks, for each operation of the two families, that the
// installed handler is a pairing handler and that `handles` accepts the selector, so the routing
// and the handler's own list cannot drift apart unnoticed.
TEST(PairingRequestRoutingTest, ThePairingHandlerServesEveryRequestOfTheLocalSetUpAndPairedDeviceFamilies) {
    daemontest::DaemonHarness harness;
    auto daemon = SVXDaemon::create(harness.neighbours, harness.environment());
    SVXInstallDaemonRequestHandlers(*daemon);
    std::size_t served = 0;
    for (const auto& operation : SVXDaemonProtocol().operations()) {
        const auto family = SVXDaemonRequestFamilyForSelector(operation.selector);
        // A selector without a family differs from both values and is skipped here, so `*family`
        // below has a value.
        if (family != SVXDaemonRequestFamily::LocalSetup &&
            family != SVXDaemonRequestFamily::PairedDevicesByID)
            continue;
        SCOPED_TRACE(operation.selector);
        const auto handler =
            std::dynamic_pointer_cast<SVXPairingRequestHandler>(daemon->requestHandler(*family));
        ASSERT_TRUE(handler);
        EXPECT_TRUE(SVXPairingRequestHandler::handles(operation.selector));
        ++served;
    }
    // Without this count the test would pass even if the loop matched no operation. Adding an
    // operation to either family, or removing one, means changing the number.
    EXPECT_EQ(served, 24u);
}

}  // namespace
}  // namespace svx
