// The extension-point registry: for each extension point the platform knows, its SDK dictionary of
// default Info.plist values, which an extension's own Info.plist is overlaid on.
//
// Linux has no such registry: an extension point is the property list "<identifier>.plist" in
// $SORVEX_ROOT/System/Library/ExtensionPoints (the set the installer ships, linked there by the
// install), read on every call and trusted only as root's own file that neither group nor others
// can write (anything else is ignored with one log line: its defaults become every extension's).
#pragma once

#include <filesystem>
#include <optional>

#include "platform/value.h"

namespace svx::platform {

// The SDK dictionary of the extension point, none when it is unknown. The identifier comes from a
// bundle's Info.plist: one that is no plain file name is unknown.
std::optional<Value> qlm_copy_extension_sdk_entry(const char* extensionPointIdentifier);
// Where the entries are read from.
std::filesystem::path QlmExtensionPointsDirectory();

}  // namespace svx::platform
