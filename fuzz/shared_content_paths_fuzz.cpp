// The paths a client names for moving shared content: the bytes up to the first NUL as the source,
// the rest as the destination, checked and resolved against a group container that holds links
// inside it, out of it, and a sibling named like it. A path with a ".." component must be refused;
// a resolved one must lie strictly below the real container and never be its record.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "containers/core/container_class.h"
#include "containers/core/errors.h"
#include "containers/core/file_manager.h"
#include "containers/core/property_lists.h"
#include "containers/shared_content_paths.h"

namespace {

namespace fs = std::filesystem;
namespace containers = svx::containers;

void fail(const char* what, const std::string& path) {
    std::fprintf(stderr, "shared_content_paths_fuzz: %s: %s\n", what, path.c_str());
    std::abort();
}

// A container with an item, a link to a sibling inside, a link out, and a sibling named like it.
fs::path makeContainer() {
    const fs::path base =
        fs::temp_directory_path() / ("shared_content_paths_fuzz." + std::to_string(::getpid()));
    fs::remove_all(base);
    const fs::path container = base / "group";
    fs::create_directories(container / "Library/Caches");
    fs::create_directories(base / "groupie");
    std::ofstream(container / "Library/Caches/item") << "x";
    std::ofstream(container / containers::kKqmMetadataFileName) << "x";
    fs::create_directory_symlink("Caches", container / "Library/inside");
    fs::create_directory_symlink("../../groupie", container / "Library/out");
    fs::create_directory_symlink(base / "groupie", container / "Library/absolute");
    return fs::canonical(container);
}

void check(containers::KqmFileManager& files, const fs::path& container, const std::string& relative) {
    std::optional<fs::path> real = containers::KqmSharedContentPaths::resolve(files, container, relative);
    if (!real) {
        return;
    }
    const fs::path inside = real->lexically_normal().lexically_relative(container);
    if (inside.empty() || inside == "." || *inside.begin() == "..") {
        fail("resolved outside the container", real->native());
    }
    if (inside == containers::kKqmMetadataFileName) {
        fail("resolved to the container's record", real->native());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path container = makeContainer();
    static containers::KqmFileManager files;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t split = bytes.find('\0');
    const std::string source = bytes.substr(0, split);
    const std::string dest = split == std::string::npos ? std::string() : bytes.substr(split + 1);
    std::optional<svx::platform::Error> refused =
        containers::KqmSharedContentPaths::checkRequest(std::string("systemgroup.fuzz"), source, dest);
    const bool dots =
        containers::containsDotDotPathComponents(source) || containers::containsDotDotPathComponents(dest);
    if (dots != (refused && refused->code() == containers::kKqmErrorInvalidValue)) {
        fail("a '..' component was not refused with 38", source + " | " + dest);
    }
    if (refused) {
        return 0;
    }
    check(files, container, source);
    check(files, container, dest);
    return 0;
}
