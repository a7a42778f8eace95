#include "platform/curl_library.h"

#include <dlfcn.h>

#include <type_traits>

#include "platform/log.h"

namespace svx::platform {

namespace {
constexpr const char* kLogCategory = "HTTP";
// The library's ABI name, the one a program linked against it would have recorded.
constexpr const char* kLibraryName = "libcurl.so.4";
}  // namespace

const CurlLibrary* CurlLibrary::shared() {
    static const CurlLibrary* const library = [] {
        auto* loaded = new CurlLibrary();
        if (!loaded->load()) {
            delete loaded;
            return static_cast<CurlLibrary*>(nullptr);
        }
        return loaded;
    }();
    return library;
}

bool CurlLibrary::load() {
    // Kept for the life of the process, as a linked library would be.
    void* handle = ::dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        SVX_LOG_ERROR(kLogCategory, "Cannot load %s, no HTTP transfers: %s", kLibraryName,
                      why ? why : "unknown error");
        return false;
    }
    bool complete = true;
    const auto resolve = [&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
        if (function == nullptr) {
            SVX_LOG_ERROR(kLogCategory, "%s has no %s, no HTTP transfers", kLibraryName, name);
            complete = false;
        }
    };
    resolve(easyInit, "curl_easy_init");
    resolve(easySetopt, "curl_easy_setopt");
    resolve(easyPerform, "curl_easy_perform");
    resolve(easyGetinfo, "curl_easy_getinfo");
    resolve(easyStrerror, "curl_easy_strerror");
    resolve(easyCleanup, "curl_easy_cleanup");
    resolve(slistAppend, "curl_slist_append");
    resolve(slistFreeAll, "curl_slist_free_all");
    resolve(url, "curl_url");
    resolve(urlSet, "curl_url_set");
    resolve(urlGet, "curl_url_get");
    resolve(urlCleanup, "curl_url_cleanup");
    resolve(free, "curl_free");
    decltype(&::curl_global_init) globalInit = nullptr;
    resolve(globalInit, "curl_global_init");
    if (!complete) {
        return false;
    }
    // Once, before any handle exists: the library's global set-up is not thread-safe.
    if (const CURLcode code = globalInit(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
        SVX_LOG_ERROR(kLogCategory, "Cannot initialise %s, no HTTP transfers: %s", kLibraryName,
                      easyStrerror(code));
        return false;
    }
    return true;
}

}  // namespace svx::platform
