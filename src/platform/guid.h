// Globally unique identifier strings, for IDs that are made here and handed to others.
#pragma once

#include <string>

namespace svx::platform {

// A new globally unique string: a random (version 4) UUID in its canonical upper-case
// 8-4-4-4-12 form, so that whoever is handed it may read it back as a UUID.
std::string stringGUID();

}  // namespace svx::platform
