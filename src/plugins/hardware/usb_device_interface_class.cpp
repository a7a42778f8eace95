#include "plugins/hardware/usb_device_interface_class.h"

#include <cstring>
#include <new>

#include "platform/launch.h"

namespace svx::hardware {

namespace {

namespace sel {
constexpr std::uint32_t kOpen = 0, kClose = 1, kSetDescription = 2, kSetClass = 3, kSetSubClass = 4,
                        kSetProtocol = 5, kAppendStandard = 6, kAppendNonStandard = 7,
                        kSetClassCommandCallbacks = 8, kClassCommandReply = 9, kCreatePipe = 10,
                        kCommitConfiguration = 11, kSetAlternateSetting = 12, kReadPipe = 13, kWritePipe = 14,
                        kStallPipe = 15, kAbortPipe = 16, kMaxPacketSize = 17, kCreateData = 18,
                        kReleaseData = 19, kIsActivated = 20, kReadIsochPipe = 21, kWriteIsochPipe = 22,
                        kUnlockConfiguration = 23;
}  // namespace sel

constexpr std::size_t kDescriptionBuffer = 256;
constexpr std::size_t kServiceNameBuffer = 128;
constexpr std::uint32_t kDemandLaunchNotification = 0x12345;
constexpr std::uint64_t kDemandLaunchReference = 0xdeadd00d;
constexpr fostrel::KernReturn kBootstrapUnknownService = 1102;

std::uint64_t signExtended(std::int32_t value) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
}

// A transfer's completion calls its callback with (reference, result, first argument).
fostrel::NotificationPort::AsyncCallout transferCompletion(TransferCallback callback, void* reference) {
    return [callback, reference](fostrel::KernReturn result, std::span<const std::uint64_t> arguments) {
        if (callback != nullptr)
            callback(
                reference, result,
                reinterpret_cast<void*>(static_cast<std::uintptr_t>(arguments.empty() ? 0 : arguments[0])));
    };
}

// Releases the data object's kernel buffer when its last reference goes, through the connection
// while it lives: the object may outlive the interface that made it.
struct DataOwner {
    std::weak_ptr<fostrel::Connection> connection;
};

}  // namespace

// --- life cycle ---

FxqUSBDeviceInterfaceClass::FxqUSBDeviceInterfaceClass()
    : FxqUSBDeviceIUnknown(&sFxqDwPlugInInterfaceV1),
      m_deviceInterface{&sFxqUSBDeviceInterfaceInterface, this} {}

void* FxqUSBDeviceInterfaceClass::create() {
    auto* object = new (std::nothrow) FxqUSBDeviceInterfaceClass;
    return object != nullptr ? object->iunknownInterface() : nullptr;
}

FxqUSBDeviceInterfaceClass::~FxqUSBDeviceInterfaceClass() {
    m_connection.reset();
    m_service.reset();
    if (m_runLoop)
        unscheduleFromRunLoop(m_runLoop.runLoop, m_runLoop.mode);
    if (m_completionSource != nullptr) {
        m_completionSource->setDispatchQueue(nullptr);
        m_completionSource->setHandler(nullptr);
    }
    m_completionSource.reset();
    m_completionPort.reset();
    m_demandLaunchPort.reset();
    m_demandLaunchSocket.reset();
    if (m_classCommandRunLoop)
        unscheduleFromRunLoop(m_classCommandRunLoop.runLoop, m_classCommandRunLoop.mode);
    if (m_classCommandSource != nullptr)
        m_classCommandSource->setHandler(nullptr);
    m_classCommandSource.reset();
    m_classCommandPort.reset();
    m_interest.reset();
    m_notificationPort.reset();
}

cp::HResult FxqUSBDeviceInterfaceClass::queryInterface(cp::UUIDBytes iid, void** out) {
    const platform::UUID wanted(iid);
    if (wanted == cp::kIUnknownUUID || wanted == kFxqDwPlugInInterfaceID) {
        *out = iunknownInterface();
    } else if (wanted == kFxqUSBDeviceInterfaceID) {
        *out = &m_deviceInterface;
    } else {
        *out = nullptr;
        return cp::kHResultNoInterface;
    }
    addRef();
    return cp::kHResultOK;
}

// --- kernel calls ---

