// The USB device-mode function as a user-space process programs it: each operation is one
// external-method call on the device-mode user client, by selector; completions, interest
// messages and class-specific control requests arrive on the run loops the process gives.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/fostrel.h"
#include "platform/qlm_unique_fd.h"
#include "platform/queue.h"
#include "platform/value.h"
#include "plugins/hardware/class_command.h"
#include "plugins/hardware/usb_device_iunknown.h"

namespace svx::hardware {

namespace fostrel = platform::fostrel;

inline const platform::UUID kFxqDwPlugInInterfaceID =
    *platform::UUID::parse("C244E858-109C-11D4-91D4-0050E4C6426F");
inline const platform::UUID kFxqUSBDeviceInterfaceID =
    *platform::UUID::parse("EA33BA4F-8A60-11DB-84DB-000D936D06D2");
inline constexpr const char* kUSBDeviceInterfaceClass = "FxqUSBDeviceInterface";
inline constexpr fostrel::KernReturn kFesperonRefused = 0xe0000001;

using USBDeviceData = fostrel::USBDeviceData;
using SetupCallback = int (*)(void* reference1, void* reference2, const FxqUSBDeviceSetupPacket* packet,
                              std::uint32_t* length, USBDeviceData** data, fostrel::KernReturn* status);
using SecondClassCallback = int (*)(void* reference1, void* reference2, const FxqUSBDeviceSetupPacket* packet,
                                    std::uint32_t length, USBDeviceData** data);
using ThirdClassCallback = int (*)(void* reference1, void* reference2, const FxqUSBDeviceSetupPacket* packet,
                                   std::uint32_t length, USBDeviceData* data);
using MessageCallback = void (*)(void* reference1, std::uint32_t messageType, void* argument,
                                 void* reference2);
using TransferCallback = void (*)(void* reference, fostrel::KernReturn result, void* argument);
using RunLoopRef = std::shared_ptr<platform::Queue>;
using RunLoopMode = std::shared_ptr<const std::string>;

// The run loop a source was added to, with the mode, both kept.
struct ScheduledRunLoop {
    RunLoopRef runLoop;
    RunLoopMode mode;
    explicit operator bool() const { return runLoop != nullptr; }
};

class FxqUSBDeviceInterfaceClass final : public FxqUSBDeviceIUnknown {
  public:
    static void* create();
    ~FxqUSBDeviceInterfaceClass() override;

    cp::HResult queryInterface(cp::UUIDBytes iid, void** out) override;

