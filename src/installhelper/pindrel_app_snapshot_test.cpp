#include "installhelper/pindrel_app_snapshot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include "installhelper/bundle_fixtures.h"
#include "installhelper/errors.h"
#include "installhelper/executable_bundle.h"
#include "installhelper/utilities.h"
#include "platform/scoped_test_root.h"

namespace svx::installhelper {
namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::Value;

class PqiPindrelAppSnapshotTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testing::hasPython()) {
            GTEST_SKIP() << "python3 writes the Info.plists";
        }
        ASSERT_TRUE(testing::makeBundle(container / "App.app", "com.example.w"));
    }

    // The watch app of the second generation, with its Info.plist's extra entries.
    fs::path makeWatchApp(const std::string& extra) {
        const fs::path watch = container / "App.app/Watch/W.app";
        EXPECT_TRUE(testing::makeBundle(watch, "com.example.w.watch", extra));
        return watch;
    }

    std::optional<Error> snapshot(const fs::path& destination, bool placeholderOnly,
                                  Value::Dict* result = nullptr) {
        PqiPindrelAppSnapshot snapshot(
            "com.example.w", destination, false, placeholderOnly,
            [this](const std::string& identifier, Error*) -> std::optional<fs::path> {
                EXPECT_EQ(identifier, "com.example.w");
                return container;
            });
        Error error;
        if (!snapshot.createSnapshotWithError(&error)) {
            return error;
        }
        if (result) {
            *result = snapshot.resultDict();
        }
        return std::nullopt;
    }

    platform::ScopedTestRoot root;
    fs::path container = root.path() / "container";
};

TEST_F(PqiPindrelAppSnapshotTest, APlaceholderHoldsTheIconsAndAMinimalInfoPlist) {
    const fs::path watch = makeWatchApp(
        R"("DwBundleIconFiles": ["Icon", 7, "../../../secret", "sub/Icon"], "DwBundleShortVersionString": "2.1")");
    for (const char* file : {"Icon.png", "Icon@2x.png", "Icon@3x.png", "Other.png"}) {
        std::ofstream(watch / file) << file;
    }
    std::ofstream(root.path() / "secret.png") << "outside";
    const fs::path destination = root.path() / "snap";
    Value::Dict result;
    ASSERT_FALSE(snapshot(destination, true, &result));

    const fs::path placeholder = destination / "Payload/W.app";
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(placeholder)) {
        entries.push_back(entry.path().filename());
    }
    std::sort(entries.begin(), entries.end());
    // Only the plain name's files: the others are no single file of the bundle.
    EXPECT_EQ(entries, (std::vector<std::string>{"Icon.png", "Icon@2x.png", "Icon@3x.png", "Info.plist"}));
    auto info = PqiDictionaryWithContentsOfURL(placeholder / "Info.plist");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->at("DwBundleIdentifier"), Value("com.example.w.watch"));
    EXPECT_EQ(info->at("DwBundleExecutable"), Value("Placeholder"));
    EXPECT_EQ(info->at("DwBundleShortVersionString"), Value("2.1"));
    EXPECT_FALSE(info->contains("DwBundleVersion"));
    EXPECT_EQ(result.at("DwBundleIdentifier"), Value("com.example.w.watch"));
    EXPECT_GT(result.at(kPqiPindrelSnapshotInfoDiskUsageBytes).asUInt().value_or(0), 0u);
}

TEST_F(PqiPindrelAppSnapshotTest, IconNamesComeFromTheFirstListThatHasThem) {
    struct Case {
        const char* extra;
        std::vector<std::string> names;
    } cases[] = {
        {R"("DwBundleIconFiles": ["A", 1])", {"A"}},
        {R"("DwBundleIcons": {"DwBundlePrimaryIcon": {"DwBundleIconFiles": ["B", "C"]}})", {"B", "C"}},
        {R"("DwBundleIconFiles": [], "DwBundleIconFile": "D")", {"D"}},
        {R"("DwBundleIcons": {"DwBundlePrimaryIcon": ["E"]})", {}},
        {"", {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path app = root.path() / (std::to_string(++n) + ".app");
        ASSERT_TRUE(testing::makeBundle(app, "com.example.icons", c.extra));
        auto bundle = PqiBundle::bundleForURL<PqiExecutableBundle>(app, nullptr);
        ASSERT_TRUE(bundle);
        EXPECT_EQ(PqiPindrelAppSnapshot::iconNamesForApp(*bundle), c.names) << c.extra;
    }
    EXPECT_EQ(PqiPindrelAppSnapshot::iconFileNamesForName("I"),
              (std::vector<std::string>{"I", "I.png", "I@2x.png", "I@3x.png"}));
}

TEST_F(PqiPindrelAppSnapshotTest, AHardLinkCopyTakesTheWholeBundleAndAnExistingDestinationIsRefused) {
    const fs::path watch = makeWatchApp("");
    std::ofstream(watch / "data") << "payload";
    const fs::path destination = root.path() / "snap";
    ASSERT_FALSE(snapshot(destination, false));  // no metadata file in the container: still a snapshot
    const fs::path copy = destination / "Payload/W.app/data";
    struct stat original {
    }, linked{};
    ASSERT_EQ(::stat((watch / "data").c_str(), &original), 0);
    ASSERT_EQ(::stat(copy.c_str(), &linked), 0);
    EXPECT_EQ(original.st_ino, linked.st_ino);
    EXPECT_FALSE(fs::exists(destination / "jorvelMetadata.plist"));

    std::ofstream(container / "jorvelMetadata.plist") << "meta";
    auto again = snapshot(destination, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->code(), 84);
    EXPECT_FALSE(fs::exists(destination / "jorvelMetadata.plist"));  // untouched
    ASSERT_FALSE(snapshot(root.path() / "snap2", false));
    EXPECT_TRUE(fs::exists(root.path() / "snap2/jorvelMetadata.plist"));
}

}  // namespace
}  // namespace svx::installhelper
