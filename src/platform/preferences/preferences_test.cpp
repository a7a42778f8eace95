#include "platform/preferences.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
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

TEST_F(FilePreferencesTest, ADamagedFileReadsAsEmptyAndIsKeptAsideBeforeTheFirstWrite) {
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
    // Each damaged version is kept under a name of its own; none replaces an earlier one.
    const std::string asideNames[] = {".damaged", ".damaged.2", ".damaged.3", ".damaged.4"};
    FilePreferences longLived;  // reads once, before every damage below
    EXPECT_TRUE(longLived.copyKeyList(kDomain).empty());
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Value::Data& bad = cases[i];
        SCOPED_TRACE(bad.size());
        ASSERT_TRUE(files::writeAtomically(file, bad).ok());
        CapturedLog log;
        FilePreferences prefs;
        EXPECT_TRUE(prefs.copyKeyList(kDomain).empty());
        EXPECT_TRUE(prefs.copyValue("k", kDomain).isNull());
        EXPECT_TRUE(prefs.copyDomain(kDomain).ok());  // damage is not a read error
        EXPECT_TRUE(log.contains(file.string()));
        EXPECT_EQ(files::readFile(file, 1 << 20).valueOr({}), bad);  // reading leaves it alone

        // Whichever process writes first (one that read the damaged file or one whose cache is
        // older) moves it aside, with one line.
        FilePreferences& writer = i % 2 == 0 ? prefs : longLived;
        ASSERT_TRUE(writer.setValue("fresh", Value(1), kDomain).ok());
        EXPECT_EQ(log.count("Moved damaged preferences file"), 1u);
        EXPECT_EQ(FilePreferences().copyMultiple({"fresh", "k"}, kDomain),
                  (Value::Dict{{"fresh", Value(1)}}));
        EXPECT_EQ(files::readFile(file.string() + asideNames[i], 1 << 20).valueOr({}), bad);
        for (std::size_t earlier = 0; earlier < i; ++earlier) {
            EXPECT_EQ(files::readFile(file.string() + asideNames[earlier], 1 << 20).valueOr({}),
                      cases[earlier]);
        }
        ASSERT_TRUE(writer.setValue("fresh", Value(2), kDomain).ok());  // the next write just writes
        EXPECT_EQ(log.count("Moved damaged preferences file"), 1u);
    }
}

TEST_F(FilePreferencesTest, AFileThatCannotBeReadIsAnErrorAndNeverReplaced) {
    const fs::path file = preferencesDirectory() / (std::string(kDomain) + ".plist");
    struct Case {
        const char* name;
        std::function<void()> make;
        int code;
    };
    const Case cases[] = {
        {"larger than a reader accepts",
         [&] {
             Value::Data big(FilePreferences::kMaxFileSize + 1, 'x');
             ASSERT_TRUE(files::writeAtomically(file, big).ok());
         },
         EFBIG},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, EINVAL},
        {"a directory", [&] { fs::create_directories(file / "inside"); }, EISDIR},
        {"unreadable",
         [&] {
             ASSERT_TRUE(
                 files::writeAtomically(file, plist::encodeBinary(Value(Value::Dict{})).value(), 0).ok());
         },
         EACCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.code == EACCES && ::geteuid() == 0) {
            continue;  // root reads any file
        }
        fs::create_directories(preferencesDirectory());
        c.make();
        const auto before = fs::symlink_status(file).type();
        const auto size = fs::is_regular_file(file) ? fs::file_size(file) : 0;

        CapturedLog log;
        FilePreferences prefs;
        auto read = prefs.copyDomain(kDomain);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().code(), c.code);
        EXPECT_TRUE(prefs.copyValue("k", kDomain).isNull());
        EXPECT_TRUE(log.contains("Could not read preferences of domain"));

        auto written = prefs.setValue("k", Value(1), kDomain);
        ASSERT_FALSE(written.ok());
        EXPECT_EQ(written.error().code(), c.code);
        EXPECT_EQ(fs::symlink_status(file).type(), before);
        if (before == fs::file_type::regular) {
            EXPECT_EQ(fs::file_size(file), size);
        }
        EXPECT_FALSE(fs::exists(file.string() + ".damaged"));
        fs::remove_all(file);
    }
}

TEST_F(FilePreferencesTest, AChangeLargerThanAReaderAcceptsIsRefused) {
    FilePreferences prefs;
    ASSERT_TRUE(prefs.setValue("kept", Value("yes"), kDomain).ok());
    const fs::path file = prefs.pathForDomain(kDomain);
    const auto before = files::readFile(file, 1 << 20).value();

    const Value big(Value::Data(FilePreferences::kMaxFileSize, 0));  // with its key, over the limit
    auto refused = prefs.setMultiple({{"big", big}, {"other", Value(1)}}, {}, kDomain);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().domain(), kPreferencesErrorDomain);
    EXPECT_EQ(refused.error().code(), kPreferencesErrorTooLarge);
    EXPECT_EQ(files::readFile(file, 1 << 20).valueOr({}), before);
    EXPECT_TRUE(prefs.copyValue("big", kDomain).isNull());  // not served from the cache either
    EXPECT_EQ(prefs.copyValue("kept", kDomain), Value("yes"));
    EXPECT_EQ(FilePreferences().copyDomain(kDomain).valueOr({}), (Value::Dict{{"kept", Value("yes")}}));

    // Just under the limit is stored and read back.
    const Value fits(Value::Data(FilePreferences::kMaxFileSize - 1024, 0));
    ASSERT_TRUE(prefs.setValue("big", fits, kDomain).ok());
    EXPECT_EQ(FilePreferences().copyValue("big", kDomain), fits);
}

TEST_F(FilePreferencesTest, ThePreferencesDirectoryIsPrivateWhateverTheUmask) {
    const mode_t oldMask = ::umask(0);
    FilePreferences prefs;
    auto set = prefs.setValue("k", Value(1), kDomain);
    ::umask(oldMask);
    ASSERT_TRUE(set.ok()) << set.error().description();
    EXPECT_EQ(fs::status(preferencesDirectory()).permissions(), fs::perms::owner_all);

    // One that others could write is put right by the next write.
    fs::permissions(preferencesDirectory(), fs::perms::all);
    ASSERT_TRUE(prefs.setValue("k", Value(2), kDomain).ok());
    EXPECT_EQ(fs::status(preferencesDirectory()).permissions(), fs::perms::owner_all);
}

TEST_F(FilePreferencesTest, AStoreReadByOtherUsersHasItsModesWhateverTheUmask) {
    const fs::path dir = Roots::root() / "shared" / "Preferences";
    const mode_t oldMask = ::umask(0);
    FilePreferences prefs(dir, {.directory = 0755, .file = 0644});
    auto set = prefs.setValue("k", Value(1), kDomain);
    ::umask(oldMask);
    ASSERT_TRUE(set.ok()) << set.error().description();
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(prefs.pathForDomain(kDomain).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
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
