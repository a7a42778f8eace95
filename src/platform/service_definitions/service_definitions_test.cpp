#include "platform/service_definitions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/plist.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::platform {
namespace {

class ServiceDefinitionsTest : public ::testing::Test {
  protected:
    std::filesystem::path deviceDirectory() { return *Roots::devicePath(kServiceDefinitionsDevicePath); }

    void write(const std::string& name, std::string_view bytes) {
        ASSERT_TRUE(files::writeAtomically(
            deviceDirectory() / name, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
    }
    void writePlist(const std::string& name, const Value& value) {
        auto xml = plist::encodeXML(value);
        ASSERT_TRUE(xml);
        write(name, *xml);
    }
    static Value definition(const char* identifier) {
        return Value(Value::Dict{{"Identifier", identifier}, {"PushTopic", identifier}});
    }

    ScopedTestRoot m_root;
};

TEST_F(ServiceDefinitionsTest, ReadsEveryDefinitionInNameOrderAndSkipsBadFiles) {
    writePlist("b.plist", definition("second"));
    writePlist("a.plist", definition("first"));
    write("c.plist", "this is not a property list");
    writePlist("d.plist", Value(Value::Array{definition("in-an-array")}));
    write("e.plist", std::string(kServiceDefinitionMaxFileSize + 1, ' '));
    auto binary = plist::encodeBinary(definition("binary"));
    ASSERT_TRUE(binary);
    write("f.plist", std::string(binary->begin(), binary->end()));
    writePlist("ignored.txt", definition("not-a-plist-name"));
    std::filesystem::create_directories(deviceDirectory() / "sub.plist");

    CapturedLog log;
    const auto definitions = SVXServiceDictionaries();

    std::vector<std::string> identifiers;
    for (const auto& d : definitions)
        identifiers.push_back(*Value(d)["Identifier"].asString());
    EXPECT_EQ(identifiers, (std::vector<std::string>{"first", "second", "binary"}));
    for (const char* bad : {"c.plist", "d.plist", "e.plist", "sub.plist"}) {
        const std::string path = (deviceDirectory() / bad).string();
        EXPECT_EQ(log.count("Skipping service definition file " + path), 1u) << bad;
    }
    EXPECT_TRUE(log.contains("its top object is not a dictionary"));
}

// A second read of the same files gives the same set; a changed, added or removed file is read again.
TEST_F(ServiceDefinitionsTest, EveryReadSeesTheFilesAsTheyAreNow) {
    const auto identifiers = [] {
        std::vector<std::string> out;
        for (const auto& d : SVXServiceDictionaries())
            out.push_back(*Value(d)["Identifier"].asString());
        return out;
    };
    writePlist("a.plist", definition("first"));
    writePlist("b.plist", definition("second"));
    EXPECT_EQ(identifiers(), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(identifiers(), (std::vector<std::string>{"first", "second"}));
    writePlist("a.plist", definition("rewritten"));
    EXPECT_EQ(identifiers(), (std::vector<std::string>{"rewritten", "second"}));
    writePlist("c.plist", definition("third"));
    std::filesystem::remove(deviceDirectory() / "b.plist");
    EXPECT_EQ(identifiers(), (std::vector<std::string>{"rewritten", "third"}));
    // A bad file is reported at every read.
    write("d.plist", "not a property list");
    CapturedLog log;
    EXPECT_EQ(identifiers(), (std::vector<std::string>{"rewritten", "third"}));
    EXPECT_EQ(identifiers(), (std::vector<std::string>{"rewritten", "third"}));
    EXPECT_EQ(log.count("Skipping service definition file"), 2u);
}

// A read of a whole set keeps its prepared form beside it; a new process takes the set from there
// while every file is as it was, and reads the files again (and prepares them anew) once any is
// changed, added or removed, or when the prepared file is damaged or not of this format.
TEST_F(ServiceDefinitionsTest, ANewReaderTakesThePreparedFormUntilADefinitionChanges) {
    writePlist("a.plist", definition("first"));
    writePlist("b.plist", definition("second"));
    const std::filesystem::path prepared = deviceDirectory() / kPreparedServiceDefinitionsName;
    EXPECT_EQ(preparedServiceDefinitionsPath(deviceDirectory()), prepared);
    const auto identifiers = [] {
        testing::forgetServiceDefinitionsReadInThisProcess();
        std::vector<std::string> out;
        for (const auto& d : SVXServiceDictionaries())
            out.push_back(*Value(d)["Identifier"].asString());
        return out;
    };
    // What the reader left is what a restart finds: one entry a file, in order, with its definition.
    EXPECT_EQ(identifiers(), (std::vector<std::string>{"first", "second"}));
    const auto readPrepared = [&] {
        auto bytes = files::readFile(prepared, kPreparedServiceDefinitionsMaxFileSize);
        EXPECT_TRUE(bytes);
        return bytes ? decodePreparedServiceDefinitions(*bytes) : std::nullopt;
    };
    auto kept = readPrepared();
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->files.size(), 2u);
    EXPECT_EQ(kept->files[1].name, "b.plist");
    EXPECT_EQ(kept->files[1].size,
              static_cast<std::int64_t>(std::filesystem::file_size(deviceDirectory() / "b.plist")));

    // A new reader takes the definitions from the prepared form, not from the files.
    kept->definitions[0] = Value::Dict{{"Identifier", "from-prepared"}};
    auto encoded = encodePreparedServiceDefinitions(*kept);
    ASSERT_TRUE(encoded);
    ASSERT_TRUE(files::writeAtomically(prepared, *encoded));
    EXPECT_EQ(identifiers(), (std::vector<std::string>{"from-prepared", "second"}));

    struct Case {
        const char* what;
        std::function<void()> change;
        std::vector<std::string> expected;
    } const cases[] = {
        {"a definition rewritten",
         [&] { writePlist("a.plist", definition("rewritten")); },
         {"rewritten", "second"}},
        {"a definition added",
         [&] { writePlist("c.plist", definition("third")); },
         {"rewritten", "second", "third"}},
        {"a definition removed",
         [&] { std::filesystem::remove(deviceDirectory() / "b.plist"); },
         {"rewritten", "third"}},
        {"garbage",
         [&] { write(kPreparedServiceDefinitionsName, "bplist00 not really"); },
         {"rewritten", "third"}},
        {"the XML form",
         [&] { write(kPreparedServiceDefinitionsName, *plist::encodeXML(Value(Value::Dict{}))); },
         {"rewritten", "third"}},
        {"another format",
         [&] {
             auto other = plist::encodeBinary(Value(
                 Value::Dict{{"Format", 2}, {"Files", Value::Array{}}, {"Definitions", Value::Array{}}}));
             write(kPreparedServiceDefinitionsName, std::string(other->begin(), other->end()));
         },
         {"rewritten", "third"}},
        {"truncated",
         [&] {
             auto bytes = files::readFile(prepared, kPreparedServiceDefinitionsMaxFileSize);
             write(kPreparedServiceDefinitionsName,
                   std::string(bytes->begin(), bytes->begin() + bytes->size() / 2));
         },
         {"rewritten", "third"}},
    };
    for (const auto& c : cases) {
        c.change();
        EXPECT_EQ(identifiers(), c.expected) << c.what;
        // Prepared anew, for exactly the files there now.
        auto again = readPrepared();
        ASSERT_TRUE(again) << c.what;
        EXPECT_EQ(again->files.size(), c.expected.size()) << c.what;
        EXPECT_EQ(identifiers(), c.expected) << c.what;
    }
}

// The install prepares the set it installs; the sources' set is prepared in the build tree, never
// in the source tree.
TEST_F(ServiceDefinitionsTest, PreparingASetWritesItsPreparedForm) {
    writePlist("a.plist", definition("first"));
    ASSERT_TRUE(prepareServiceDefinitions(deviceDirectory()));
    EXPECT_TRUE(std::filesystem::is_regular_file(deviceDirectory() / kPreparedServiceDefinitionsName));
    write("b.plist", "not a property list");
    EXPECT_FALSE(prepareServiceDefinitions(deviceDirectory()));
    EXPECT_EQ(preparedServiceDefinitionsPath(SVX_SERVICES_SOURCE_DIR),
              std::filesystem::path(SVX_BINARY_DIR) / kPreparedServiceDefinitionsName);
}

TEST_F(ServiceDefinitionsTest, WithoutTheDeviceDirectoryTheInstalledSetIsRead) {
    ASSERT_FALSE(std::filesystem::exists(deviceDirectory()));
    EXPECT_EQ(serviceDefinitionsDirectory(), std::filesystem::path(SVX_SERVICES_SOURCE_DIR));
    const auto definitions = SVXServiceDictionaries();
    EXPECT_FALSE(definitions.empty());

    // An empty device directory wins over the installed set: it is what the device has.
    std::filesystem::create_directories(deviceDirectory());
    EXPECT_EQ(serviceDefinitionsDirectory(), deviceDirectory());
    EXPECT_TRUE(SVXServiceDictionaries().empty());
}

// An installed program reads the set installed beside it, under any prefix; only a program of the
// build tree falls back to the sources.
TEST_F(ServiceDefinitionsTest, AProgramFindsTheSetInstalledBesideIt) {
    const std::filesystem::path prefix = m_root.path() / "staged/usr";
    const std::filesystem::path installed = prefix / "share/sorvex/services";
    std::filesystem::create_directories(installed);
    struct Case {
        std::filesystem::path executable;
        std::optional<std::filesystem::path> expected;
    } const cases[] = {
        {prefix / "sbin/sorvexd", installed},
        {prefix / "bin/another", installed},
        {m_root.path() / "elsewhere/sbin/sorvexd", std::nullopt},
        {std::filesystem::path(SVX_BINARY_DIR) / "src/daemon/sorvexd",
         std::filesystem::path(SVX_SERVICES_SOURCE_DIR)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(installedServiceDefinitionsDirectory(c.executable), c.expected) << c.executable;
}

}  // namespace
}  // namespace svx::platform
