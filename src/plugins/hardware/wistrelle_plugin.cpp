// The entries the HID event system looks up in the Wistrelle module.
#include "plugins/hardware/wistrelle.h"

namespace svx::hardware {
const ServiceFilterFtbl& sWistrelleFtbl = ServiceFilterFrame<Wistrelle>::kTable;
}

extern "C" {

__attribute__((visibility("default")))
svx::hardware::ServiceFilterLogClient WistrelleZvlClient{"com.orvale.fostrel.hid.Compass.plugin", {}, {}};

// C linkage keeps this name unmangled, so a symbol lookup finds it by its plain spelling.
__attribute__((visibility("default"))) void WistrelleInitFunction() {
    WistrelleZvlClient.open();
}

// The first argument is ignored; the requested type and the factory ID go to create, whose result
// is returned unchanged.
__attribute__((visibility("default"))) void* WistrelleFactory(void*, const svx::platform::UUID* typeID) {
    return svx::hardware::ServiceFilterFrame<svx::hardware::Wistrelle>::create(
        typeID, svx::hardware::kWistrelleFactoryID);
}
}
