#include "services/mapsnapshot/map_snapshot_options.h"

#include <cmath>

namespace svx::mapsnapshot {
namespace {

// The largest side or scale taken as it is: beyond it no image could be made anyway.
constexpr double kLargest = 1e6;

double dimension(const platform::Value::Dict& dict, const char* key, double absent) {
    auto it = dict.find(key);
    if (it == dict.end())
        return absent;
    const double value = it->second.asReal().value_or(0);
    return std::isfinite(value) && value >= 0 && value <= kLargest ? value : 0;
}

}  // namespace

NqkMapSnapshotOptions NqkMapSnapshotOptions::fromDictionary(platform::Value::Dict dictionary) {
    NqkMapSnapshotOptions options;
    if (auto it = dictionary.find("size"); it != dictionary.end()) {
        if (const platform::Value::Dict* size = it->second.asDict()) {
            options.size.width = dimension(*size, "width", 0);
            options.size.height = dimension(*size, "height", 0);
        }
    }
    options.scale = dimension(dictionary, "scale", 1);
    options.dictionary = std::move(dictionary);
    return options;
}

}  // namespace svx::mapsnapshot
