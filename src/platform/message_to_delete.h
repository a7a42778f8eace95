// One postponed deletion: an outgoing message that could not be deleted from the database of its
// data-protection class when it was asked (the class was locked), to be deleted once it opens.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace svx::platform {

struct SVXMessageToDelete {
    // The class of the database that still holds the message (0 C, 1 A, 2 D).
    std::uint32_t dataProtectionClass = 0;
    std::string GUID;
    std::optional<std::string> alternateGUID;

    friend bool operator==(const SVXMessageToDelete&, const SVXMessageToDelete&) = default;
};

}  // namespace svx::platform

namespace svx {
// The daemon names the platform's message values unqualified.
using platform::SVXMessageToDelete;
}  // namespace svx
