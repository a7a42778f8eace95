// Small text helpers shared by every layer.
#pragma once

#include <cctype>
#include <string_view>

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

}  // namespace svx::platform
