// libcurl, loaded when the first transfer needs it instead of by the dynamic loader at every start:
// its dependency tree (TLS, Kerberos, LDAP, SSH, ...) is most of what a process start spends before
// main(), and the daemon answers its first client long before it makes any HTTP request.
#pragma once

#include <curl/curl.h>

namespace svx::platform {

class CurlLibrary {
  public:
    // The loaded and initialised library; null when it cannot be loaded (logged once). The first
    // call loads it; any thread may call.
    static const CurlLibrary* shared();

    // The library's functions, named without their "curl_" prefix.
    decltype(&::curl_easy_init) easyInit = nullptr;
    decltype(&::curl_easy_setopt) easySetopt = nullptr;
    decltype(&::curl_easy_perform) easyPerform = nullptr;
    decltype(&::curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&::curl_easy_strerror) easyStrerror = nullptr;
    decltype(&::curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&::curl_slist_append) slistAppend = nullptr;
    decltype(&::curl_slist_free_all) slistFreeAll = nullptr;
    decltype(&::curl_url) url = nullptr;
    decltype(&::curl_url_set) urlSet = nullptr;
    decltype(&::curl_url_get) urlGet = nullptr;
    decltype(&::curl_url_cleanup) urlCleanup = nullptr;
    decltype(&::curl_free) free = nullptr;

  private:
    CurlLibrary() = default;
    bool load();
};

}  // namespace svx::platform
