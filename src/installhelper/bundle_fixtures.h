// Bundles for tests, their Info.plists written by another tool (python3's plistlib) from JSON.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/tarv.h"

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

// A bundle with identifier and executable "exe" (an executable file of its own, its bytes naming the
// identifier, so that bundles of different identifiers have different code).
inline bool makeBundle(const std::filesystem::path& bundle, const std::string& identifier,
                       const std::string& extraJson = "") {
    if (!writeInfoPlist(bundle, "{\"DwBundleIdentifier\": \"" + identifier +
                                    "\", \"DwBundleExecutable\": \"exe\"" +
                                    (extraJson.empty() ? "" : ", " + extraJson) + "}")) {
        return false;
    }
    std::ofstream(bundle / "exe") << "#!/bin/sh\n# " << identifier << "\n";
    return ::chmod((bundle / "exe").c_str(), 0755) == 0;
}

// A validator answer bound to the code found at `path` now (what cannot be read is left unbound, so
// the answer vouches for nothing).
inline platform::Value::Dict answerBoundToCode(const std::filesystem::path& path, platform::Value::Dict answer) {
    if (std::optional<platform::Value::Data> digest = platform::TrvCodeDigestForPath(path.native())) {
        answer.insert_or_assign(platform::kTrvAnswerCodeDigestKey, platform::Value(std::move(*digest)));
    }
    return answer;
}

}  // namespace svx::installhelper::testing
