// Bundles for tests, their Info.plists written by another tool (python3's plistlib) from JSON.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace svx::installhelper::testing {

inline bool hasPython() {
    return std::system("command -v python3 >/dev/null 2>&1") == 0;
}

// Writes `json` (an object) as the bundle's Info.plist, making the bundle directory.
inline bool writeInfoPlist(const std::filesystem::path& bundle, const std::string& json) {
    std::filesystem::create_directories(bundle);
    const std::filesystem::path source = bundle.parent_path() / (bundle.filename().string() + ".json");
    std::ofstream(source) << json;
    const std::string command =
        "python3 -c 'import json,plistlib,sys; plistlib.dump(json.load(open(sys.argv[1])), "
        "open(sys.argv[2], \"wb\"))' '" +
        source.string() + "' '" + (bundle / "Info.plist").string() + "'";
    const bool written = std::system(command.c_str()) == 0;
    std::filesystem::remove(source);
    return written;
}

// A bundle with identifier and executable "exe" (an executable file of its own).
inline bool makeBundle(const std::filesystem::path& bundle, const std::string& identifier,
                       const std::string& extraJson = "") {
    if (!writeInfoPlist(bundle, "{\"DwBundleIdentifier\": \"" + identifier +
                                    "\", \"DwBundleExecutable\": \"exe\"" +
                                    (extraJson.empty() ? "" : ", " + extraJson) + "}")) {
        return false;
    }
    std::ofstream(bundle / "exe") << "#!/bin/sh\n";
    return ::chmod((bundle / "exe").c_str(), 0755) == 0;
}

}  // namespace svx::installhelper::testing
