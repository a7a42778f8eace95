// Running the other tool the process tests write and read files with (python3), for the
// integration tests.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace svx::testing {

inline bool hasPython() {
    return std::system("command -v python3 >/dev/null 2>&1") == 0;
}

// What a command printed on its standard output.
inline std::string run(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe)
        return out;
    std::array<char, 4096> buffer{};
    while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe.get()))
        out.append(buffer.data(), n);
    return out;
}

#ifdef TESTDATA_DIR
// Writes account domains under `root` as another tool would (testdata/write_registered_accounts.py):
// one account per "service=login", as set up and registered when `asSetUp`. Whether it succeeded.
inline bool writeAccountsWithPython(const std::filesystem::path& root,
                                    const std::vector<std::string>& accounts, bool asSetUp = false) {
    std::string command = std::string("python3 ") + TESTDATA_DIR + "/write_registered_accounts.py" +
                          (asSetUp ? " --as-set-up" : "") + " '" + root.string() + "'";
    for (const std::string& account : accounts)
        command += " " + account;
    return std::system(command.c_str()) == 0;
}
#endif

}  // namespace svx::testing
