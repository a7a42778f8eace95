/*
 * Loads the real C library and a nonexistent path through LazyLibrary, checking results, resolved
 * functions and logged errors. Each case has its own library and log capture, so counts do not
 * mix.
 */
#include "platform/lazy_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/log.h"

namespace svx::platform {
namespace {

// The library the C library's strlen comes from, by its absolute path.
std::string pathOfTheCLibrary() {
    // Asks the dynamic loader which file holds strlen, so no path is fixed here.
    Dl_info info{};
    EXPECT_NE(::dladdr(reinterpret_cast<void*>(&::strlen), &info), 0);
    return info.dli_fname ? info.dli_fname : "";
}

TEST(LazyLibraryTest, LoadsOnceAndResolvesEveryNameOrNone) {
    const std::string libc = pathOfTheCLibrary();
    ASSERT_EQ(libc.front(), '/');
    struct Case {
        const char* what;
        std::string path;
        std::vector<const char*> names;
        bool loads;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"every name there", libc, {"strlen", "getpid"}, true, nullptr},
        {"a name missing", libc, {"strlen", "svx_no_such_function"}, false, "has no svx_no_such_function"},
        {"no such file", "/nonexistent/libsvx-none.so.1", {"strlen"}, false, "Cannot load /nonexistent/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CapturedLog log;
        // Keeps pointers into the case, which outlives it.
        LazyLibrary library(c.path.c_str(), c.names, "Test");
        EXPECT_EQ(library.load(), c.loads);
        // The first outcome stands: call_once does not run its body again, even after a failed
        // load.
        EXPECT_EQ(library.load(), c.loads);
        if (c.loads) {
            using Length = std::size_t (*)(const char*);
            EXPECT_EQ(reinterpret_cast<Length>(library.function(0))("four"), 4u);
        } else {
            // In the missing-name case strlen itself resolved, yet it is not handed out.
            EXPECT_EQ(library.function(0), nullptr);
            // Said once, however often it is asked.
            EXPECT_EQ(log.count(c.logged), 1u);
        }
    }
}

}  // namespace
}  // namespace svx::platform
