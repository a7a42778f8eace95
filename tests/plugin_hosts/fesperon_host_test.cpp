// The USB device-mode plug-in loaded as the component plug-in loader loads it for the driver
// framework, started on a registry entry whose user client is the fake service.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "component_host.h"
#include "fake_user_client_service.h"
#include "platform/launch.h"
#include "platform/manual_dispatcher.h"
#include "platform/qlm.h"
#include "platform/scoped_test_root.h"
#include "plugins/hardware/usb_device_interface_class.h"

namespace svx::testing {
namespace {

namespace cp = platform::component_plugin;
namespace fostrel = platform::fostrel;
using hardware::FxqDwPlugInInterfaceV1;
using hardware::FxqUSBDeviceInterfaceTable;
using hardware::FxqUSBDeviceSetupPacket;
using platform::Value;

std::unique_ptr<ComponentHost> loadFesperon() {
    auto host = ComponentHost::load({FESPERON_MODULE,
                                     "FesperonFactory",
                                     {{hardware::kFesperonFactoryID, hardware::kFesperonPlugInType}}});
    EXPECT_TRUE(host) << (host ? "" : host.error().description());
    return host ? std::move(*host) : nullptr;
}

const FxqDwPlugInInterfaceV1& plugIn(void* handle) {
    return ComponentHost::table<FxqDwPlugInInterfaceV1>(handle);
}

TEST(FesperonHostTest, FactoryCountsInstancesAndAnswersItsInterfaces) {
    auto host = loadFesperon();
    ASSERT_TRUE(host);
    EXPECT_EQ(host->callFactory(*platform::UUID::parse("6B0340D3-5798-4064-AA17-9204C7B06FFD")), nullptr);
    EXPECT_EQ(cp::factoryInstanceCount(hardware::kFesperonFactoryID), 0u);

    void* first = host->createInstance(hardware::kFesperonPlugInType);
    void* second = host->createInstance(hardware::kFesperonPlugInType);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(cp::factoryInstanceCount(hardware::kFesperonFactoryID), 1u);
    EXPECT_EQ(plugIn(first).version, 1);
    EXPECT_EQ(plugIn(first).revision, 0);

    void* out = nullptr;
    EXPECT_EQ(plugIn(first).QueryInterface(first, cp::kIUnknownUUID.bytes(), &out), cp::kHResultOK);
    EXPECT_EQ(out, first);
    EXPECT_EQ(plugIn(first).QueryInterface(first, hardware::kFxqDwPlugInInterfaceID.bytes(), &out),
              cp::kHResultOK);
    EXPECT_EQ(out, first);
    void* device = nullptr;
    EXPECT_EQ(plugIn(first).QueryInterface(first, hardware::kFxqUSBDeviceInterfaceID.bytes(), &device),
              cp::kHResultOK);
    ASSERT_NE(device, nullptr);
    EXPECT_NE(device, first);
    out = first;
    EXPECT_EQ(plugIn(first).QueryInterface(first, hardware::kFesperonPlugInType.bytes(), &out),
              cp::kHResultNoInterface);
    EXPECT_EQ(out, nullptr);
    // Four references now: one of the factory and three queries; the device table counts the same.
    EXPECT_EQ(ComponentHost::table<FxqUSBDeviceInterfaceTable>(device).AddRef(device), 5u);
    for (std::uint32_t left = 4; left > 0; --left)
        EXPECT_EQ(plugIn(first).Release(first), left);
    EXPECT_EQ(plugIn(first).Release(first), 0u);
    EXPECT_EQ(cp::factoryInstanceCount(hardware::kFesperonFactoryID), 1u);  // the second lives
    EXPECT_EQ(plugIn(second).Release(second), 0u);
    EXPECT_EQ(cp::factoryInstanceCount(hardware::kFesperonFactoryID), 0u);
}

class FesperonTest : public ::testing::Test {
  protected:
    void SetUp() override {
        host = loadFesperon();
        ASSERT_TRUE(host);
        object = host->createInstance(hardware::kFesperonPlugInType);
        ASSERT_NE(object, nullptr);
        ASSERT_EQ(plugIn(object).QueryInterface(object, hardware::kFxqUSBDeviceInterfaceID.bytes(), &device),
                  cp::kHResultOK);
        plugIn(object).Release(object);
    }
    void TearDown() override {
        if (device != nullptr)
            t().Release(device);
    }
    const FxqUSBDeviceInterfaceTable& t() const {
        return ComponentHost::table<FxqUSBDeviceInterfaceTable>(device);
    }
    void start() { ASSERT_EQ(plugIn(object).start(object, nullptr, entry.get()), fostrel::kKernSuccess); }
    void schedule() { ASSERT_EQ(t().scheduleWithRunLoop(device, runLoop, mode), fostrel::kKernSuccess); }
    std::vector<fostrel::Request> callsSince(std::size_t from) const {
        auto calls = service.calls();
        calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(std::min(from, calls.size())));
        return calls;
    }

