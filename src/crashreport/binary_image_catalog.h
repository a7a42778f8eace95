// Names, for each stack frame of one report, the binary image holding it and the offset inside it,
// and lists the images used, numbered in order of first use. It knows the kernel's images, the
// current process's (handed in per lookup) and the libraries of the shared cache it is targeted at.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crashreport/binary_image_segment.h"
#include "platform/value.h"

namespace svx::crashreport {

class BinaryImageCatalog {
  public:
    BinaryImageCatalog();

    // Appends copies of `images` (sorted by the caller) to the kernel's images.
    void setKernelImages(const BinaryImageList& images);
    // Frames are searched in the cache with `uuid`, at `slide`, from now on.
    void targetSharedCache(const ImageUUID& uuid, std::uint64_t slide);
    // [image number, offset] for `address`: the kernel's images, then the targeted cache's, then
    // `processImages` in their order, else the absolute pseudo-image with the address itself.
    platform::Value searchFrame(std::uint64_t address, const BinaryImageList& processImages);
    // The segment's number, given on its first use.
    std::uint32_t markImageAsUsed(BinaryImageSegment& segment, char source);
    // `details` of each used image, in order of first use.
    platform::Value::Array reportUsedImages() const;
    void appendNotesTo(std::vector<std::string>& notes) const;

    // Forgets the process-wide library lists (tests that script another loader).
    static void resetSharedCachesForTesting();

  private:
    BinaryImageSegment m_absolute_segment;
    BinaryImageList m_kernel_segments;
    BinaryImageList* m_targeted_cache = nullptr;
    std::uint64_t m_targeted_slide = 0;
    std::map<ImageUUID, BinaryImageList> m_shared_segments;
    std::vector<BinaryImageSegment*> m_used_segments;
    BinaryImageList m_kept_alive;  // process images once used: the used list points into them
    std::vector<std::string> m_notes;
};

}  // namespace svx::crashreport
