#include "platform/preferences.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDomain = "com.orvale.svx.test";

fs::path preferencesDirectory() {
    return Roots::devicePath("/var/mobile/Library/Preferences").value();
}

std::vector<std::string> filesBelow(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_directory()) {
            found.push_back(entry.path().lexically_relative(dir).string());
        }
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The behaviour every store shares, run against each of them.
class PreferencesContractTest : public ::testing::TestWithParam<bool /* file backed */> {
  protected:
    std::shared_ptr<Preferences> make() {
        if (GetParam()) {
            return std::make_shared<FilePreferences>();
        }
        return std::make_shared<InMemoryPreferences>();
    }

    ScopedTestRoot m_root;
};

TEST_P(PreferencesContractTest, SetsCopiesAndRemoves) {
    auto prefs = make();
    EXPECT_TRUE(prefs->copyValue("missing", kDomain).isNull());
    EXPECT_TRUE(prefs->copyKeyList(kDomain).empty());

    ASSERT_TRUE(prefs->setValue("b", Value("text"), kDomain).ok());
    ASSERT_TRUE(prefs->setValue("a", Value(1), kDomain).ok());
    ASSERT_TRUE(prefs->setValue("a", Value(1.0), kDomain).ok());  // same number, other kind: stored
    EXPECT_EQ(prefs->copyValue("a", kDomain).kind(), Value::Kind::Real);
    EXPECT_EQ(prefs->copyKeyList(kDomain), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(prefs->copyKeyList("com.orvale.svx.other").empty());  // domains are separate

    ASSERT_TRUE(prefs->setValue("b", Value(), kDomain).ok());  // null removes
    EXPECT_TRUE(prefs->copyValue("b", kDomain).isNull());

    ASSERT_TRUE(prefs
                    ->setMultiple({{"c", Value(3)}, {"d", Value(Value::Array{Value(4)})}, {"a", Value()}},
                                  {"c", "zzz"}, kDomain)
                    .ok());
    EXPECT_EQ(prefs->copyKeyList(kDomain), std::vector<std::string>{"d"});  // set c, then removed it
    EXPECT_EQ(prefs->copyMultiple({"d", "a", "nothing"}, kDomain),
              (Value::Dict{{"d", Value(Value::Array{Value(4)})}}));
    ASSERT_TRUE(prefs->synchronize(kDomain).ok());
    EXPECT_EQ(prefs->copyValue("d", kDomain), Value(Value::Array{Value(4)}));
}

TEST_P(PreferencesContractTest, RefusesBadDomainNames) {
    auto prefs = make();
    const std::string longest(kPreferencesMaxDomainLength, 'x');
    const std::string tooLong(kPreferencesMaxDomainLength + 1, 'x');
    const std::string prefix = "com.orvale.svx.service.";
    const std::string bad[] = {
        "",
        ".",
        "..",
        ".hidden",
        tooLong,
        "a/b",
        "a\\b",
        std::string("a\0b", 3),
        prefix + "../../../../../../tmp/evil",  // would leave the preferences directory
        "../Preferences/x",
        "/absolute",
    };
    CapturedLog log;
    for (const std::string& domain : bad) {
        SCOPED_TRACE(domain);
        auto valid = Preferences::validateDomain(domain);
        ASSERT_FALSE(valid.ok());
        EXPECT_EQ(valid.error().domain(), kPreferencesErrorDomain);
        EXPECT_EQ(valid.error().code(), kPreferencesErrorInvalidDomain);
        auto set = prefs->setValue("k", Value(1), domain);
        ASSERT_FALSE(set.ok());
        EXPECT_EQ(set.error().domain(), kPreferencesErrorDomain);
        EXPECT_FALSE(prefs->setMultiple({{"k", Value(1)}}, {}, domain).ok());
        EXPECT_FALSE(prefs->synchronize(domain).ok());
        EXPECT_TRUE(prefs->copyValue("k", domain).isNull());
        EXPECT_TRUE(prefs->copyKeyList(domain).empty());
        EXPECT_TRUE(prefs->copyMultiple({"k"}, domain).empty());
    }
    EXPECT_GE(log.count("Invalid preferences domain"), std::size(bad));
    EXPECT_EQ(filesBelow(m_root.path()), std::vector<std::string>{});  // nothing written anywhere

    for (const std::string& domain : {longest, prefix + "a..b", std::string("com.orvale.x-y_z")}) {
        SCOPED_TRACE(domain);
        EXPECT_TRUE(Preferences::validateDomain(domain).ok());
        EXPECT_TRUE(prefs->setValue("k", Value(1), domain).ok());
        EXPECT_EQ(prefs->copyValue("k", domain), Value(1));
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, PreferencesContractTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "File" : "InMemory"; });

class FilePreferencesTest : public ::testing::Test {
  protected:
    void TearDown() override { files::testing::setFaultBeforeRename(false); }

    ScopedTestRoot m_root;
};

TEST_F(FilePreferencesTest, ValuesSurviveARestartInOneBinaryDictionaryFile) {
    const Value::Dict stored{{"string", Value("s")},
                             {"int", Value(-7)},
                             {"data", Value(Value::Data{0, 1, 2})},
                             {"date", Value(Date{1.5})},
                             {"dict", Value(Value::Dict{{"nested", Value(true)}})}};
    {
        FilePreferences prefs;
        ASSERT_TRUE(prefs.setMultiple(stored, {}, kDomain).ok());
        // No synchronize: writes are stored when the call returns.
    }
    const fs::path file = preferencesDirectory() / (std::string(kDomain) + ".plist");
    auto bytes = files::readFile(file, 1 << 20);
    ASSERT_TRUE(bytes.ok());
    ASSERT_GE(bytes->size(), 8u);
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);

    FilePreferences restarted;
    EXPECT_EQ(restarted.copyMultiple(restarted.copyKeyList(kDomain), kDomain), stored);
}

