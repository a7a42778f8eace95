// Hostile property-list documents for tests of every reader that decodes outside bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/value.h"

namespace svx::platform::plist::testing {

// A binary list of a few hundred bytes that stands for 2^(levels + 1) values: a map whose one
// key, "bomb", names the top of `levels` arrays, each holding the one below twice.
inline Value::Data sharedReferenceBomb(int levels = 80) {
    const std::string magic = "bplist00";
    Value::Data out(magic.begin(), magic.end());
    std::vector<std::uint64_t> offsets;
    const auto ref = [](std::uint64_t n) {
        return Value::Data{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    };
    const auto add = [&](Value::Data object) {
        offsets.push_back(out.size());
        out.insert(out.end(), object.begin(), object.end());
    };
    // 0: {1: 2}; 1: "bomb"; 2 .. levels + 1: [n + 1, n + 1]; levels + 2: true.
    Value::Data top{0xD1};
    for (std::uint64_t n : {1, 2}) {
        const Value::Data r = ref(n);
        top.insert(top.end(), r.begin(), r.end());
    }
    add(top);
    add({0x54, 'b', 'o', 'm', 'b'});
    for (int i = 0; i < levels; ++i) {
        Value::Data level{0xA2};
        for (int twice = 0; twice < 2; ++twice) {
            const Value::Data r = ref(static_cast<std::uint64_t>(i) + 3);
            level.insert(level.end(), r.begin(), r.end());
        }
        add(level);
    }
    add({0x09});
    const std::uint64_t tableOffset = out.size();
    for (std::uint64_t offset : offsets) {
        out.push_back(static_cast<std::uint8_t>(offset >> 8));
        out.push_back(static_cast<std::uint8_t>(offset));
    }
    out.insert(out.end(), 6, 0);
    out.push_back(2);  // offset size
    out.push_back(2);  // reference size
    for (std::uint64_t field : {static_cast<std::uint64_t>(offsets.size()), std::uint64_t{0}, tableOffset})
        for (int shift = 56; shift >= 0; shift -= 8)
            out.push_back(static_cast<std::uint8_t>(field >> shift));
    return out;
}

}  // namespace svx::platform::plist::testing
