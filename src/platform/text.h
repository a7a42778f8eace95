// Small text helpers shared by every layer.
#pragma once

#include <cctype>
#include <cstddef>
#include <string_view>

#include "platform/plist/unicode.h"

namespace svx::platform {

// Whether two texts are equal when ASCII letters are compared without regard to case.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Whether `text` is well-formed UTF-8: no truncated sequences, overlong forms, surrogates or values
// above U+10FFFF (the property-list codec's rule, so both accept the same texts).
inline bool isValidUTF8(std::string_view text) {
    std::size_t pos = 0;
    char32_t scalar = 0;
    while (pos < text.size())
        if (!plist::unicode::nextScalar(text, pos, scalar))
            return false;
    return true;
}

}  // namespace svx::platform
