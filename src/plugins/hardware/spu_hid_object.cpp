#include "plugins/hardware/spu_hid_object.h"

namespace svx::hardware {

fostrel::KernReturn SPUHIDObject::call(std::uint32_t selector, const fostrel::MethodArguments& arguments,
                                       fostrel::MethodOutputs* outputs) {
    if (connection == nullptr)
        return fostrel::kKernError;
    fostrel::MethodOutputs ignored;
    return connection->callMethod(selector, arguments, outputs != nullptr ? outputs : &ignored);
}

cp::HResult SPUHIDObject::queryInterface(void* handle, cp::UUIDBytes iid, void** out,
                                         const platform::UUID& own) {
    const platform::UUID wanted(iid);
    if (wanted == own || wanted == kFxqDwPlugInInterface || wanted == cp::kIUnknownUUID) {
        addRef(handle);
        *out = handle;
        return cp::kHResultOK;
    }
    *out = nullptr;
    return cp::kHResultNoInterface;
}

std::uint32_t SPUHIDObject::addRef(void* handle) {
    return ++static_cast<SPUHIDObject*>(handle)->refCount;
}

std::uint32_t SPUHIDObject::release(void* handle) {
    auto* object = static_cast<SPUHIDObject*>(handle);
    if (--object->refCount != 0)
        return object->refCount;
    delete object;
    return 0;
}

fostrel::KernReturn SPUHIDObject::start(void* handle, const platform::Value*,
                                        fostrel::RegistryEntry* service) {
    auto* object = static_cast<SPUHIDObject*>(handle);
    object->service = service;
    if (service == nullptr)
        return fostrel::kKernBadArgument;
    return service->openUserClient(kSPUUserClientType, &object->connection);
}

fostrel::KernReturn SPUHIDObject::stop(void* handle) {
    auto* object = static_cast<SPUHIDObject*>(handle);
    object->connection.reset();
    object->service = nullptr;
    return 0;
}

}  // namespace svx::hardware
