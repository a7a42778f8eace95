// Feeds hostile bytes to the bundle model as a bundle's Info.plist, which whoever made the bundle
// wrote. The first byte picks the bundle's extension; the rest is the file (at most 1 MiB). Opening
// must not crash; a bundle it accepts must have a non-empty identifier without "/", and every
// question the model answers from the file must be answerable; an extension's metadata check too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "installhelper/bundle.h"
#include "installhelper/executable_bundle.h"
#include "installhelper/zandrow_plugin_bundle.h"
#include "platform/extension_points.h"
#include "platform/plist.h"

namespace {

namespace fs = std::filesystem;

void fail(const char* what) {
    std::fprintf(stderr, "bundle_info_plist_fuzz: %s\n", what);
    std::abort();
}

constexpr std::size_t kMaxInput = 1024 * 1024;

void writePlist(const fs::path& file, const svx::platform::Value& value) {
    const auto encoded = svx::platform::plist::encodeXML(value);
    if (!encoded) {
        fail("cannot encode a fixture");
    }
    std::ofstream(file, std::ios::binary) << encoded.value();
}

// The application an extension input belongs to, and the defaults of the watch extension point
// (trusted when the fuzzer runs as root, as the installed entries are root's).
std::shared_ptr<svx::installhelper::PqiBundle> parentApplication() {
    using svx::platform::Value;
    static std::shared_ptr<svx::installhelper::PqiBundle> parent = [] {
        const fs::path app = fs::path(std::getenv("SORVEX_ROOT")) / "var/x/Parent.app";
        fs::create_directories(app);
        writePlist(app / "Info.plist",
                   Value(Value::Dict{{"DwBundleIdentifier", Value("com.example.parent")}}));
        const fs::path points = svx::platform::QlmExtensionPointsDirectory();
        fs::create_directories(points);
        writePlist(
            points / "com.orvale.pindrel.plist",
            Value(Value::Dict{{"QLMService", Value(Value::Dict{{"ServiceType", Value("Application")}})}}));
        svx::platform::Error error;
        return svx::installhelper::PqiBundle::bundleForURL(app, &error);
    }();
    return parent;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const fs::path root =
        fs::temp_directory_path() / ("bundle_info_plist_fuzz." + std::to_string(::getpid()));
    fs::create_directories(root);
    ::setenv("SORVEX_ROOT", root.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace svx::installhelper;
    if (size == 0 || size > kMaxInput) {
        return 0;
    }
    const char* extensions[] = {"app", "appex", "vpnplugin", "framework", "qlm", "bundle", "x", "app"};
    const fs::path bundle =
        fs::path(std::getenv("SORVEX_ROOT")) / "var/x" / (std::string("B.") + extensions[data[0] & 7]);
    fs::remove_all(bundle);
    fs::create_directories(bundle);
    {
        std::ofstream out(bundle / "Info.plist", std::ios::binary);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    svx::platform::Error error;
    auto opened = PqiBundle::bundleForURL<PqiExecutableBundle>(bundle, &error);
    if (!opened) {
        return 0;
    }
    const std::string identifier = opened->identifier();
    if (identifier.empty() || identifier.find('/') != std::string::npos) {
        fail("accepted a bundle without a usable identifier");
    }
    (void)opened->bundleType();
    (void)opened->description();
    (void)opened->minimumOSVersion();
    (void)opened->isCompatibleWithDeviceFamily(4);
    (void)opened->isApplicableToOSVersion("9.3.1", nullptr);
    (void)opened->supportedDevices();
    (void)opened->vpnPluginIdentifiers();
    (void)opened->executableURL();
    (void)opened->useInternalValidation();
    (void)opened->dataContainerContentClass();
    (void)opened->hasOnlyAllowedPindrelAppInfoPlistKeysForPindrelVersion(1 + (data[0] >> 7), nullptr);
    if (bundle.extension() == ".appex") {
        const auto parent = parentApplication();
        if (!parent) {
            fail("no parent application");
        }
        auto extension = PqiZandrowPluginBundle::bundleForURL(bundle, *parent, &error);
        if (!extension) {
            fail("an executable bundle refused as an extension");
        }
        (void)extension->extensionPointIdentifier();
        (void)extension->extensionAttributes();
        if (extension->validateBundleMetadataWithError(&error) &&
            !extension->overlaidInfoPlistWithError(nullptr)) {
            fail("a checked extension without its overlaid Info.plist");
        }
    }
    return 0;
}
