/*
 * Exercises the photo library against real files in a scoped test directory. The fixture encodes a
 * document as a binary property list and puts it where the library looks, and the tests then fetch
 * and compare identifiers. The library object lives through several writes within a test, so
 * rereading after a change is covered along with parsing. The last test bypasses the list and asks
 * for resource files directly by name.
 */
#include "platform/photo_library.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "platform/plist.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

namespace fs = std::filesystem;

// Declaration order matters: `media` is built from `root`, and `library` from `media`. GoogleTest
// makes a new fixture for each test, so none sees another's files.
struct PhotoLibraryTest : ::testing::Test {
    ScopedTestRoot root;
    fs::path media = root.path() / "Media";
    PzqPhotoLibrary library{media};

    // Replaces the library file by renaming a finished sibling over it. An existing directory
    // keeps its mode, which the permission test relies on.
    void write(const Value& document, mode_t mode = 0644) {
        fs::create_directories(media);
        const fs::path path = media / kPzqLibraryFileName;
        const fs::path temporary = path.native() + ".new";
        const auto bytes = plist::encodeBinary(document).value();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the mode is set and the file renamed.
        std::ofstream(temporary, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ::chmod(temporary.c_str(), mode);
        fs::rename(temporary, path);
    }
    static Value entry(const char* identifier, double created, int mediaType = kPzqMediaTypeImage) {
        return Value(Value::Dict{{"localIdentifier", Value(identifier)},
                                 {"mediaType", Value(mediaType)},
                                 {"creationDate", Value(Date{created})}});
    }
    // Keeps the order of the fetch, so comparisons check sorting as well as membership.
    std::vector<std::string> identifiers(const PzqFetchOptions& options = {}) const {
        std::vector<std::string> out;
        for (const PzqAsset& asset : library.fetchAssets(options))
            out.push_back(asset.localIdentifier);
        return out;
    }
};

TEST_F(PhotoLibraryTest, AMissingLibraryIsEmptyAndEntriesOfTheWrongKindAreSkipped) {
    EXPECT_TRUE(identifiers().empty());
    CapturedLog log;
    write(Value(Value::Dict{
        {"assets", Value(Value::Array{
                       entry("a", 1),
                       Value("not a dictionary"),
                       Value(Value::Dict{{"localIdentifier", Value(7)}}),
                       Value(Value::Dict{{"localIdentifier", Value("b")}, {"mediaType", Value("1")}}),
                       entry("a", 2),
                       entry("c", 3, kPzqMediaTypeVideo),
                   })}}));
    // Of six entries two survive: the string, the numeric identifier, the textual media type and
    // the second "a" account for the four skips.
    EXPECT_EQ(identifiers(), (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(log.count("Skipping library entry"), 4u);
}

TEST_F(PhotoLibraryTest, FetchesFilterSortAndLimit) {
    write(Value(Value::Dict{
        {"assets", Value(Value::Array{entry("old", 1), entry("new", 3), entry("movie", 2, 2)})}}));
    PzqFetchOptions options;
    options.sort = PzqFetchOptions::Sort::CreationDateDescending;
    EXPECT_EQ(identifiers(options), (std::vector<std::string>{"new", "movie", "old"}));
    // "old" comes first in the file, so getting "new" shows that the limit applies after sorting.
    options.fetchLimit = 1;
    EXPECT_EQ(identifiers(options), std::vector<std::string>{"new"});
    options = {};
    // The media type drops "movie" (2); the date bound keeps "old" (1) and drops "new" (3), so a
    // date equal to the bound does not match.
    options.predicate = PzqPredicate::conjunction(PzqPredicate::mediaType(kPzqMediaTypeImage),
                                                  PzqPredicate::dateCreated(false, Date{3}));
    EXPECT_EQ(identifiers(options), std::vector<std::string>{"old"});
    EXPECT_EQ(PzqPredicate::mediaTypeEither(1, 2).format(), "mediaType == 1 OR mediaType == 2");
    EXPECT_EQ(library.fetchAssetsWithLocalIdentifiers({"movie", "gone"}).size(), 1u);
}

TEST_F(PhotoLibraryTest, ALibraryOthersCanWriteIsIgnored) {
    write(Value(Value::Dict{{"assets", Value(Value::Array{entry("a", 1)})}}), 0666);
    EXPECT_TRUE(identifiers().empty());
    write(Value(Value::Dict{{"assets", Value(Value::Array{entry("a", 1)})}}), 0644);
    EXPECT_EQ(identifiers(), std::vector<std::string>{"a"}) << "read again once it changed";
    ::chmod(media.c_str(), 0777);
    // The file's own mode is acceptable here, so the empty result comes from the directory's 0777.
    // The "a" read earlier must not be served either.
    write(Value(Value::Dict{{"assets", Value(Value::Array{entry("b", 1)})}}), 0644);
    EXPECT_TRUE(identifiers().empty()) << "in a directory others can change";
}

// A resource past what is ever read whole still has its digest, read streaming.
TEST_F(PhotoLibraryTest, AResourceOfAnySizeIsHashedStreaming) {
    fs::create_directories(media);
    const fs::path big = media / "big.mov";
    {
        std::ofstream(big) << "head";
    }
    // Extends the file with zeros to 4096 bytes past the limit, without writing them out.
    fs::resize_file(big, kPzqMaxResourceBytes + 4096);
    // Opening with `in` as well as `out` avoids truncation, and `ate` puts "tail" after the zeros.
    std::ofstream(big, std::ios::in | std::ios::out | std::ios::ate) << "tail";
    const PzqAssetResource resource{kPzqResourceTypeVideo, "big.mov", true};
    EXPECT_FALSE(library.resourceBytes(resource));
    auto digest = library.resourceDigest(resource);
    ASSERT_TRUE(digest) << digest.error().description();
    // A SHA-256 digest is 64 hex digits; '?' is not one, so unfilled places cannot match.
    std::string expected(64, '?');
    FILE* pipe = ::popen(("sha256sum '" + big.native() + "'").c_str(), "r");
    ASSERT_TRUE(pipe);
    EXPECT_EQ(std::fread(expected.data(), 1, expected.size(), pipe), expected.size());
    ::pclose(pipe);
    EXPECT_EQ(digest.value(), expected);
    // Nothing outside the media directory, by name or through a link.
    std::ofstream(root.path() / "elsewhere.mov") << "outside";
    // The target exists, so the refusals below are not due to a missing file.
    fs::create_symlink(root.path() / "elsewhere.mov", media / "link.mov");
    EXPECT_FALSE(library.resourceDigest({kPzqResourceTypeVideo, "link.mov", true}));
    EXPECT_FALSE(library.resourceDigest({kPzqResourceTypeVideo, "../elsewhere.mov", true}));
}

}  // namespace
}  // namespace svx::platform
