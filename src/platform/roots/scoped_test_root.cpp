#include "platform/scoped_test_root.h"

#include "platform/file_util.h"

#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace svx::platform {

namespace {

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

void restoreEnvironment(const char* name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name, value->c_str(), 1);
    } else {
        ::unsetenv(name);
    }
}

}  // namespace

ScopedTestRoot::ScopedTestRoot() {
    std::string base = "/tmp";
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
        base = tmp;
    }
    std::string pattern = base + "/svx-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        // Without a private root a test would write into a shared one; stop here instead.
        std::fprintf(stderr, "ScopedTestRoot: cannot create %s: %s\n", pattern.c_str(), std::strerror(errno));
        std::abort();
    }
    std::error_code ec;
    m_path = std::filesystem::canonical(pattern, ec);
    if (ec) {
        m_path = pattern;
    }
    std::filesystem::path runtime = m_path / "run";
    (void)files::makeDirectory(runtime, Roots::kSharedDirectoryMode, Roots::kSharedDirectoryMode);

    m_previous = Roots::exchangeOverrideForTesting({m_path, runtime});
    m_previousRootEnv = environmentValue("SORVEX_ROOT");
    m_previousRuntimeEnv = environmentValue("SORVEX_RUNTIME_DIR");
    ::setenv("SORVEX_ROOT", m_path.c_str(), 1);
    ::setenv("SORVEX_RUNTIME_DIR", runtime.c_str(), 1);
}

ScopedTestRoot::~ScopedTestRoot() {
    restoreEnvironment("SORVEX_ROOT", m_previousRootEnv);
    restoreEnvironment("SORVEX_RUNTIME_DIR", m_previousRuntimeEnv);
    Roots::exchangeOverrideForTesting(std::move(m_previous));
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

}  // namespace svx::platform
