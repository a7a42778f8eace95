// A fresh, private root for one test: lets test cases run in parallel and leave nothing behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/roots.h"

namespace svx::platform {

// Creates a unique directory under $TMPDIR (or /tmp) and points Roots::root() at it and
// Roots::runtimeDir() at <it>/run, both in-process and in the environment (so that a child process
// started by the test finds the same root). The destructor restores what was there before and
// removes the directory with everything in it. Create it before the test starts other threads:
// the environment is not safe to change while other threads read it.
class ScopedTestRoot {
  public:
    ScopedTestRoot();
    ~ScopedTestRoot();
    ScopedTestRoot(const ScopedTestRoot&) = delete;
    ScopedTestRoot& operator=(const ScopedTestRoot&) = delete;

    // The root (canonical, so that it compares equal to resolved paths below it).
    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
    Roots::Override m_previous;
    std::optional<std::string> m_previousRootEnv;
    std::optional<std::string> m_previousRuntimeEnv;
};

}  // namespace svx::platform