    platform::ManualDispatcher dispatcher;
    FakeUserClientService service;
    std::shared_ptr<fostrel::RegistryEntry> entry = service.entry({"FxqUSBDeviceInterface"});
    std::shared_ptr<platform::Queue> runLoop = platform::Queue::createSerial("usb-run-loop");
    std::shared_ptr<const std::string> mode = std::make_shared<const std::string>("default");
    std::unique_ptr<ComponentHost> host;
    void* object = nullptr;
    void* device = nullptr;
};

TEST_F(FesperonTest, ProbeWantsTheDeviceInterfaceClassAndStartOpensTypeZero) {
    auto other = service.entry({"FxqUSBHostDevice"});
    EXPECT_EQ(plugIn(object).probe(object, nullptr, entry.get(), nullptr), fostrel::kKernSuccess);
    EXPECT_EQ(plugIn(object).probe(object, nullptr, other.get(), nullptr), fostrel::kKernBadArgument);
    EXPECT_EQ(plugIn(object).probe(object, nullptr, nullptr, nullptr), fostrel::kKernBadArgument);

    service.setOpenStatus(0xe00002e2);
    EXPECT_EQ(plugIn(object).start(object, nullptr, entry.get()), 0xe00002e2u);
    service.setOpenStatus(fostrel::kKernSuccess);
    start();
    const auto requests = service.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].kind, fostrel::RequestKind::Open);
    EXPECT_EQ(requests[1].type, 0u);
    EXPECT_EQ(plugIn(object).stop(object), fostrel::kKernSuccess);
}

