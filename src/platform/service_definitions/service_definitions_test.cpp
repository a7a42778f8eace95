#include "platform/service_definitions.h"

#include <gtest/gtest.h>

#include <filesystem>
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
