#include "plugins/hardware/usb_device_iunknown.h"

namespace svx::hardware {

std::atomic<std::uint32_t> FxqUSBDeviceIUnknown::factoryRefCount{0};

FxqUSBDeviceIUnknown::FxqUSBDeviceIUnknown(const void* plugInTable) : m_iunknown{plugInTable, this} {
    factoryAddRef();
}

FxqUSBDeviceIUnknown::~FxqUSBDeviceIUnknown() {
    factoryRelease();
}

void FxqUSBDeviceIUnknown::factoryAddRef() {
    if (factoryRefCount.fetch_add(1) == 0)
        cp::registerFactoryInstance(kFesperonFactoryID);
}

void FxqUSBDeviceIUnknown::factoryRelease() {
    std::uint32_t old = factoryRefCount.load();
    do {
        // Never below zero: a release with no instance left changes nothing.
        if (old == 0)
            return;
    } while (!factoryRefCount.compare_exchange_weak(old, old - 1));
    if (old == 1)
        cp::unregisterFactoryInstance(kFesperonFactoryID);
}

std::uint32_t FxqUSBDeviceIUnknown::addRef() {
    return ++m_refCount;
}

std::uint32_t FxqUSBDeviceIUnknown::release() {
    const std::uint32_t left = --m_refCount;
    if (left == 0)
        delete this;
    return left;
}

cp::HResult FxqUSBDeviceIUnknown::genericQueryInterface(void* handle, cp::UUIDBytes iid, void** out) {
    return objectOf(handle)->queryInterface(iid, out);
}

std::uint32_t FxqUSBDeviceIUnknown::genericAddRef(void* handle) {
    return objectOf(handle)->addRef();
}

std::uint32_t FxqUSBDeviceIUnknown::genericRelease(void* handle) {
    return objectOf(handle)->release();
}

}  // namespace svx::hardware
