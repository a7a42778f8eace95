// The compass service's "backlight-compensation" property and the backlight's display parameters,
// both set by drivers: any 36 bytes give finite coefficients or none, and any parameters a finite
// brightness or none.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/plist.h"
#include "plugins/hardware/frendelow.h"

using svx::hardware::Frendelow;
using svx::platform::Value;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (auto c = Frendelow::coefficientsOf(Value::data(data, size))) {
        if (size != svx::hardware::kBacklightCompensationSize)
            std::abort();
        for (float f : {c->slopeX, c->interceptX, c->slopeY, c->interceptY, c->slopeZ, c->interceptZ}) {
            if (!std::isfinite(f))
                std::abort();
        }
    }
    if (auto parameters = svx::platform::plist::decode({data, size})) {
        if (auto brightness = Frendelow::brightnessOf(*parameters); brightness && !std::isfinite(*brightness))
            std::abort();
    }
    return 0;
}