    fostrel::KernReturn probe(const platform::Value* properties, fostrel::RegistryEntry* service,
                              std::int32_t* order);
    fostrel::KernReturn start(const platform::Value* properties, fostrel::RegistryEntry* service);
    fostrel::KernReturn stop();
    fostrel::KernReturn open(std::uint32_t options);
    fostrel::KernReturn close(std::uint32_t options);
    fostrel::KernReturn scheduleWithRunLoop(RunLoopRef runLoop, RunLoopMode mode);
    fostrel::KernReturn unscheduleFromRunLoop(RunLoopRef runLoop, RunLoopMode mode);
    fostrel::KernReturn registerForDemandLaunch(const platform::Value* serviceName);
    fostrel::KernReturn setDescription(const platform::Value* description);
    fostrel::KernReturn setClassForAlternateSetting(std::uint8_t alternateSetting, std::uint8_t value);
    fostrel::KernReturn setSubClassForAlternateSetting(std::uint8_t alternateSetting, std::uint8_t value);
    fostrel::KernReturn setProtocolForAlternateSetting(std::uint8_t alternateSetting, std::uint8_t value);
    fostrel::KernReturn appendStandardClassOrVendorDescriptor(std::uint32_t first, const std::uint8_t* bytes,
                                                              std::uint32_t length, std::uint32_t fourth);
    fostrel::KernReturn appendNonStandardClassOrVendorDescriptor(std::uint32_t first,
                                                                 const std::uint8_t* bytes,
                                                                 std::uint32_t length, std::uint32_t fourth);
    fostrel::KernReturn commitConfiguration();
    fostrel::KernReturn createPipe(std::int32_t p1, std::int32_t p2, std::int32_t p3, std::int32_t p4,
                                   std::int32_t p5, std::int32_t p6, std::uint64_t* outPipe);
    fostrel::KernReturn setMessageCallback(MessageCallback callback, void* reference1, void* reference2);
    fostrel::KernReturn setAlternateSetting(std::uint8_t setting);
    fostrel::KernReturn isActivated(std::uint64_t* outActivated, std::uint64_t* outSecond);
    fostrel::KernReturn readPipe(std::uint64_t pipe, USBDeviceData* data, std::uint32_t* inOutLength);
    fostrel::KernReturn readPipeAsync(std::uint64_t pipe, USBDeviceData* data, std::uint32_t length,
                                      TransferCallback callback, void* reference);
    fostrel::KernReturn readIsochPipeAsync(std::uint64_t pipe, USBDeviceData* data, std::uint64_t frameStart,
                                           std::uint32_t frameCount, void* frameList,
                                           TransferCallback callback, void* reference);
    fostrel::KernReturn writePipe(std::uint64_t pipe, USBDeviceData* data, std::uint32_t* inOutLength);
    fostrel::KernReturn writePipeAsync(std::uint64_t pipe, USBDeviceData* data, std::uint32_t length,
                                       TransferCallback callback, void* reference);
    fostrel::KernReturn writeIsochPipeAsync(std::uint64_t pipe, USBDeviceData* data, std::uint64_t frameStart,
                                            std::uint32_t frameCount, void* frameList,
                                            TransferCallback callback, void* reference);
    fostrel::KernReturn stallPipe(std::uint64_t pipe);
    fostrel::KernReturn abortPipe(std::uint64_t pipe);
    fostrel::KernReturn getPipeCurrentMaxPacketSize(std::uint64_t pipe, std::uint32_t* outSize);
    fostrel::KernReturn createData(std::uint32_t capacity, USBDeviceData** outData);
    fostrel::KernReturn setClassCommandCallbacks(SetupCallback setupCallback,
                                                 SecondClassCallback secondCallback,
                                                 ThirdClassCallback thirdCallback, void* reference1,
                                                 void* reference2, RunLoopRef runLoop, RunLoopMode mode);
    fostrel::KernReturn unlockConfiguration(std::uint32_t value);

    InterfaceMap* deviceInterface() { return &m_deviceInterface; }

  private:
    FxqUSBDeviceInterfaceClass();

    fostrel::KernReturn call(std::uint32_t selector, std::span<const std::uint64_t> scalars,
                             std::span<const std::uint8_t> structure = {},
                             std::span<std::uint64_t> outputs = {});
    fostrel::KernReturn callAsync(std::uint32_t selector, fostrel::NotificationPort* wakePort,
                                  fostrel::NotificationPort::AsyncCallout callout, bool repeating,
                                  std::span<const std::uint64_t> scalars,
                                  std::span<std::uint64_t> outputs = {});
    fostrel::KernReturn transfer(std::uint32_t selector, std::uint64_t pipe, USBDeviceData* data,
                                 std::uint32_t* inOutLength);
    fostrel::KernReturn transferAsync(std::uint32_t selector, std::uint64_t pipe, USBDeviceData* data,
                                      std::uint32_t length, TransferCallback callback, void* reference);
    fostrel::KernReturn isochTransfer(std::uint32_t selector, std::uint64_t pipe, USBDeviceData* data,
                                      std::uint64_t frameStart, std::uint32_t frameCount, void* frameList,
                                      TransferCallback callback, void* reference);
    // A receive port for completion messages whose handler hands them to the callout dispatcher.
    fostrel::KernReturn makeCompletionPort(std::shared_ptr<fostrel::NotificationPort>* port);
    void classCommandCallbacksHandler(fostrel::KernReturn result, std::span<const std::uint64_t> words);
    static void interestCallback(void* object, fostrel::RegistryEntry* service, std::uint32_t messageType,
                                 void* argument);
    static void releaseDataCallback(std::uint64_t mapToken, void* object);

