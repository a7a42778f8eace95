/*
 * Looks up an extension point's defaults by turning its identifier into a file name and reading
 * that property list. Every failure gives the caller the same empty result; a read error is also
 * logged.
 */
#include "platform/extension_points.h"

#include <string>
#include <string_view>

#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/roots.h"

namespace svx::platform {

namespace {

// An entry holds a few default keys.
constexpr std::size_t kMaxEntrySize = 256 * 1024;
// A file name of at most NAME_MAX bytes, the ".plist" included.
constexpr std::size_t kMaxIdentifierLength = 255 - 6;

}  // namespace

std::filesystem::path QlmExtensionPointsDirectory() {
    // A path that cannot be resolved becomes an empty one, which the lookup treats as an unknown
    // extension point.
    auto path = Roots::devicePath("/System/Library/ExtensionPoints");
    return path ? *path : std::filesystem::path();
}

std::optional<Value> qlm_copy_extension_sdk_entry(const char* extensionPointIdentifier) {
    if (extensionPointIdentifier == nullptr) {
        return std::nullopt;
    }
    const std::string_view identifier(extensionPointIdentifier);
    const std::filesystem::path directory = QlmExtensionPointsDirectory();
    // These checks come before the identifier becomes part of a path. At most 249 bytes pass,
    // since ".plist" brings that to 255.
    if (directory.empty() || identifier.size() > kMaxIdentifierLength ||
        !files::isPlainPathComponent(identifier)) {
        return std::nullopt;
    }
    const std::filesystem::path path = directory / (std::string(identifier) + ".plist");
    auto read = files::readRootOwnedDictionary(path, kMaxEntrySize);
    if (!read.ok()) {
        SVX_LOG_ERROR("ExtensionPoints", "Ignoring extension point %s: %@", path.string(),
                      read.error().localizedDescription());
        return std::nullopt;
    }
    // The read can succeed and still hold no dictionary, which is not logged.
    if (!read.value()) {
        return std::nullopt;
    }
    return Value(std::move(*read.value()));
}

}  // namespace svx::platform
