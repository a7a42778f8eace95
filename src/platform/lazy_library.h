// A shared library the process loads when it first calls it instead of by the dynamic loader at
// every start, from a fixed absolute path (never through a search path the environment could
// steer), its functions resolved by name. The library is kept for the life of the process, as a
// linked one would be.
//
// The libraries loaded this way keep their own API in the program: a module of the platform layer
// defines each function the program calls, under the library's own name, passing the call on to
// the loaded library (SVX_PASS_ON_TO_LIBRARY). When the library cannot be loaded (logged once),
// each of those functions gives the failure its module chose and does nothing else.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>

namespace svx::platform {

class LazyLibrary {
  public:
    // `names`: the functions resolved when it loads, all of which must be there.
    LazyLibrary(const char* path, std::span<const char* const> names, const char* logCategory)
        : m_path(path), m_names(names), m_logCategory(logCategory) {}
    // The library itself stays loaded.
    ~LazyLibrary() { delete[] m_functions; }
    LazyLibrary(const LazyLibrary&) = delete;
    LazyLibrary& operator=(const LazyLibrary&) = delete;

    // Loads the library now, when it is not yet; false when it cannot be. Any thread may call.
    bool load();
    // The function `names[index]`; null when the library cannot be loaded. Loads it first.
    void* function(std::size_t index) { return load() ? m_functions[index] : nullptr; }

  private:
    const char* m_path;
    std::span<const char* const> m_names;
    const char* m_logCategory;
    std::once_flag m_once;
    bool m_loaded = false;
    void** m_functions = nullptr;
};

}  // namespace svx::platform

// The body of a definition of `name` passing its call on to `library` (a LazyLibrary&) where it is
// entry `index`, or giving `failure` when the library is not there.
#define SVX_PASS_ON_TO_LIBRARY(library, index, name, failure, ...)                        \
    const auto function = reinterpret_cast<decltype(&::name)>((library).function(index)); \
    if (function == nullptr)                                                              \
        return failure;                                                                   \
    return function(__VA_ARGS__)

// In an unnamed namespace of a module: `library()`, the LazyLibrary at `path` of the functions
// `LIST(X)` names (X(function) for each), and the index k_<function> of each.
#define SVX_LAZY_LIBRARY(LIST, path, logCategory)                                                           \
    enum LazyLibraryFunction { LIST(SVX_LAZY_LIBRARY_INDEX) };                                              \
    constexpr const char* kLazyLibraryNames[] = {LIST(SVX_LAZY_LIBRARY_NAME)};                              \
    ::svx::platform::LazyLibrary& library() {                                                               \
        static auto* const loaded = new ::svx::platform::LazyLibrary(path, kLazyLibraryNames, logCategory); \
        return *loaded;                                                                                     \
    }
#define SVX_LAZY_LIBRARY_INDEX(name) k_##name,
#define SVX_LAZY_LIBRARY_NAME(name) #name,
