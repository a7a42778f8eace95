/*
 * Checks reading, validating and writing of container metadata on real files under a temporary
 * root. Most tests start from one good record, change a single thing, write it to disk and read it
 * back through readAndValidateMetadataAtUrl, so that a result can be put down to that change.
 * Failures are judged by error domain, code and log line, successes by the returned record. The
 * last test exchanges files with Python's plistlib, so that reader and writer are not checked
 * against each other alone.
 */
#include "containers/metadata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "containers/core/errors.h"
#include "containers/core/property_lists.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/scoped_test_root.h"

namespace svx::containers {
namespace {

namespace fs = std::filesystem;
using platform::UUID;
using platform::Value;

const char* kUUIDText = "6A0D3F4E-2B1C-4D5E-8F90-A1B2C3D4E5F6";

// The members are public because the case table's functions reach them through a KqmMetadataTest
// reference, which protected access would not allow from a derived test. `root` comes before
// `container`, whose path is built from it.
class KqmMetadataTest : public ::testing::Test {
  public:
    platform::ScopedTestRoot root;
    // <base>/Data/Application/<UUID>
    fs::path container = root.path() / "base/Data/Application" / kUUIDText;
    void SetUp() override { fs::create_directories(container); }

    // A record that passes each check for user 501: class 2 belongs in Data/Application, where
    // `container` lies. It has no info, which is allowed.
    Value::Dict good() const {
        return Value::Dict{{kKqmMetadataIdentifierKey, Value("com.example.app")},
                           {kKqmMetadataUUIDKey, Value(kUUIDText)},
                           {kKqmMetadataContentClassKey, Value(2)},
                           {kKqmMetadataPersonaKey, Value(501)}};
    }
    // Encodes the dictionary directly instead of going through KqmMetadata, so that records the
    // class could not produce also reach the disk.
    void writeDict(const Value::Dict& dict) {
        auto bytes = platform::plist::encodeBinary(Value(dict)).value();
        writeBytes(std::string(bytes.begin(), bytes.end()));
    }
    // Removes the old entry first: opening a stream on a symbolic link would write to the link's
    // target instead of replacing the link.
    void writeBytes(const std::string& bytes) {
        fs::remove(KqmMetadata::metadataFileURL(container));
        std::ofstream(KqmMetadata::metadataFileURL(container), std::ios::binary) << bytes;
    }
};

TEST_F(KqmMetadataTest, AFileThatFailsValidationGivesItsCodeAndLogLine) {
    struct Case {
        const char* name;
        std::function<void(KqmMetadataTest&)> prepare;
        std::uint32_t userId;
        std::int64_t code;
        const char* logged;
    };
    // Returns a step that writes the good record with one key replaced. Key and value are captured
    // by copy, as the step runs later, from the table.
    auto with = [](const char* key, Value value) {
        return [key, value](KqmMetadataTest& t) {
            auto dict = t.good();
            dict[key] = value;
            t.writeDict(dict);
        };
    };
    auto without = [](const char* key) {
        return [key](KqmMetadataTest& t) {
            auto dict = t.good();
            dict.erase(key);
            t.writeDict(dict);
        };
    };
    // Code 12 means that no dictionary could be read, 29 that one was read but its content
    // refused. As each 29 case spoils one key, the log text tells which check caught it. "user
    // 2^32+501" and "class 2^32+1" would pass if the numbers were cut to 32 bits.
    const Case cases[] = {
        {"missing", [](KqmMetadataTest& t) { fs::remove(KqmMetadata::metadataFileURL(t.container)); }, 501,
         12, "Failed to read metadata at URL"},
        {"a link to a good file",
         [](KqmMetadataTest& t) {
             // The link's target is a complete, valid record, so the link itself is the only
             // reason left for the read to fail.
             t.writeDict(t.good());
             fs::rename(KqmMetadata::metadataFileURL(t.container), t.root.path() / "elsewhere");
             fs::create_symlink(t.root.path() / "elsewhere", KqmMetadata::metadataFileURL(t.container));
         },
         501, 12, "Failed to read metadata at URL"},
        {"a directory",
         [](KqmMetadataTest& t) { fs::create_directory(KqmMetadata::metadataFileURL(t.container)); }, 501, 12,
         "Failed to read metadata at URL"},
        {"2 MiB", [](KqmMetadataTest& t) { t.writeBytes(std::string(2 << 20, ' ')); }, 501, 12,
         "Failed to read metadata at URL"},
        {"not a property list", [](KqmMetadataTest& t) { t.writeBytes("garbage"); }, 501, 12,
         "Failed to read metadata at URL"},
        {"identifier a number", with(kKqmMetadataIdentifierKey, Value(5)), 501, 29,
         "Invalid metadata Identifier: 5"},
        {"no identifier", without(kKqmMetadataIdentifierKey), 501, 29, "Invalid metadata Identifier"},
        {"UUID data", with(kKqmMetadataUUIDKey, Value(Value::Data{1})), 501, 29,
         "Invalid metadata UUID String"},
        {"UUID not one", with(kKqmMetadataUUIDKey, Value("not-a-uuid")), 501, 29,
         "Invalid metadata UUID: not-a-uuid"},
        {"class a string", with(kKqmMetadataContentClassKey, Value("2")), 501, 29,
         "Invalid metadata Class: 2"},
        {"class 0", with(kKqmMetadataContentClassKey, Value(0)), 501, 29,
         "Invalid metadata Content Class: 0"},
        {"class 14", with(kKqmMetadataContentClassKey, Value(14)), 501, 29,
         "Invalid metadata Content Class: 14"},
        {"class 2^32+1", with(kKqmMetadataContentClassKey, Value(4294967297ull)), 501, 29,
         "Invalid metadata Content Class: 4294967297"},
        {"class negative", with(kKqmMetadataContentClassKey, Value(-2)), 501, 29,
         "Invalid metadata Content Class"},
        {"another user", with(kKqmMetadataPersonaKey, Value(501)), 33, 29,
         "Incorrect UserId: 501, expecting: 33 for com.example.app"},
        {"user 2^32+501", with(kKqmMetadataPersonaKey, Value(4294967797ull)), 501, 29, "Incorrect UserId"},
        {"info an array", with(kKqmMetadataInfoKey, Value(Value::Array{})), 501, 29, "Invalid metadata Info"},
        {"class 1 in a data directory", with(kKqmMetadataContentClassKey, Value(1)), 501, 29,
         "Invalid metadata-URLs should match"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (fs::is_symlink(container)) {
            fs::remove(container);
            fs::rename(root.path() / "real", container);
        }
        // The case before may have left a file, a link or a directory under this name. remove_all
        // copes with each of them and with nothing there, and removes a link without its target.
        fs::remove_all(KqmMetadata::metadataFileURL(container));
        c.prepare(*this);
        // Starts after the file is prepared, so the log line must come from the read below.
        platform::CapturedLog log;
        auto read = KqmMetadata::readAndValidateMetadataAtUrl(container, c.userId, true);
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error().domain(), KqmErrorDomain);
        EXPECT_EQ(read.error().code(), c.code);
        EXPECT_TRUE(log.contains(c.logged)) << read.error().description();
    }
}

TEST_F(KqmMetadataTest, TheClassPathCheckIsOnlyMadeWhenAskedFor) {
    auto dict = good();
    // Class 1 is valid in itself but does not belong in Data/Application, so the path check alone
    // separates the two reads.
    dict[kKqmMetadataContentClassKey] = Value(1);
    writeDict(dict);
    EXPECT_FALSE(KqmMetadata::readAndValidateMetadataAtUrl(container, 501, true).ok());
    EXPECT_TRUE(KqmMetadata::readAndValidateMetadataAtUrl(container, 501, false).ok());
}

TEST_F(KqmMetadataTest, AFileWithoutAUserIsReadForTheUserAskedForAndALowerCaseUUIDIsTheSame) {
    auto dict = good();
    // With no user in the file there is nothing to compare 777 with, and the record takes the
    // caller's number.
    dict.erase(kKqmMetadataPersonaKey);
    std::string lower = kUUIDText;
    for (char& ch : lower) {
        // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
        // first.
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    }
    dict[kKqmMetadataUUIDKey] = Value(lower);
    writeDict(dict);
    auto read = KqmMetadata::readAndValidateMetadataAtUrl(container, 777, true);
    ASSERT_TRUE(read.ok()) << read.error().description();
    EXPECT_EQ((*read)->uid(), 777u);
    EXPECT_EQ((*read)->uuid().string(), kUUIDText);
    EXPECT_EQ((*read)->url(), container);
    EXPECT_FALSE((*read)->info());
}

TEST_F(KqmMetadataTest, WrittenFilesHoldTheCanonicalFormAndInfoOnlyWhenThereIsSome) {
    KqmMetadata record(501, *UUID::parse(kUUIDText), 2, "com.example.app", std::nullopt, container);
    ASSERT_TRUE(record.writeMetadataToDisk().ok());
    auto file = Kqm_dictionaryWithContentsOfURL(KqmMetadata::metadataFileURL(container)).value();
    EXPECT_FALSE(file.count(kKqmMetadataInfoKey));
    // Compares the whole dictionary, so an extra key, such as a stored flag, would fail as surely
    // as a wrong value.
    EXPECT_EQ(Value(file), Value(good()));
    struct stat st {};
    ASSERT_EQ(::stat(KqmMetadata::metadataFileURL(container).c_str(), &st), 0);
    // The mask drops the file type but keeps the set-ID and sticky bits, so one of those being set
    // would fail too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The shell's status is 0 only if python3 starts and the import works; a missing interpreter gives
// a nonzero status as well.
bool havePlistlib() {
    return std::system("python3 -c 'import plistlib' >/dev/null 2>&1") == 0;
}

TEST_F(KqmMetadataTest, AnotherProgramsPropertyListWriterAndReaderAgreeWithOurs) {
    if (!havePlistlib()) {
        GTEST_SKIP() << "no python3 with plistlib";
    }
    const fs::path file = KqmMetadata::metadataFileURL(container);
    // Ours, read there.
    KqmMetadata record(501, *UUID::parse(kUUIDText), 2, "com.example.app",
                       Value::Dict{{KqmDataClassProtectionKey, Value(3)}}, container);
    ASSERT_TRUE(record.writeMetadataToDisk().ok());
    // The script compares the whole dictionary; a failed assert makes Python exit with a nonzero
    // status and print what it found. The path goes to the shell in single quotes, so it must not
    // contain one itself.
    const std::string check =
        "python3 -c 'import plistlib, sys; d = plistlib.load(open(sys.argv[1], \"rb\")); "
        "assert d == {\"KqmMetadataIdentifier\": \"com.example.app\", \"KqmMetadataUUID\": \"" +
        std::string(kUUIDText) +
        "\", \"KqmMetadataContentClass\": 2, \"KqmMetadataPersona\": 501, "
        "\"KqmMetadataInfo\": {\"com.orvale.Plenthor.ContentProtectionClass\": 3}}, d' '" +
        file.string() + "'";
    EXPECT_EQ(std::system(check.c_str()), 0);
    // Theirs, in both forms, read here.
    for (const char* format : {"FMT_XML", "FMT_BINARY"}) {
        SCOPED_TRACE(format);
        // The identifier and info differ from those written above, so a read that still saw our
        // own file would fail. Mode "wb" empties the file, so the binary round leaves nothing of
        // the XML one.
        const std::string write =
            std::string("python3 -c 'import plistlib, sys; plistlib.dump({") +
            "\"KqmMetadataIdentifier\": \"com.example.other\", \"KqmMetadataUUID\": \"" + kUUIDText +
            "\", \"KqmMetadataContentClass\": 2, \"KqmMetadataPersona\": 501, "
            "\"KqmMetadataInfo\": {\"CrashCounter\": 4}}, open(sys.argv[1], \"wb\"), fmt=plistlib." +
            format + ")' '" + file.string() + "'";
        ASSERT_EQ(std::system(write.c_str()), 0);
        auto read = KqmMetadata::readAndValidateMetadataAtUrl(container, 501, true);
        ASSERT_TRUE(read.ok()) << read.error().description();
        EXPECT_EQ((*read)->identifier(), "com.example.other");
        EXPECT_EQ((*read)->containerClass(), 2u);
        ASSERT_TRUE((*read)->info());
        EXPECT_EQ(Value(*(*read)->info()), Value(Value::Dict{{KqmInfoKeyCrashCounter, Value(4)}}));
    }
}

}  // namespace
}  // namespace svx::containers
