#include "installhelper/executable_image.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "installhelper/errors.h"
#include "installhelper/signature_agnostic_hasher.h"
#include "platform/log.h"
#include "platform/scoped_test_root.h"

namespace svx::installhelper {
namespace {

namespace fs = std::filesystem;

class ExecutableImageTest : public ::testing::Test {
  protected:
    platform::ScopedTestRoot root;
    fs::path images = root.path() / "images";

    void SetUp() override {
        fs::create_directories(images);
        const std::string command = "python3 " SVX_TESTDATA_DIR "/make_images.py '" + images.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    void TearDown() override { PqiSetHostArchitectureForTesting(std::nullopt); }

    fs::path image(const char* name) const { return images / name; }
    std::size_t sliceCount(const char* name) const {
        std::size_t count = 0;
        if (!image_iterate_slices_at_path(image(name), [&](const FatArch*, const std::vector<std::uint8_t>&) {
                ++count;
                return true;
            })) {
            return SIZE_MAX;
        }
        return count;
    }
};

TEST_F(ExecutableImageTest, TheIteratorAndTheHasherRefuseWhatDoesNotFitTheFile) {
    struct Case {
        const char* image;
        std::size_t slices;       // SIZE_MAX: the iterator refuses
        const char* hashRefusal;  // nullptr: hashed
        const char* logged;       // a line the iterator or hasher writes
    };
    const Case cases[] = {
        {"thin32", 1, nullptr, nullptr},
        {"thin64", 1, nullptr, nullptr},
        {"fat", 2, nullptr, "Got fat header with magic 0xcafebabe and 2 archs"},
        {"truncated", SIZE_MAX, "Could not iterate slices", "File is not large enough to contain commands"},
        {"cut_in_commands", SIZE_MAX, "Could not iterate slices",
         "File is not large enough to contain commands"},
        {"tiny", SIZE_MAX, "Could not iterate slices", "too small to contain a valid header"},
        {"unknown_magic", SIZE_MAX, "Could not iterate slices", "Unknown binary with magic 0x464c457f"},
        {"fat_offset_beyond", SIZE_MAX, "Could not iterate slices",
         "specifies offset which is beyond the end"},
        {"fat_too_many", SIZE_MAX, "Could not iterate slices",
         "is not large enough to contain 268435456 fat arch"},
        {"too_many_commands", SIZE_MAX, "Could not iterate slices",
         "greater than indicated size of commands"},
        {"oversized_commands", 1, "Invalid image_header.sizeofcmds", nullptr},
        {"not_executable", 1, "Image header specified unknown filetype 6", nullptr},
        {"fat_duplicate", 2, "Already have an entry in hashes dictionary", nullptr},
        {"fat_mismatched", 1, "Mismatched cpusubtype between fat_arch and image_header: fa: 9, mh: 12",
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        platform::Log::setMinimumLevel(platform::LogLevel::Debug);
        platform::CapturedLog log;
        EXPECT_EQ(sliceCount(c.image), c.slices);
        PqiSignatureAgnosticHasher hasher(image(c.image), std::nullopt);
        auto hashed = hasher.performHash();
        if (c.hashRefusal) {
            ASSERT_FALSE(hashed.ok());
            EXPECT_EQ(hashed.error().code(), 73);
            EXPECT_NE(hashed.error().localizedDescription().find(c.hashRefusal), std::string::npos)
                << hashed.error().localizedDescription();
        } else {
            EXPECT_TRUE(hashed.ok()) << hashed.error().description();
            EXPECT_EQ(hasher.hashes().size(), c.slices);
        }
        if (c.logged) {
            EXPECT_TRUE(log.contains(c.logged));
        }
    }
    platform::Log::setMinimumLevel(platform::LogLevel::Info);
}

TEST_F(ExecutableImageTest, ArchitectureMatchPerHost) {
    const PqiHostArchitecture watch{12, 12, true};
    const PqiHostArchitecture watchWithout32Bit{12, 12, false};
    const PqiHostArchitecture armv8Without32Bit{12, 13, false};
    struct Case {
        const char* image;
        PqiHostArchitecture host;
        std::int64_t code;  // 0: matches
        const char* message;
    };
    const Case cases[] = {
        {"thin32", watch, 0, nullptr},
        {"thin32", watchWithout32Bit, 15, "This app is 32-bit only, but 32-bit apps are not allowed"},
        {"thin64", watch, 15, "Failed to find matching arch for 64-bit executable-image input file"},
        {"thin64", armv8Without32Bit, 0, nullptr},
        {"fat", watch, 0, nullptr},
        {"fat", armv8Without32Bit, 0, nullptr},  // through its 64-bit slice
        {"fat32_only", watchWithout32Bit, 15, "The best architecture for this device is 32-bit"},
        {"fat_other_cpu", watch, 15, "Failed to find matching arch for FAT input file"},
        {"fat_too_many", watch, 4, "Malformed fat file"},
        {"unknown_magic", watch, 15, "Unknown binary format for input file"},
        {"tiny", watch, 15, "Unknown binary format for input file"},
        {"missing", watch, 4, "can't open input file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image);
        PqiSetHostArchitectureForTesting(c.host);
        auto matched = PqiImageFileMatchesMyArchitecture(image(c.image));
        if (c.code == 0) {
            EXPECT_TRUE(matched.ok()) << matched.error().description();
            continue;
        }
        ASSERT_FALSE(matched.ok());
        EXPECT_EQ(matched.error().domain(), PqiInstallerErrorDomain);
        EXPECT_EQ(matched.error().code(), c.code);
        EXPECT_NE(matched.error().localizedDescription().find(c.message), std::string::npos)
            << matched.error().localizedDescription();
        if (c.code == 15) {
            EXPECT_EQ(matched.error().userInfo().at(PqiLegacyErrorStringKey),
                      platform::Value("IncorrectArchitecture"));
        }
    }
}

TEST_F(ExecutableImageTest, SigningAgainLeavesEverySliceHashAndChangedCodeDoesNot) {
    auto hashesOf = [&](const char* name) {
        PqiSignatureAgnosticHasher hasher(image(name), std::string("__named"));
        auto hashed = hasher.performHash();
        EXPECT_TRUE(hashed.ok()) << name << ": " << hashed.error().description();
        EXPECT_TRUE(hasher.hasNamedSection()) << name;
        return hasher.hashes();
    };
    const auto original = hashesOf("fat");
    ASSERT_EQ(original.size(), 2u);
    const std::uint64_t arm64 = PqiSignatureAgnosticHasher::packedNumberForCPUType(12 | kCpuArchABI64, 0);
    const std::uint64_t arm32 = PqiSignatureAgnosticHasher::packedNumberForCPUType(12, 12);
    ASSERT_TRUE(original.count(arm64) && original.count(arm32));
    EXPECT_EQ(original.at(arm64).size(), 20u);
    EXPECT_EQ(hashesOf("fat_resigned"), original);
    const auto changed = hashesOf("fat_code_changed");
    EXPECT_NE(changed.at(arm64), original.at(arm64));
    EXPECT_EQ(changed.at(arm32), original.at(arm32));

    PqiSignatureAgnosticHasher some(image("fat_one_named"), std::string("__named"));
    ASSERT_TRUE(some.performHash().ok());
    EXPECT_FALSE(some.hasNamedSection());
    PqiSignatureAgnosticHasher unnamed(image("fat"), std::nullopt);
    ASSERT_TRUE(unnamed.performHash().ok());
    EXPECT_FALSE(unnamed.hasNamedSection());  // true only when nothing was hashed
}

TEST_F(ExecutableImageTest, LargestLinkedSDKVersionOfTheSlices) {
    EXPECT_EQ(image_max_linked_sdk_version(image("thin32")), 0x00020000u);
    EXPECT_EQ(image_max_linked_sdk_version(image("fat")), 0x00030100u);
    EXPECT_EQ(image_max_linked_sdk_version(image("truncated")), 0u);
}

}  // namespace
}  // namespace svx::installhelper
