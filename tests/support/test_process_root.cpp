// Linked into every test program: the process keeps its files under a root of its own, made before
// main and removed at exit, so that test cases ctest runs at once, or a run after an earlier one,
// never see one another's state. A root the environment already names is kept as it is.
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

class TestProcessRoot {
  public:
    TestProcessRoot() {
        if (const char* named = std::getenv("SORVEX_ROOT"); named != nullptr && *named != '\0')
            return;
        std::string base = "/tmp";
        if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0')
            base = tmp;
        std::string pattern = base + "/svx-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            // Without a root of its own the process would write into a shared one: stop instead.
            std::fprintf(stderr, "test root: cannot create %s: %s\n", pattern.c_str(), std::strerror(errno));
            std::abort();
        }
        m_path = pattern;
        ::setenv("SORVEX_ROOT", m_path.c_str(), 1);
    }
    ~TestProcessRoot() {
        if (m_path.empty())
            return;
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TestProcessRoot(const TestProcessRoot&) = delete;
    TestProcessRoot& operator=(const TestProcessRoot&) = delete;

  private:
    std::string m_path;
};

const TestProcessRoot processRoot;

}  // namespace