fostrel::KernReturn FxqUSBDeviceInterfaceClass::call(std::uint32_t selector,
                                                     std::span<const std::uint64_t> scalars,
                                                     std::span<const std::uint8_t> structure,
                                                     std::span<std::uint64_t> outputs) {
    if (m_connection == nullptr)
        return fostrel::kKernError;
    fostrel::MethodOutputs written;
    return m_connection->callMethod(
        selector, {.scalarsIn = scalars, .structIn = structure, .scalarsOut = outputs}, &written);
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::callAsync(std::uint32_t selector,
                                                          fostrel::NotificationPort* wakePort,
                                                          fostrel::NotificationPort::AsyncCallout callout,
                                                          bool repeating,
                                                          std::span<const std::uint64_t> scalars,
                                                          std::span<std::uint64_t> outputs) {
    if (m_connection == nullptr)
        return fostrel::kKernError;
    std::array<std::uint64_t, fostrel::NotificationPort::kAsyncReferenceSize> reference{};
    if (wakePort != nullptr)
        reference = wakePort->asyncReference(std::move(callout), repeating);
    fostrel::MethodOutputs written;
    return m_connection->callAsyncMethod(selector, wakePort != nullptr ? wakePort->name() : 0, reference,
                                         {.scalarsIn = scalars, .scalarsOut = outputs}, &written);
}

// --- driver plug-in ---

fostrel::KernReturn FxqUSBDeviceInterfaceClass::probe(const platform::Value*, fostrel::RegistryEntry* service,
                                                      std::int32_t*) {
    if (service == nullptr || !service->conformsTo(kUSBDeviceInterfaceClass))
        return fostrel::kKernBadArgument;
    return fostrel::kKernSuccess;
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::start(const platform::Value*,
                                                      fostrel::RegistryEntry* service) {
    if (service == nullptr)
        return fostrel::kKernBadArgument;
    m_service = service->shared_from_this();
    std::unique_ptr<fostrel::Connection> connection;
    if (auto status = service->openUserClient(0, &connection); status != fostrel::kKernSuccess) {
        m_service.reset();
        return status;
    }
    if (connection == nullptr) {
        m_service.reset();
        return fostrel::kKernError;
    }
    m_connection = std::move(connection);
    m_notificationPort = fostrel::NotificationPort::create();
    if (m_notificationPort == nullptr) {
        m_service.reset();
        return fostrel::kKernNoMemory;
    }
    return fostrel::kKernSuccess;
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::stop() {
    return fostrel::kKernSuccess;
}

// --- device interface ---

fostrel::KernReturn FxqUSBDeviceInterfaceClass::open(std::uint32_t options) {
    const std::uint64_t scalars[] = {options};
    if (auto status = call(sel::kOpen, scalars); status != fostrel::kKernSuccess)
        return status;
    if (m_notificationPort == nullptr || m_service == nullptr)
        return fostrel::kKernError;
    return m_notificationPort->addInterestNotification(m_service, fostrel::kGeneralInterest,
                                                       &interestCallback, this, &m_interest);
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::close(std::uint32_t options) {
    m_interest.reset();
    const std::uint64_t scalars[] = {options};
    return call(sel::kClose, scalars);
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::makeCompletionPort(
    std::shared_ptr<fostrel::NotificationPort>* port) {
    auto created = fostrel::NotificationPort::create();
    if (created == nullptr)
        return fostrel::kKernNoMemory;
    // The port source: completion messages go to the callout dispatcher, anything else is ignored.
    std::weak_ptr<fostrel::NotificationPort> weak = created;
    created->setHandler([weak](const fostrel::NotificationPort::Message& message) {
        if (message.id != fostrel::kMessageAsyncCompletion)
            return;
        if (auto target = weak.lock())
            target->dispatchAsyncCompletion(message);
    });
    *port = std::move(created);
    return fostrel::kKernSuccess;
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::scheduleWithRunLoop(RunLoopRef runLoop, RunLoopMode mode) {
    if (m_completionSource == nullptr) {
        if (m_completionPort == nullptr) {
            if (auto status = makeCompletionPort(&m_completionPort); status != fostrel::kKernSuccess)
                return status;
        }
        m_completionSource = m_completionPort;
    }
    if (m_runLoop)
        unscheduleFromRunLoop(m_runLoop.runLoop, m_runLoop.mode);
    m_completionSource->setDispatchQueue(runLoop.get());
    if (m_notificationPort != nullptr)
        m_notificationPort->setDispatchQueue(runLoop.get());
    if (m_demandLaunchPort != nullptr)
        m_demandLaunchPort->setDispatchQueue(runLoop.get());
    m_runLoop = {std::move(runLoop), std::move(mode)};
    return fostrel::kKernSuccess;
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::unscheduleFromRunLoop(RunLoopRef runLoop, RunLoopMode) {
    if (runLoop == nullptr)
        return fostrel::kKernSuccess;
    if (runLoop == m_runLoop.runLoop) {
        if (m_completionSource != nullptr)
            m_completionSource->setDispatchQueue(nullptr);
        if (m_notificationPort != nullptr)
            m_notificationPort->setDispatchQueue(nullptr);
        if (m_demandLaunchPort != nullptr)
            m_demandLaunchPort->setDispatchQueue(nullptr);
        m_runLoop = {};
    } else if (runLoop == m_classCommandRunLoop.runLoop) {
        if (m_classCommandSource != nullptr)
            m_classCommandSource->setDispatchQueue(nullptr);
        m_classCommandRunLoop = {};
    }
    return fostrel::kKernSuccess;
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::registerForDemandLaunch(const platform::Value* serviceName) {
    if (m_demandLaunchPort != nullptr)
        return fostrel::kKernSuccess;
    const std::string* name = serviceName != nullptr ? serviceName->asString() : nullptr;
    if (name == nullptr || name->size() + 1 > kServiceNameBuffer)
        return kFesperonRefused;
    for (char c : *name) {
        if (static_cast<unsigned char>(c) > 0x7f || c == '\0')
            return kFesperonRefused;
    }
    // What can refuse comes before the checked-in socket is taken: it is handed over only once.
    if (!m_runLoop)
        return kFesperonRefused;
    if (m_connection == nullptr)
        return fostrel::kKernError;
    // A socket taken by a call that failed later is kept for the next call of the same service.
    if (!m_demandLaunchSocket.valid() || m_demandLaunchServiceName != *name) {
        platform::qlm::UniqueFd checkedIn = platform::Launch::takeServiceSocket(*name);
        if (!checkedIn.valid())
            return kBootstrapUnknownService;
        m_demandLaunchSocket = std::move(checkedIn);
        m_demandLaunchServiceName = *name;
    }
    // The port only keeps the service launchable: its messages need no handling.
    auto port = fostrel::NotificationPort::create();
    if (port == nullptr)
        return fostrel::kKernNoMemory;
    port->setDispatchQueue(m_runLoop.runLoop.get());
    const fostrel::KernReturn status =
        m_connection->setNotificationPort(kDemandLaunchNotification, port->name(), kDemandLaunchReference);
    if (status == fostrel::kKernSuccess)
        m_demandLaunchPort = std::move(port);
    return status;
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::setDescription(const platform::Value* description) {
    std::span<const std::uint8_t> bytes;
    if (description != nullptr && !description->isNull()) {
        const std::string* text = description->asString();
        // The kernel takes the text without its terminator, which must still fit the buffer.
        if (text == nullptr || text->size() + 1 > kDescriptionBuffer)
            return kFesperonRefused;
        bytes = {reinterpret_cast<const std::uint8_t*>(text->data()), text->size()};
    }
    return call(sel::kSetDescription, {}, bytes);
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::setClassForAlternateSetting(std::uint8_t alternateSetting,
                                                                            std::uint8_t value) {
    const std::uint64_t scalars[] = {alternateSetting, value};
    return call(sel::kSetClass, scalars);
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::setSubClassForAlternateSetting(std::uint8_t alternateSetting,
                                                                               std::uint8_t value) {
    const std::uint64_t scalars[] = {alternateSetting, value};
    return call(sel::kSetSubClass, scalars);
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::setProtocolForAlternateSetting(std::uint8_t alternateSetting,
                                                                               std::uint8_t value) {
    const std::uint64_t scalars[] = {alternateSetting, value};
    return call(sel::kSetProtocol, scalars);
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::appendStandardClassOrVendorDescriptor(
    std::uint32_t first, const std::uint8_t* bytes, std::uint32_t length, std::uint32_t fourth) {
    const std::uint64_t scalars[] = {first, fourth};
    return call(sel::kAppendStandard, scalars, {bytes, bytes != nullptr ? length : 0u});
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::appendNonStandardClassOrVendorDescriptor(
    std::uint32_t first, const std::uint8_t* bytes, std::uint32_t length, std::uint32_t fourth) {
    const std::uint64_t scalars[] = {first, fourth};
    return call(sel::kAppendNonStandard, scalars, {bytes, bytes != nullptr ? length : 0u});
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::commitConfiguration() {
    return call(sel::kCommitConfiguration, {});
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::createPipe(std::int32_t p1, std::int32_t p2, std::int32_t p3,
                                                           std::int32_t p4, std::int32_t p5, std::int32_t p6,
                                                           std::uint64_t* outPipe) {
    if (outPipe == nullptr)
        return fostrel::kKernBadArgument;
    const std::uint64_t scalars[] = {signExtended(p1), signExtended(p2), signExtended(p3),
                                     signExtended(p4), signExtended(p5), signExtended(p6)};
    std::uint64_t pipe[1] = {0};
    const auto status = call(sel::kCreatePipe, scalars, {}, pipe);
    if (status == fostrel::kKernSuccess)
        *outPipe = pipe[0];
    return status;
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::setMessageCallback(MessageCallback callback, void* reference1,
                                                                   void* reference2) {
    m_messageCallback = callback;
    m_messageReference1 = reference1;
    m_messageReference2 = reference2;
    return fostrel::kKernSuccess;
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::setAlternateSetting(std::uint8_t setting) {
    const std::uint64_t scalars[] = {setting};
    return call(sel::kSetAlternateSetting, scalars);
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::isActivated(std::uint64_t* outActivated,
                                                            std::uint64_t* outSecond) {
    if (outActivated == nullptr)
        return fostrel::kKernBadArgument;
    std::uint64_t values[2] = {0, 0};
    const auto status = call(sel::kIsActivated, {}, {}, values);
    if (status == fostrel::kKernSuccess) {
        *outActivated = values[0];
        if (outSecond != nullptr)
            *outSecond = values[1];
    }
    return status;
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::transfer(std::uint32_t selector, std::uint64_t pipe,
                                                         USBDeviceData* data, std::uint32_t* inOutLength) {
    if (inOutLength == nullptr)
        return fostrel::kKernBadArgument;
    const std::uint64_t scalars[] = {pipe, data != nullptr ? data->mapToken() : 0, *inOutLength};
    std::uint64_t transferred[1] = {0};
    const auto status = call(selector, scalars, {}, transferred);
    *inOutLength = static_cast<std::uint32_t>(transferred[0]);
    return status;
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::transferAsync(std::uint32_t selector, std::uint64_t pipe,
                                                              USBDeviceData* data, std::uint32_t length,
                                                              TransferCallback callback, void* reference) {
    const std::uint64_t scalars[] = {pipe, data != nullptr ? data->mapToken() : 0, length};
    std::uint64_t discarded[1] = {0};
    return callAsync(selector, m_completionPort.get(), transferCompletion(callback, reference), false,
                     scalars, discarded);
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::isochTransfer(std::uint32_t selector, std::uint64_t pipe,
                                                              USBDeviceData* data, std::uint64_t frameStart,
                                                              std::uint32_t frameCount, void* frameList,
                                                              TransferCallback callback, void* reference) {
    // Without a completion port the transfer's end could never be heard.
    if (m_completionPort == nullptr)
        return kFesperonRefused;
    const std::uint64_t scalars[] = {pipe, data != nullptr ? data->mapToken() : 0, frameStart, frameCount,
                                     static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(frameList))};
    std::uint64_t discarded[1] = {0};
    return callAsync(selector, m_completionPort.get(), transferCompletion(callback, reference), false,
                     scalars, discarded);
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::readPipe(std::uint64_t pipe, USBDeviceData* data,
                                                         std::uint32_t* inOutLength) {
    return transfer(sel::kReadPipe, pipe, data, inOutLength);
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::writePipe(std::uint64_t pipe, USBDeviceData* data,
                                                          std::uint32_t* inOutLength) {
    return transfer(sel::kWritePipe, pipe, data, inOutLength);
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::readPipeAsync(std::uint64_t pipe, USBDeviceData* data,
                                                              std::uint32_t length, TransferCallback callback,
                                                              void* reference) {
    return transferAsync(sel::kReadPipe, pipe, data, length, callback, reference);
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::writePipeAsync(std::uint64_t pipe, USBDeviceData* data,
                                                               std::uint32_t length,
                                                               TransferCallback callback, void* reference) {
    return transferAsync(sel::kWritePipe, pipe, data, length, callback, reference);
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::readIsochPipeAsync(std::uint64_t pipe, USBDeviceData* data,
                                                                   std::uint64_t frameStart,
                                                                   std::uint32_t frameCount, void* frameList,
                                                                   TransferCallback callback,
                                                                   void* reference) {
    return isochTransfer(sel::kReadIsochPipe, pipe, data, frameStart, frameCount, frameList, callback,
                         reference);
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::writeIsochPipeAsync(std::uint64_t pipe, USBDeviceData* data,
                                                                    std::uint64_t frameStart,
                                                                    std::uint32_t frameCount, void* frameList,
                                                                    TransferCallback callback,
                                                                    void* reference) {
    return isochTransfer(sel::kWriteIsochPipe, pipe, data, frameStart, frameCount, frameList, callback,
                         reference);
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::stallPipe(std::uint64_t pipe) {
    const std::uint64_t scalars[] = {pipe};
    return call(sel::kStallPipe, scalars);
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::abortPipe(std::uint64_t pipe) {
    const std::uint64_t scalars[] = {pipe};
    return call(sel::kAbortPipe, scalars);
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::getPipeCurrentMaxPacketSize(std::uint64_t pipe,
                                                                            std::uint32_t* outSize) {
    if (outSize == nullptr)
        return fostrel::kKernBadArgument;
    const std::uint64_t scalars[] = {pipe};
    std::uint64_t size[1] = {0};
    const auto status = call(sel::kMaxPacketSize, scalars, {}, size);
    *outSize = static_cast<std::uint32_t>(size[0]);
    return status;
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::createData(std::uint32_t capacity, USBDeviceData** outData) {
    if (outData == nullptr)
        return fostrel::kKernBadArgument;
    const std::uint64_t scalars[] = {capacity};
    std::uint64_t values[3] = {0, 0, 0};
    if (auto status = call(sel::kCreateData, scalars, {}, values); status != fostrel::kKernSuccess)
        return status;
    auto* owner = new (std::nothrow) DataOwner{m_connection};
    if (owner == nullptr)
        return fostrel::kKernNoMemory;
    USBDeviceData* data =
        USBDeviceData::create(nullptr, values[2], values[0], values[1], &releaseDataCallback, owner);
    if (data == nullptr) {
        delete owner;
        return fostrel::kKernNoMemory;
    }
    *outData = data;
    return fostrel::kKernSuccess;
}

void FxqUSBDeviceInterfaceClass::releaseDataCallback(std::uint64_t mapToken, void* object) {
    if (object == nullptr)
        return;
    std::unique_ptr<DataOwner> owner(static_cast<DataOwner*>(object));
    if (auto connection = owner->connection.lock()) {
        const std::uint64_t scalars[] = {mapToken};
        fostrel::MethodOutputs written;
        connection->callMethod(sel::kReleaseData, {.scalarsIn = scalars}, &written);
    }
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::setClassCommandCallbacks(
    SetupCallback setupCallback, SecondClassCallback secondCallback, ThirdClassCallback thirdCallback,
    void* reference1, void* reference2, RunLoopRef runLoop, RunLoopMode mode) {
    if ((secondCallback == nullptr) != (thirdCallback == nullptr))
        return kFesperonRefused;
    if (m_classCommandRunLoop) {
        if (m_classCommandSource != nullptr)
            m_classCommandSource->setDispatchQueue(nullptr);
        m_classCommandRunLoop = {};
    }
    fostrel::NotificationPort* wakePort = m_completionPort.get();
    if (runLoop != nullptr) {
        if (m_classCommandSource == nullptr) {
            if (m_classCommandPort == nullptr) {
                if (auto status = makeCompletionPort(&m_classCommandPort); status != fostrel::kKernSuccess)
                    return status;
            }
            m_classCommandSource = m_classCommandPort;
        }
        m_classCommandSource->setDispatchQueue(runLoop.get());
        m_classCommandRunLoop = {std::move(runLoop), std::move(mode)};
        wakePort = m_classCommandPort.get();
    }
    m_classReference1 = reference1;
    m_setupCallback = setupCallback;
    m_secondCallback = secondCallback;
    m_thirdCallback = thirdCallback;
    m_classReference2 = reference2;
    const std::uint64_t scalars[] = {setupCallback != nullptr ? 1u : 0u, secondCallback != nullptr ? 1u : 0u};
    return callAsync(
        sel::kSetClassCommandCallbacks, wakePort,
        [this](fostrel::KernReturn result, std::span<const std::uint64_t> words) {
            classCommandCallbacksHandler(result, words);
        },
        true, scalars);
}

void FxqUSBDeviceInterfaceClass::classCommandCallbacksHandler(fostrel::KernReturn,
                                                              std::span<const std::uint64_t> words) {
    auto request = classCommandRequestOf(words);
    if (!request)
        return;
    std::uint32_t length = request->length;
    USBDeviceData* data = nullptr;
    fostrel::KernReturn status = fostrel::kKernError;
    bool handled = false;
    if (m_setupCallback != nullptr)
        handled = m_setupCallback(m_classReference1, m_classReference2, &request->packet, &length, &data,
                                  &status) != 0;
    const auto reply = classCommandReply(handled, length, data != nullptr ? data->mapToken() : 0, status);
    call(sel::kClassCommandReply, reply);
    if (data != nullptr)
        data->release();
}

void FxqUSBDeviceInterfaceClass::interestCallback(void* object, fostrel::RegistryEntry*,
                                                  std::uint32_t messageType, void* argument) {
    auto* self = static_cast<FxqUSBDeviceInterfaceClass*>(object);
    if (self->m_messageCallback != nullptr)
        self->m_messageCallback(self->m_messageReference1, messageType, argument, self->m_messageReference2);
}

fostrel::KernReturn FxqUSBDeviceInterfaceClass::unlockConfiguration(std::uint32_t value) {
    const std::uint64_t scalars[] = {value};
    return call(sel::kUnlockConfiguration, scalars);
}

// --- the tables ---

template <auto Method>
constexpr auto entry = &FxqUSBDeviceEntry<Method>::call;
using C = FxqUSBDeviceInterfaceClass;

const FxqDwPlugInInterfaceV1 sFxqDwPlugInInterfaceV1 = {
    nullptr,
    &FxqUSBDeviceIUnknown::genericQueryInterface,
    &FxqUSBDeviceIUnknown::genericAddRef,
    &FxqUSBDeviceIUnknown::genericRelease,
    1,
    0,
    entry<&C::probe>,
    entry<&C::start>,
    entry<&C::stop>,
};

const FxqUSBDeviceInterfaceTable sFxqUSBDeviceInterfaceInterface = {
    nullptr,
    &FxqUSBDeviceIUnknown::genericQueryInterface,
    &FxqUSBDeviceIUnknown::genericAddRef,
    &FxqUSBDeviceIUnknown::genericRelease,
    entry<&C::open>,
    entry<&C::close>,
    entry<&C::scheduleWithRunLoop>,
    entry<&C::unscheduleFromRunLoop>,
    entry<&C::setClassCommandCallbacks>,
    entry<&C::setMessageCallback>,
    entry<&C::setDescription>,
    entry<&C::setClassForAlternateSetting>,
    entry<&C::setSubClassForAlternateSetting>,
    entry<&C::setProtocolForAlternateSetting>,
    entry<&C::appendStandardClassOrVendorDescriptor>,
    entry<&C::appendNonStandardClassOrVendorDescriptor>,
    entry<&C::createPipe>,
    entry<&C::commitConfiguration>,
    entry<&C::setAlternateSetting>,
    entry<&C::readPipe>,
    entry<&C::readPipeAsync>,
    entry<&C::writePipe>,
    entry<&C::writePipeAsync>,
    entry<&C::stallPipe>,
    entry<&C::abortPipe>,
    entry<&C::getPipeCurrentMaxPacketSize>,
    entry<&C::createData>,
    entry<&C::isActivated>,
    entry<&C::registerForDemandLaunch>,
    entry<&C::readIsochPipeAsync>,
    entry<&C::writeIsochPipeAsync>,
    entry<&C::unlockConfiguration>,
};

}  // namespace svx::hardware
