// The entries the HID event system looks up in the Frendelow module.
#include "plugins/hardware/frendelow.h"

extern "C" {
__attribute__((visibility("default")))
svx::hardware::ServiceFilterLogClient FrendelowZvlClient{"com.orvale.fostrel.hid.Frendelow.plugin", {}, {}};

__attribute__((visibility("default"))) void FrendelowInitFunction() {
    FrendelowZvlClient.open();
}

__attribute__((visibility("default"))) void* FrendelowFactory(void*, const svx::platform::UUID* typeID) {
    return svx::hardware::ServiceFilterFrame<svx::hardware::Frendelow>::create(
        typeID, svx::hardware::kFrendelowFactoryID);
}
}

namespace svx::hardware {
const ServiceFilterFtbl& sFrendelowFtbl = ServiceFilterFrame<Frendelow>::kTable;
ServiceFilterLogClient& frendelowLog() {
    return FrendelowZvlClient;
}
}  // namespace svx::hardware