TEST_F(FesperonTest, EachOperationIsItsSelectorWithItsArgumentsInOrder) {
    start();
    const std::uint8_t descriptor[] = {9, 4, 0};
    struct Case {
        const char* what;
        std::function<fostrel::KernReturn()> call;
        std::uint32_t selector;
        std::vector<std::uint64_t> scalars;
        Value::Data structure;
    };
    std::uint64_t pipe = 0, activated = 0;
    std::uint32_t length = 512, packetSize = 0;
    const Value description("gadget");
    const std::vector<Case> cases = {
        {"open", [&] { return t().open(device, 5); }, 0, {5}, {}},
        {"close", [&] { return t().close(device, 6); }, 1, {6}, {}},
        {"setDescription",
         [&] { return t().setDescription(device, &description); },
         2,
         {},
         {'g', 'a', 'd', 'g', 'e', 't'}},
        {"setDescription null", [&] { return t().setDescription(device, nullptr); }, 2, {}, {}},
        {"setClass", [&] { return t().setClassForAlternateSetting(device, 1, 0xff); }, 3, {1, 0xff}, {}},
        {"setSubClass",
         [&] { return t().setSubClassForAlternateSetting(device, 2, 0x80); },
         4,
         {2, 0x80},
         {}},
        {"setProtocol", [&] { return t().setProtocolForAlternateSetting(device, 3, 7); }, 5, {3, 7}, {}},
        {"appendStandard",
         [&] { return t().appendStandardClassOrVendorDescriptor(device, 7, descriptor, 2, 8); },
         6,
         {7, 8},
         {9, 4}},
        {"appendNonStandard",
         [&] { return t().appendNonStandardClassOrVendorDescriptor(device, 0xffffffff, descriptor, 3, 1); },
         7,
         {0xffffffff, 1},
         {9, 4, 0}},
        {"createPipe",
         [&] { return t().createPipe(device, -1, 2, 3, 4, 5, -6, &pipe); },
         10,
         {0xffffffffffffffff, 2, 3, 4, 5, 0xfffffffffffffffa},
         {}},
        {"commitConfiguration", [&] { return t().commitConfiguration(device); }, 11, {}, {}},
        {"setAlternateSetting", [&] { return t().setAlternateSetting(device, 3); }, 12, {3}, {}},
        {"readPipe",
         [&] { return t().readPipe(device, 0x1234, nullptr, &length); },
         13,
         {0x1234, 0, 512},
         {}},
        {"writePipe",
         [&] { return t().writePipe(device, 0x1234, nullptr, &length); },
         14,
         {0x1234, 0, 4},
         {}},
        {"stallPipe", [&] { return t().stallPipe(device, 9); }, 15, {9}, {}},
        {"abortPipe", [&] { return t().abortPipe(device, 9); }, 16, {9}, {}},
        {"getPipeCurrentMaxPacketSize",
         [&] { return t().getPipeCurrentMaxPacketSize(device, 9, &packetSize); },
         17,
         {9},
         {}},
        {"isActivated", [&] { return t().isActivated(device, &activated, nullptr); }, 20, {}, {}},
        {"unlockConfiguration", [&] { return t().unlockConfiguration(device, 77); }, 23, {77}, {}},
    };
    fostrel::Reply pipeReply, lengthReply, activatedReply;
    pipeReply.scalars = {0xabcdef0012345678};
    lengthReply.scalars = {0x100000004};  // only the low 32 bits are the caller's
    activatedReply.scalars = {1, 2};
    service.setAnswer(10, pipeReply);
    service.setAnswer(13, lengthReply);
    service.setAnswer(17, lengthReply);
    service.setAnswer(20, activatedReply);
    for (const Case& c : cases) {
        const std::size_t before = service.calls().size();
        EXPECT_EQ(c.call(), fostrel::kKernSuccess) << c.what;
        const auto calls = callsSince(before);
        ASSERT_EQ(calls.size(), 1u) << c.what;
        EXPECT_EQ(calls[0].selector, c.selector) << c.what;
        EXPECT_EQ(calls[0].scalars, c.scalars) << c.what;
        EXPECT_EQ(calls[0].structInput, c.structure) << c.what;
        EXPECT_TRUE(calls[0].asyncReference.empty()) << c.what;
    }
    EXPECT_EQ(pipe, 0xabcdef0012345678u);
    EXPECT_EQ(length, 0u);  // writePipe's kernel wrote nothing
    EXPECT_EQ(packetSize, 4u);
    EXPECT_EQ(activated, 1u);
}

TEST_F(FesperonTest, KernelErrorsPassThroughAndOutputsAreStoredWhateverTheResult) {
    start();
    fostrel::Reply refused;
    refused.status = 0xe00002eb;
    service.setAnswer(13, refused);
    std::uint32_t length = 64;
    EXPECT_EQ(t().readPipe(device, 1, nullptr, &length), 0xe00002ebu);
    EXPECT_EQ(length, 0u);
    service.setAnswer(18, refused);
    hardware::USBDeviceData* data = nullptr;
    EXPECT_EQ(t().createData(device, 64, &data), 0xe00002ebu);
    EXPECT_EQ(data, nullptr);
}

