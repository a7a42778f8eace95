#include "plugins/hardware/spu_hid_device_class.h"

#include <new>

namespace svx::hardware {

namespace {

constexpr std::uint32_t kRawBufferCapacity = 4096;

fostrel::KernReturn scalarCall(void* self, std::uint32_t selector, std::uint64_t value) {
    const std::uint64_t scalars[] = {value};
    return SPUHIDObject::self<SPUHIDObject>(self)->call(selector, {.scalarsIn = scalars});
}

fostrel::KernReturn reset(void* self) {
    return SPUHIDObject::self<SPUHIDObject>(self)->call(0, {});
}

fostrel::KernReturn setRawSPIMode(void* self, std::uint32_t, std::uint32_t mode) {
    const std::uint64_t scalars[] = {mode};
    const std::uint8_t on[] = {static_cast<std::uint8_t>(mode != 0 ? 1 : 0)};
    return SPUHIDObject::self<SPUHIDObject>(self)->call(1, {.scalarsIn = scalars, .structIn = on});
}

fostrel::KernReturn setLVBoost(void* self, std::uint32_t value) {
    return scalarCall(self, 2, value);
}

fostrel::KernReturn setWenloCS(void* self, std::uint32_t value) {
    return scalarCall(self, 3, value);
}

fostrel::KernReturn scheduleWithRunLoop(void* self, RunLoopRef runLoop, RunLoopMode,
                                        SPIQueueContext** outContext) {
    if (outContext == nullptr)
        return fostrel::kKernBadArgument;
    auto* object = SPUHIDObject::self<SPUHIDObject>(self);
    auto port = fostrel::NotificationPort::create();
    if (port == nullptr)
        return kKernNoResources;
    if (object->connection == nullptr)
        return fostrel::kKernError;
    if (auto status = object->connection->setNotificationPort(0, port->name(), 0);
        status != fostrel::kKernSuccess)
        return status;
    fostrel::MappedMemory queue;
    if (auto status = object->connection->mapMemory(0, &queue); status != fostrel::kKernSuccess)
        return status;
    std::shared_ptr<SPIQueueContext> context(new (std::nothrow) SPIQueueContext);
    if (context == nullptr)
        return fostrel::kKernNoMemory;
    context->capacity = kRawBufferCapacity;
    context->buffer.resize(kRawBufferCapacity);
    context->connection = object->connection.get();
    context->queue = std::move(queue);
    *outContext = context.get();
    context->port = port;
    context->source = port;
    // The handler owns the context; a drain runs on its own copy of the handler.
    port->setHandler([context](const fostrel::NotificationPort::Message&) {
        OrvaleSPUHIDDeviceClass::dequeueSPIQueue(context.get());
    });
    port->setDispatchQueue(runLoop.get());
    return fostrel::kKernSuccess;
}

fostrel::KernReturn unscheduleWithRunLoop(void*, RunLoopRef, RunLoopMode, SPIQueueContext* context) {
    if (context == nullptr)
        return fostrel::kKernBadArgument;
    context->unscheduled = true;
    const std::shared_ptr<fostrel::NotificationPort> port = context->port;
    context->source->setDispatchQueue(nullptr);
    // Drops the handler's reference: the context (its buffer, the mapped queue) goes now, or when a
    // running drain lets go of it.
    port->setHandler(nullptr);
    return fostrel::kKernSuccess;
}

fostrel::KernReturn setRawSPICallback(void*, RawSPICallback callback, SPIQueueContext* context) {
    if (context == nullptr)
        return fostrel::kKernBadArgument;
    context->callback = callback;
    return fostrel::kKernSuccess;
}

cp::HResult queryInterface(void* self, cp::UUIDBytes iid, void** out) {
    return SPUHIDObject::queryInterface(self, iid, out, kOrvaleSPUHIDDeviceInterface);
}

}  // namespace

const OrvaleSPUHIDDeviceVtbl OrvaleSPUHIDDeviceClass::vtbl = {
    nullptr,     &queryInterface,      &SPUHIDObject::addRef,  &SPUHIDObject::release, kSPUHIDPlugInSlots,
    &reset,      &scheduleWithRunLoop, &unscheduleWithRunLoop, &setRawSPIMode,         &setRawSPICallback,
    &setLVBoost, &setWenloCS,
};

void* OrvaleSPUHIDDeviceClass::create(void* allocator) {
    return new (std::nothrow) SPUHIDObject(&vtbl, allocator);
}

void OrvaleSPUHIDDeviceClass::dequeueSPIQueue(SPIQueueContext* context) {
    // Entries larger than the buffer are dropped, so that the entries after them still arrive.
    fostrel::data_queue::drain({context->queue.data(), context->queue.size()},
                               {context->buffer.data(), context->capacity},
                               [context](const std::uint8_t* bytes, std::uint32_t length) {
                                   if (context->callback != nullptr && !context->unscheduled)
                                       context->callback(bytes, length);
                               });
}

}  // namespace svx::hardware
