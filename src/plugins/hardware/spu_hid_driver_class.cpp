#include "plugins/hardware/spu_hid_driver_class.h"

#include <new>

#include "platform/tick_counter.h"
#include "plugins/hardware/spu_data_queue_accessor.h"

namespace svx::hardware {

namespace {

constexpr std::uint32_t kHistoryMemory = 0;
constexpr std::uint32_t kBeginHistorySelector = 1;
constexpr std::uint32_t kEndHistorySelector = 2;

fostrel::KernReturn sendCommand(void* self, const std::uint8_t* input, std::uint32_t inputLength,
                                std::uint8_t* output, std::uint32_t* outputLength) {
    fostrel::MethodArguments arguments;
    if (input != nullptr)
        arguments.structIn = {input, inputLength};
    if (output != nullptr && outputLength != nullptr)
        arguments.structOut = {output, *outputLength};
    fostrel::MethodOutputs outputs;
    const auto status = SPUHIDObject::self<SPUHIDObject>(self)->call(0, arguments, &outputs);
    if (outputLength != nullptr)
        *outputLength = static_cast<std::uint32_t>(outputs.structSize);
    return status;
}

fostrel::KernReturn applyToHistorical(void* self, HistoryApplier applier, void* context) {
    auto* object = SPUHIDObject::self<SPUHIDObject>(self);
    if (object->service == nullptr || object->connection == nullptr)
        return fostrel::kKernError;
    const platform::Value timesync = object->service->searchProperty("timesync");
    auto spu = timesync["spu"].asUInt();
    auto ap = timesync["ap"].asUInt();
    if (!spu || !ap)
        return fostrel::kKernError;
    auto timebase = platform::TickCounter::timebase();
    if (!timebase || timebase->numerator == 0)
        return fostrel::kKernError;
    if (auto status = object->call(kBeginHistorySelector, {}); status != fostrel::kKernSuccess)
        return status;
    fostrel::MappedMemory region;
    const auto mapped = object->connection->mapMemory(kHistoryMemory, &region);
    if (mapped == fostrel::kKernSuccess) {
        HistoryApplierState state{applier, context, timebase->numerator, timebase->denominator, *ap, *spu};
        SPUDataQueueAccessor accessor(region.data(), region.size());
        accessor.dequeueAll(&ApplyToHistoricalCallback, &state);
        region = fostrel::MappedMemory();
    }
    object->call(kEndHistorySelector, {});
    return mapped;
}

fostrel::KernReturn copyEventMultiple(void* self, std::unique_ptr<platform::hid::HIDEventArray>* outArray) {
    auto* object = SPUHIDObject::self<SPUHIDObject>(self);
    if (object->service == nullptr || object->connection == nullptr)
        return fostrel::kKernError;
    std::unique_ptr<platform::hid::HIDEventArray> array(new (std::nothrow) platform::hid::HIDEventArray);
    if (array == nullptr)
        return fostrel::kKernNoMemory;
    const auto status = applyToHistorical(
        self,
        [](void* into, platform::hid::HIDEvent* event) {
            static_cast<platform::hid::HIDEventArray*>(into)->append(event);
        },
        array.get());
    if (status != fostrel::kKernSuccess)
        return status;
    if (outArray != nullptr)
        *outArray = std::move(array);
    return fostrel::kKernSuccess;
}

cp::HResult queryInterface(void* self, cp::UUIDBytes iid, void** out) {
    return SPUHIDObject::queryInterface(self, iid, out, kOrvaleSPUHIDDriverInterface);
}

}  // namespace

const OrvaleSPUHIDDriverVtbl OrvaleSPUHIDDriverClass::vtbl = {
    nullptr,      &queryInterface,    &SPUHIDObject::addRef, &SPUHIDObject::release, kSPUHIDPlugInSlots,
    &sendCommand, &copyEventMultiple, &applyToHistorical,
};

void* OrvaleSPUHIDDriverClass::create(void* allocator) {
    return new (std::nothrow) SPUHIDObject(&vtbl, allocator);
}

}  // namespace svx::hardware