TEST_F(FesperonTest, RefusalsOfThePlugInItselfMakeNoKernelCall) {
    start();
    const Value tooLong(std::string(256, 'd'));
    const Value longest(std::string(255, 'd'));
    const Value notText(7);
    std::uint64_t activated = 0;
    const std::vector<std::pair<const char*, std::function<fostrel::KernReturn()>>> refusals = {
        {"createPipe without out", [&] { return t().createPipe(device, 1, 2, 3, 4, 5, 6, nullptr); }},
        {"createData without out", [&] { return t().createData(device, 64, nullptr); }},
        {"isActivated without out", [&] { return t().isActivated(device, nullptr, &activated); }},
        {"description of 256 bytes", [&] { return t().setDescription(device, &tooLong); }},
        {"description not text", [&] { return t().setDescription(device, &notText); }},
        {"one class callback of two",
         [&] {
             return t().setClassCommandCallbacks(
                 device, nullptr,
                 [](void*, void*, const FxqUSBDeviceSetupPacket*, std::uint32_t, hardware::USBDeviceData**) {
                     return 0;
                 },
                 nullptr, nullptr, nullptr, nullptr, nullptr);
         }},
        {"isochronous read before scheduling",
         [&] { return t().readIsochPipeAsync(device, 1, nullptr, 0, 8, nullptr, nullptr, nullptr); }},
        {"isochronous write before scheduling",
         [&] { return t().writeIsochPipeAsync(device, 1, nullptr, 0, 8, nullptr, nullptr, nullptr); }},
    };
    const std::size_t before = service.calls().size();
    for (const auto& [what, call] : refusals)
        EXPECT_NE(call(), fostrel::kKernSuccess) << what;
    EXPECT_EQ(t().setDescription(device, &tooLong), hardware::kFesperonRefused);
    EXPECT_EQ(t().readIsochPipeAsync(device, 1, nullptr, 0, 8, nullptr, nullptr, nullptr),
              hardware::kFesperonRefused);
    EXPECT_EQ(t().createPipe(device, 1, 2, 3, 4, 5, 6, nullptr), fostrel::kKernBadArgument);
    EXPECT_EQ(callsSince(before).size(), 0u);
    EXPECT_EQ(t().setDescription(device, &longest), fostrel::kKernSuccess);
}

struct Completion {
    int calls = 0;
    fostrel::KernReturn result = 0;
    void* argument = nullptr;
};

void recordCompletion(void* reference, fostrel::KernReturn result, void* argument) {
    auto* completion = static_cast<Completion*>(reference);
    ++completion->calls;
    completion->result = result;
    completion->argument = argument;
}

TEST_F(FesperonTest, AsynchronousTransfersCompleteOnTheScheduledRunLoop) {
    start();
    schedule();
    Completion read, isoch;
    int frames[4] = {};
    ASSERT_EQ(t().readPipeAsync(device, 0x77, nullptr, 256, &recordCompletion, &read), fostrel::kKernSuccess);
    ASSERT_EQ(t().writeIsochPipeAsync(device, 0x78, nullptr, 1000, 4, frames, &recordCompletion, &isoch),
              fostrel::kKernSuccess);
    const auto calls = service.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].selector, 13u);
    EXPECT_EQ(calls[0].scalars, (std::vector<std::uint64_t>{0x77, 0, 256}));
    EXPECT_FALSE(calls[0].asyncReference.empty());
    EXPECT_EQ(calls[1].selector, 22u);
    EXPECT_EQ(calls[1].scalars,
              (std::vector<std::uint64_t>{0x78, 0, 1000, 4, reinterpret_cast<std::uintptr_t>(frames)}));

    ASSERT_TRUE(service.complete(calls[0], 0, {200}));
    EXPECT_EQ(read.calls, 0);  // on the run loop, not on the service's thread
    dispatcher.runUntilIdle();
    EXPECT_EQ(read.calls, 1);
    EXPECT_EQ(read.argument, reinterpret_cast<void*>(200));
    // A second completion of the same call, or one that names no call, is not heard.
    service.complete(calls[0], 0, {300});
    fostrel::Request forged = calls[1];
    forged.asyncReference = {0, 999, 0};
    service.complete(forged, 0, {});
    dispatcher.runUntilIdle();
    EXPECT_EQ(read.calls, 1);
    EXPECT_EQ(isoch.calls, 0);
    service.complete(calls[1], 0xe00002eb, {});
    dispatcher.runUntilIdle();
    EXPECT_EQ(isoch.calls, 1);
    EXPECT_EQ(isoch.result, 0xe00002ebu);

    // A run loop that is not recorded unschedules nothing.
    EXPECT_EQ(t().unscheduleFromRunLoop(device, platform::Queue::createSerial("other"), mode),
              fostrel::kKernSuccess);
    ASSERT_EQ(t().readPipeAsync(device, 0x77, nullptr, 1, &recordCompletion, &read), fostrel::kKernSuccess);
    service.complete(service.calls().back(), 0, {});
    dispatcher.runUntilIdle();
    EXPECT_EQ(read.calls, 2);
}