TEST_F(FilePreferencesTest, ACrashBeforeTheRenameKeepsTheOldFile) {
    FilePreferences prefs;
    ASSERT_TRUE(prefs.setValue("k", Value("old"), kDomain).ok());

    files::testing::setFaultBeforeRename(true);
    EXPECT_FALSE(prefs.setValue("k", Value("new"), kDomain).ok());
    files::testing::setFaultBeforeRename(false);
    EXPECT_EQ(prefs.copyValue("k", kDomain), Value("old"));  // the failed change is not served either
    EXPECT_EQ(FilePreferences().copyValue("k", kDomain), Value("old"));

    ASSERT_TRUE(prefs.setValue("k", Value("newer"), kDomain).ok());
    EXPECT_EQ(FilePreferences().copyValue("k", kDomain), Value("newer"));
}

TEST_F(FilePreferencesTest, WritersOfOneDomainInTwoProcessesKeepEachOthersKeys) {
    // Two instances stand in for two processes: separate caches, mutexes and lock descriptors.
    FilePreferences first;
    FilePreferences second;
    EXPECT_TRUE(second.copyValue("one", kDomain).isNull());  // second now caches the empty domain

    ASSERT_TRUE(first.setValue("one", Value(1), kDomain).ok());
    ASSERT_TRUE(second.setValue("two", Value(2), kDomain).ok());  // must not drop "one"
    ASSERT_TRUE(first.synchronize(kDomain).ok());
    EXPECT_EQ(first.copyMultiple({"one", "two"}, kDomain),
              (Value::Dict{{"one", Value(1)}, {"two", Value(2)}}));

    // At the same time, from several threads of each.
    constexpr int kKeysPerWriter = 15;
    std::vector<std::thread> writers;
    for (FilePreferences* prefs : {&first, &second, &first, &second}) {
        const std::size_t writer = writers.size();
        writers.emplace_back([prefs, writer] {
            for (int i = 0; i < kKeysPerWriter; ++i) {
                const std::string key = "w" + std::to_string(writer) + "." + std::to_string(i);
                EXPECT_TRUE(prefs->setValue(key, Value(i), kDomain).ok());
                EXPECT_EQ(prefs->copyValue(key, kDomain), Value(i));
            }
        });
    }
    for (auto& t : writers) {
        t.join();
    }
    EXPECT_EQ(FilePreferences().copyKeyList(kDomain).size(), 2u + writers.size() * kKeysPerWriter);
}

TEST_F(FilePreferencesTest, ADamagedFileReadsAsEmptyUntilAWriteReplacesIt) {
    const fs::path file = preferencesDirectory() / (std::string(kDomain) + ".plist");
    const Value::Data validArray = plist::encodeBinary(Value(Value::Array{Value(1)})).value();
    Value::Data truncated = plist::encodeBinary(Value(Value::Dict{{"k", Value("v")}})).value();
    truncated.resize(truncated.size() - 3);
    const std::string garbage = "not a property list";
    const Value::Data cases[] = {
        Value::Data(garbage.begin(), garbage.end()),
        Value::Data{},
        validArray,
        truncated,
    };
    for (const Value::Data& bad : cases) {
        SCOPED_TRACE(bad.size());
        ASSERT_TRUE(files::writeAtomically(file, bad).ok());
        CapturedLog log;
        FilePreferences prefs;
        EXPECT_TRUE(prefs.copyKeyList(kDomain).empty());
        EXPECT_TRUE(prefs.copyValue("k", kDomain).isNull());
        EXPECT_TRUE(log.contains(file.string()));
        EXPECT_EQ(files::readFile(file, 1 << 20).valueOr({}), bad);  // reading leaves it alone

        ASSERT_TRUE(prefs.setValue("fresh", Value(1), kDomain).ok());
        EXPECT_EQ(FilePreferences().copyMultiple({"fresh", "k"}, kDomain),
                  (Value::Dict{{"fresh", Value(1)}}));
    }
}

TEST_F(FilePreferencesTest, TheSharedStoreCanBeReplacedForATest) {
    auto memory = std::make_shared<InMemoryPreferences>();
    Preferences::setSharedForTesting(memory);
    EXPECT_EQ(&Preferences::shared(), memory.get());
    ASSERT_TRUE(Preferences::shared().setValue("k", Value(1), kDomain).ok());
    EXPECT_EQ(filesBelow(m_root.path()), std::vector<std::string>{});

    Preferences::setSharedForTesting(nullptr);
    EXPECT_NE(&Preferences::shared(), memory.get());
    ASSERT_TRUE(Preferences::shared().setValue("k", Value(2), kDomain).ok());
    EXPECT_EQ(FilePreferences().copyValue("k", kDomain), Value(2));  // under the current root
}

}  // namespace
}  // namespace svx::platform
