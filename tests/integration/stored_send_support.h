// What the process tests of sends share: the send a client makes on the first registered account,
// the device install that keeps class C messages, and the stored rows as another tool reads them.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/roots.h"
#include "platform/value.h"
#include "python_tool.h"

namespace svx::testing {

// A default-priority send from `login` on "ACCOUNT-1" to one peer, under the identifier.
inline platform::Value::Dict sendParameters(const std::string& identifier, const std::string& login) {
    using platform::Value;
    return {{"accountUUID", Value("ACCOUNT-1")},
            {"fromID", Value("mailto:" + login)},
            {"destinations", Value(Value::Array{Value("mailto:peer@example.com")})},
            {"priority", Value(200)},
            {"identifier", Value(identifier)},
            {"message", Value(Value::Dict{{"body", Value("hello")}})}};
}

// A device that hands messages over: it keeps class C messages. False when python3 fails.
inline bool writeHandOverInstall(const std::filesystem::path& root) {
    const std::string install =
        "python3 -c 'import os, plistlib, sys; os.makedirs(sys.argv[1], exist_ok=True); "
        "plistlib.dump({\"SupportsWendry\": True}, open(sys.argv[1] + \"/install.plist\", \"wb\"))' '" +
        (root / "etc/sorvex").string() + "'";
    return std::system(install.c_str()) == 0;
}

// What a script of testdata prints for the root and the arguments, as a number; -1 for none.
inline int runTestDataScript(const std::string& script, const std::vector<std::string>& arguments) {
    std::string command =
        "python3 " + std::string(TESTDATA_DIR) + "/" + script + " '" + platform::Roots::root().string() + "'";
    for (const auto& argument : arguments)
        command += " '" + argument + "'";
    const std::string out = run(command);
    return out.empty() ? -1 : std::atoi(out.c_str());
}

// The rows of the message stores' files holding the GUID (as guid or identifier).
inline int storedOutgoingRows(const std::string& guid) {
    return runTestDataScript("count_stored_outgoing.py", {guid});
}

}  // namespace svx::testing