struct SetupSeen {
    int calls = 0;
    FxqUSBDeviceSetupPacket packet{};
    void* reference1 = nullptr;
    void* reference2 = nullptr;
    int handled = 0;
    std::uint32_t length = 0;
    fostrel::KernReturn status = 0;
    hardware::USBDeviceData* data = nullptr;
};
SetupSeen gSetup;

int setupCallback(void* reference1, void* reference2, const FxqUSBDeviceSetupPacket* packet,
                  std::uint32_t* length, hardware::USBDeviceData** data, fostrel::KernReturn* status) {
    ++gSetup.calls;
    gSetup.packet = *packet;
    gSetup.reference1 = reference1;
    gSetup.reference2 = reference2;
    if (gSetup.handled) {
        *length = gSetup.length;
        *status = gSetup.status;
        *data = gSetup.data;
    }
    return gSetup.handled;
}

TEST_F(FesperonTest, ClassCommandRequestsReachTheSetupCallbackAndGetTheirReply) {
    start();
    schedule();
    auto classLoop = platform::Queue::createSerial("class-commands");
    int r1 = 0, r2 = 0;
    gSetup = {};
    ASSERT_EQ(
        t().setClassCommandCallbacks(device, &setupCallback, nullptr, nullptr, &r1, &r2, classLoop, mode),
        fostrel::kKernSuccess);
    const fostrel::Request registration = service.calls().back();
    EXPECT_EQ(registration.selector, 8u);
    EXPECT_EQ(registration.scalars, (std::vector<std::uint64_t>{1, 0}));

    fostrel::Reply dataReply;
    dataReply.scalars = {0x1000, 64, 0x5151};  // address, length, map token
    service.setAnswer(18, dataReply);
    hardware::USBDeviceData* replyData = nullptr;
    ASSERT_EQ(t().createData(device, 64, &replyData), fostrel::kKernSuccess);
    EXPECT_EQ(replyData->mapToken(), 0x5151u);

    struct Case {
        const char* what;
        std::vector<std::uint64_t> words;
        int handled;
        std::uint32_t length;
        fostrel::KernReturn status;
        hardware::USBDeviceData* data;
        std::vector<std::uint64_t> reply;  // empty: no reply
    } cases[] = {
        {"handled with data", {0, 0xa1fe1234, 0x00020040, 64}, 1, 3, 0, replyData, {1, 3, 0x5151, 0}},
        {"not handled", {0, 0x21090200, 0x00000008, 8}, 0, 0, 0, nullptr, {0, 8, 0, 0xffffffffe00002bc}},
        {"another kind", {1, 0xa1fe1234, 0x00020040, 64}, 1, 3, 0, nullptr, {}},
        {"too short", {0, 0xa1fe1234}, 1, 3, 0, nullptr, {}},
    };
    for (const Case& c : cases) {
        gSetup.handled = c.handled;
        gSetup.length = c.length;
        gSetup.status = c.status;
        gSetup.data = c.data;
        const std::size_t before = service.calls().size();
        ASSERT_TRUE(service.complete(registration, 0, c.words)) << c.what;
        dispatcher.runUntilIdle();
        const auto calls = callsSince(before);
        if (c.reply.empty()) {
            EXPECT_TRUE(calls.empty()) << c.what;
            continue;
        }
        ASSERT_GE(calls.size(), 1u) << c.what;
        EXPECT_EQ(calls[0].selector, 9u) << c.what;
        EXPECT_EQ(calls[0].scalars, c.reply) << c.what;
    }
    EXPECT_EQ(gSetup.packet.bmRequestType, 0x21);
    EXPECT_EQ(gSetup.packet.bRequest, 0x09);
    EXPECT_EQ(gSetup.packet.wValue, 0x0200);
    EXPECT_EQ(gSetup.packet.wIndex, 0);
    EXPECT_EQ(gSetup.packet.wLength, 8);
    EXPECT_EQ(gSetup.reference1, &r1);
    EXPECT_EQ(gSetup.reference2, &r2);
    // The reply's data object was released after the reply: its kernel buffer goes with it.
    const auto calls = service.calls();
    bool released = false;
    for (const auto& call : calls)
        released = released || (call.selector == 19 && call.scalars == std::vector<std::uint64_t>{0x5151});
    EXPECT_TRUE(released);
}

