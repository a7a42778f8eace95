/*
 * Makes identifier strings by formatting a fresh random UUID as text.
 */
#include "platform/guid.h"

#include "platform/value.h"

namespace svx::platform {

std::string stringGUID() {
    return UUID::random().string();
}

}  // namespace svx::platform
