#include "crashreport/binary_image_catalog.h"

#include <gtest/gtest.h>

#include "platform/kernel_diagnostics.h"

namespace svx::crashreport {
namespace {

using platform::Value;

ImageUUID uuidOf(std::uint8_t first) {
    ImageUUID uuid{};
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        uuid[i] = static_cast<std::uint8_t>(first + i);
    }
    return uuid;
}

class BinaryImageCatalogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        BinaryImageCatalog::resetSharedCachesForTesting();
        platform::KernelDiagnostics::setSharedCacheForTesting([this](const ImageUUID& uuid) {
            ++m_cacheReads;
            std::vector<platform::KernelDiagnostics::CacheLibrary> libraries;
            if (uuid == uuidOf(0x40)) {
                libraries.push_back({uuidOf(0x30), 0x180000000, 0x10000});
            }
            return libraries;
        });
    }
    void TearDown() override {
        platform::KernelDiagnostics::setSharedCacheForTesting({});
        BinaryImageCatalog::resetSharedCachesForTesting();
    }
    int m_cacheReads = 0;
};

TEST_F(BinaryImageCatalogTest, ZeroSizesAreInferredFromTheNextStartUpToOneGibibyte) {
    BinaryImageList images;
    addImage(images, uuidOf(3), 0x50000000, 0);
    addImage(images, uuidOf(1), 0x1000, 0);
    addImage(images, uuidOf(2), 0x3000, 0x10);
    sortByAddressAndSetInferredSizes(images);
    ASSERT_EQ(images.size(), 3u);
    EXPECT_EQ(images[0]->symbolInfo().start(), 0x1000u);
    EXPECT_EQ(images[0]->symbolInfo().size(), 0x2000u);
    EXPECT_EQ(images[1]->symbolInfo().size(), 0x10u);
    EXPECT_EQ(images[2]->symbolInfo().size(), 0x40000000u);
}

TEST_F(BinaryImageCatalogTest, FramesResolveInKernelCacheProcessThenAbsoluteOrder) {
    BinaryImageCatalog catalog;
    BinaryImageList kernel;
    addImage(kernel, uuidOf(0x10), 0xFFFFFFF007004000, 0x1000);
    catalog.setKernelImages(kernel);
    catalog.targetSharedCache(uuidOf(0x40), 0x2000);
    BinaryImageList process;
    addImage(process, uuidOf(0x20), 0x100000000, 0x1000);
    // A process image over the same range as the cache's library: the cache wins.
    addImage(process, uuidOf(0x50), 0x180002000, 0x1000);

    const struct {
        std::uint64_t address;
        std::uint32_t number;
        std::uint64_t offset;
    } cases[] = {
        {0x100000020, 0, 0x20},                       // process image, numbered on first use
        {0xFFFFFFF007004100, 1, 0x100},               // kernel image
        {0x180002010, 2, 0x10},                       // cache library, the slide taken off
        {0xDEADBEEF, 3, 0xDEADBEEF},                  // nothing: the absolute pseudo-image
        {0x100000040, 0, 0x40},                       // same process image, same number
        {0xFFFFFFF007005000, 3, 0xFFFFFFF007005000},  // one past the kernel image's end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(catalog.searchFrame(c.address, process),
                  Value(Value::Array{c.number, static_cast<unsigned long long>(c.offset)}))
            << std::hex << c.address;
    }
    const Value::Array used = catalog.reportUsedImages();
    ASSERT_EQ(used.size(), 4u);
    EXPECT_EQ(used[0], Value(Value::Array{"20212223-2425-2627-2829-2a2b2c2d2e2f", 0x100000000ull, "P"}));
    EXPECT_EQ(used[1].at(2), Value("K"));
    EXPECT_EQ(used[2], Value(Value::Array{"30313233-3435-3637-3839-3a3b3c3d3e3f", 0x180000000ull, "C"}));
    EXPECT_EQ(used[3], Value(Value::Array{"00000000-0000-0000-0000-000000000000", 0ull, "A"}));
}

TEST_F(BinaryImageCatalogTest, ACacheIsReadOncePerProcessAndNumberedAfreshPerReport) {
    {
        BinaryImageCatalog first;
        first.targetSharedCache(uuidOf(0x40), 0);
        first.targetSharedCache(uuidOf(0x40), 0);
        BinaryImageList none;
        EXPECT_EQ(first.searchFrame(0x180000010, none), Value(Value::Array{0u, 0x10ull}));
    }
    BinaryImageCatalog second;
    second.targetSharedCache(uuidOf(0x40), 0);
    BinaryImageList none;
    addImage(none, uuidOf(0x20), 0x1000, 0x10);
    EXPECT_EQ(second.searchFrame(0x1000, none), Value(Value::Array{0u, 0ull}));
    EXPECT_EQ(second.searchFrame(0x180000010, none), Value(Value::Array{1u, 0x10ull}));
    EXPECT_EQ(m_cacheReads, 1);
}

TEST_F(BinaryImageCatalogTest, AnUnknownCacheGivesItsNoteOncePerReport) {
    for (int report = 0; report < 2; ++report) {
        BinaryImageCatalog catalog;
        catalog.targetSharedCache(uuidOf(0x60), 0);
        catalog.targetSharedCache(uuidOf(0x60), 0);
        std::vector<std::string> notes;
        catalog.appendNotesTo(notes);
        EXPECT_EQ(notes, std::vector<std::string>{
                             "no symbols found in shared cache 60616263-6465-6667-6869-6A6B6C6D6E6F"});
    }
    EXPECT_EQ(m_cacheReads, 1);
}

}  // namespace
}  // namespace svx::crashreport
