// Feeds hostile bytes to the photo library's reader as the library document. Reading must not
// crash; every asset it accepts has an identifier of its own, and its resources' paths, resolved
// inside the media directory, never lead out of it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <span>
#include <string>

#include "platform/file_util.h"
#include "platform/photo_library.h"

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "photo_library_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    using svx::platform::PzqPhotoLibrary;
    static const fs::path media = fs::temp_directory_path() / "photo_library_fuzz_media";
    static const bool made = fs::create_directories(media) || fs::is_directory(media);
    if (!made)
        fail("no media directory");
    std::set<std::string> seen;
    for (const auto& asset : PzqPhotoLibrary::parseLibrary(std::span(data, size))) {
        if (asset.localIdentifier.empty() || !seen.insert(asset.localIdentifier).second)
            fail("an asset without an identifier of its own");
        for (const auto& resource : PzqPhotoLibrary::assetResourcesForAsset(asset, true)) {
            auto resolved = svx::platform::files::resolveInside(media, resource.path);
            if (resolved && resolved.value().native().rfind(fs::canonical(media).native(), 0) != 0)
                fail("a resource outside the media directory");
        }
    }
    return 0;
}
