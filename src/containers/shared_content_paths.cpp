#include "containers/shared_content_paths.h"

#include "containers/core/container_class.h"
#include "containers/core/errors.h"
#include "containers/core/file_manager.h"
#include "containers/core/property_lists.h"

namespace svx::containers {

namespace fs = std::filesystem;
using platform::Value;

namespace {
Value text(const std::optional<std::string>& value) {
    return value ? Value(*value) : Value();
}
}  // namespace

std::optional<platform::Error> KqmSharedContentPaths::checkRequest(
    const std::optional<std::string>& identifier, const std::optional<std::string>& sourceRelativePath,
    const std::optional<std::string>& destRelativePath) {
    if (!identifier || !sourceRelativePath || !destRelativePath) {
        return KQM_ERROR(kKqmErrorInvalidArguments,
                         "Can't act on invalid input: ID: %@, source: %@, dest: %@", text(identifier),
                         text(sourceRelativePath), text(destRelativePath));
    }
    if (containsDotDotPathComponents(*sourceRelativePath) ||
        containsDotDotPathComponents(*destRelativePath)) {
        return KQM_ERROR(kKqmErrorInvalidValue, "Paths can't contain dots. source: %@, dest: %@",
                         *sourceRelativePath, *destRelativePath);
    }
    return std::nullopt;
}

std::optional<fs::path> KqmSharedContentPaths::resolve(KqmFileManager& fileManager, const fs::path& container,
                                                       const std::string& relativePath) {
    // Appended as text: an absolute relative path must not replace the container's.
    const fs::path item(container.native() + "/" + relativePath);
    std::optional<fs::path> real = fileManager.realPathForURLIfChildOfURL(item, container);
    std::optional<fs::path> realContainer = fileManager.realPathForURLIfChildOfURL(container, container);
    if (!real || !realContainer) {
        return std::nullopt;
    }
    // The container itself and its record are not the client's to move.
    const fs::path inside = real->lexically_normal().lexically_relative(realContainer->lexically_normal());
    if (inside.empty() || inside == "." || *inside.begin() == ".." || inside == kKqmMetadataFileName) {
        return std::nullopt;
    }
    return real;
}

}  // namespace svx::containers