    InterfaceMap m_deviceInterface;
    std::shared_ptr<fostrel::RegistryEntry> m_service;
    std::shared_ptr<fostrel::Connection> m_connection;
    std::shared_ptr<fostrel::NotificationPort::Interest> m_interest;
    std::shared_ptr<fostrel::NotificationPort> m_notificationPort;
    std::shared_ptr<fostrel::NotificationPort> m_completionPort;
    std::shared_ptr<fostrel::NotificationPort> m_completionSource;
    std::shared_ptr<fostrel::NotificationPort> m_demandLaunchPort;
    platform::qlm::UniqueFd m_demandLaunchSocket;  // the checked-in service, kept launchable
    std::string m_demandLaunchServiceName;
    ScheduledRunLoop m_runLoop;
    std::shared_ptr<fostrel::NotificationPort> m_classCommandPort;
    std::shared_ptr<fostrel::NotificationPort> m_classCommandSource;
    ScheduledRunLoop m_classCommandRunLoop;
    void* m_classReference1 = nullptr;
    SetupCallback m_setupCallback = nullptr;
    SecondClassCallback m_secondCallback = nullptr;
    ThirdClassCallback m_thirdCallback = nullptr;
    void* m_classReference2 = nullptr;
    MessageCallback m_messageCallback = nullptr;
    void* m_messageReference1 = nullptr;
    void* m_messageReference2 = nullptr;
};

// A table entry: takes the interface handle first, finds the object in the map and calls the
// method of the same name with the other arguments.
template <auto Method>
struct FxqUSBDeviceEntry;
template <class R, class... Args, R (FxqUSBDeviceInterfaceClass::*Method)(Args...)>
struct FxqUSBDeviceEntry<Method> {
    static R call(void* handle, Args... args) {
        return (static_cast<FxqUSBDeviceInterfaceClass*>(FxqUSBDeviceIUnknown::objectOf(handle))->*Method)(
            args...);
    }
};

#define SVX_FESPERON_ENTRY(name) decltype(&FxqUSBDeviceEntry<&FxqUSBDeviceInterfaceClass::name>::call) name

struct FxqDwPlugInInterfaceV1 {
    void* reserved;
    cp::HResult (*QueryInterface)(void* handle, cp::UUIDBytes iid, void** out);
    std::uint32_t (*AddRef)(void* handle);
    std::uint32_t (*Release)(void* handle);
    std::uint16_t version;
    std::uint16_t revision;
    SVX_FESPERON_ENTRY(probe);
    SVX_FESPERON_ENTRY(start);
    SVX_FESPERON_ENTRY(stop);
};

struct FxqUSBDeviceInterfaceTable {
    void* reserved;
    cp::HResult (*QueryInterface)(void* handle, cp::UUIDBytes iid, void** out);
    std::uint32_t (*AddRef)(void* handle);
    std::uint32_t (*Release)(void* handle);
    SVX_FESPERON_ENTRY(open);
    SVX_FESPERON_ENTRY(close);
    SVX_FESPERON_ENTRY(scheduleWithRunLoop);
    SVX_FESPERON_ENTRY(unscheduleFromRunLoop);
    SVX_FESPERON_ENTRY(setClassCommandCallbacks);
    SVX_FESPERON_ENTRY(setMessageCallback);
    SVX_FESPERON_ENTRY(setDescription);
    SVX_FESPERON_ENTRY(setClassForAlternateSetting);
    SVX_FESPERON_ENTRY(setSubClassForAlternateSetting);
    SVX_FESPERON_ENTRY(setProtocolForAlternateSetting);
    SVX_FESPERON_ENTRY(appendStandardClassOrVendorDescriptor);
    SVX_FESPERON_ENTRY(appendNonStandardClassOrVendorDescriptor);
    SVX_FESPERON_ENTRY(createPipe);
    SVX_FESPERON_ENTRY(commitConfiguration);
    SVX_FESPERON_ENTRY(setAlternateSetting);
    SVX_FESPERON_ENTRY(readPipe);
    SVX_FESPERON_ENTRY(readPipeAsync);
    SVX_FESPERON_ENTRY(writePipe);
    SVX_FESPERON_ENTRY(writePipeAsync);
    SVX_FESPERON_ENTRY(stallPipe);
    SVX_FESPERON_ENTRY(abortPipe);
    SVX_FESPERON_ENTRY(getPipeCurrentMaxPacketSize);
    SVX_FESPERON_ENTRY(createData);
    SVX_FESPERON_ENTRY(isActivated);
    SVX_FESPERON_ENTRY(registerForDemandLaunch);
    SVX_FESPERON_ENTRY(readIsochPipeAsync);
    SVX_FESPERON_ENTRY(writeIsochPipeAsync);
    SVX_FESPERON_ENTRY(unlockConfiguration);
};

#undef SVX_FESPERON_ENTRY

extern const FxqDwPlugInInterfaceV1 sFxqDwPlugInInterfaceV1;
extern const FxqUSBDeviceInterfaceTable sFxqUSBDeviceInterfaceInterface;

}  // namespace svx::hardware
