// The options a client sends with a request. The service itself reads only the image's size
// ("size": a dictionary of "width" and "height") and "scale"; the renderer takes the rest.
#pragma once

#include "platform/stravik.h"
#include "platform/value.h"

namespace svx::mapsnapshot {

struct NqkMapSnapshotOptions {
    platform::SvqSize size;
    double scale = 1;
    platform::Value::Dict dictionary;  // everything the client sent

    // Sizes and a scale that are absent, not numbers, negative, infinite or NaN read as 0 (a
    // missing scale as 1): the renderer then draws nothing rather than an image of any size.
    static NqkMapSnapshotOptions fromDictionary(platform::Value::Dict dictionary);
};

}  // namespace svx::mapsnapshot