TEST_F(FesperonTest, WithoutASetupCallbackTheReplyIsNotHandled) {
    start();
    schedule();
    ASSERT_EQ(
        t().setClassCommandCallbacks(device, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        fostrel::kKernSuccess);
    const fostrel::Request registration = service.calls().back();
    EXPECT_EQ(registration.scalars, (std::vector<std::uint64_t>{0, 0}));
    ASSERT_TRUE(service.complete(registration, 0, {0, 0x80060100, 0x00000012, 18}));
    dispatcher.runUntilIdle();
    EXPECT_EQ(service.calls().back().selector, 9u);
    EXPECT_EQ(service.calls().back().scalars, (std::vector<std::uint64_t>{0, 18, 0, 0xffffffffe00002bc}));
}

struct MessageSeen {
    int calls = 0;
    void* reference1 = nullptr;
    std::uint32_t type = 0;
    void* reference2 = nullptr;
};

TEST_F(FesperonTest, InterestMessagesReachTheMessageCallbackAfterOpen) {
    start();
    schedule();
    static MessageSeen seen;
    seen = {};
    int r1 = 0, r2 = 0;
    t().setMessageCallback(
        device,
        [](void* reference1, std::uint32_t type, void*, void* reference2) {
            ++seen.calls;
            seen.reference1 = reference1;
            seen.type = type;
            seen.reference2 = reference2;
        },
        &r1, &r2);
    entry->messageClients(0xe0000130, nullptr);
    dispatcher.runUntilIdle();
    EXPECT_EQ(seen.calls, 0);  // not open yet
    ASSERT_EQ(t().open(device, 0), fostrel::kKernSuccess);
    entry->messageClients(0xe0000130, nullptr);
    dispatcher.runUntilIdle();
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.type, 0xe0000130u);
    EXPECT_EQ(seen.reference1, &r1);
    EXPECT_EQ(seen.reference2, &r2);
    ASSERT_EQ(t().close(device, 0), fostrel::kKernSuccess);
    entry->messageClients(0xe0000130, nullptr);
    dispatcher.runUntilIdle();
    EXPECT_EQ(seen.calls, 1);
}

TEST_F(FesperonTest, DemandLaunchNeedsACheckedInServiceName) {
    start();
    schedule();
    const Value tooLong(std::string(128, 's'));
    const Value nonAscii("serv\xc3\xa9");
    const Value unknown("com.orvale.fesperon.not-checked-in");
    EXPECT_EQ(t().registerForDemandLaunch(device, &tooLong), hardware::kFesperonRefused);
    EXPECT_EQ(t().registerForDemandLaunch(device, &nonAscii), hardware::kFesperonRefused);
    EXPECT_EQ(t().registerForDemandLaunch(device, &unknown), 1102u);
}

TEST_F(FesperonTest, DemandLaunchRegistersTheCheckedInServiceOnce) {
    platform::ScopedTestRoot root;
    constexpr const char* kService = "com.orvale.fesperon.gadget";
    const std::filesystem::path path = platform::qlm::serviceSocketPath(kService).value();
    std::filesystem::create_directories(path.parent_path());
    platform::qlm::UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening.get(), 4), 0);
    std::vector<platform::Launch::HandedSocket> handed;
    handed.push_back({kService, std::move(listening)});
    ASSERT_TRUE(platform::Launch::checkIn(std::move(handed), {kService}));

    start();
    const Value name(kService);
    // Refused while the interface is not scheduled: the checked-in socket is not taken by that.
    EXPECT_EQ(t().registerForDemandLaunch(device, &name), hardware::kFesperonRefused);
    schedule();
    ASSERT_EQ(t().registerForDemandLaunch(device, &name), fostrel::kKernSuccess);
    const auto requests = service.requests();
    ASSERT_EQ(requests.back().kind, fostrel::RequestKind::NotificationPort);
    EXPECT_EQ(requests.back().type, 0x12345u);
    EXPECT_EQ(t().registerForDemandLaunch(device, &name), fostrel::kKernSuccess);
    EXPECT_EQ(service.requests().size(), requests.size());  // registered at most once
}

}  // namespace
}  // namespace svx::testing
