// libcurl, loaded when the first transfer needs it instead of by the dynamic loader at every start:
// its dependency tree (TLS, Kerberos, LDAP, SSH, ...) is most of what a process start spends before
// main(), and the daemon answers its first client long before it makes any HTTP request.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/url_request.h"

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
    decltype(&::curl_easy_pause) easyPause = nullptr;
    decltype(&::curl_multi_init) multiInit = nullptr;
    decltype(&::curl_multi_add_handle) multiAddHandle = nullptr;
    decltype(&::curl_multi_remove_handle) multiRemoveHandle = nullptr;
    decltype(&::curl_multi_perform) multiPerform = nullptr;
    decltype(&::curl_multi_poll) multiPoll = nullptr;
    decltype(&::curl_multi_wakeup) multiWakeup = nullptr;
    decltype(&::curl_multi_info_read) multiInfoRead = nullptr;
    decltype(&::curl_multi_cleanup) multiCleanup = nullptr;

    // The set-up every transfer of ours shares: no signals, http and https only (for redirects
    // too: never a file or any other scheme), TLS verified (peer and host name), and the
    // certificate authorities of `caCertificateFile` (PEM) in place of the system's when given.
    void configureSecureTransfer(CURL* handle, const std::optional<std::string>& caCertificateFile) const;

    // What the redirects of one transfer may do, checked before each request of the chain goes
    // out: once a request of the chain went over https, only https follows (an http hop would
    // carry the headers and body in clear), and a request that still carries its body (not GET
    // or HEAD) stays with the host it was made for. It must outlive the transfer.
    struct RedirectGuard {
        const CurlLibrary* library = nullptr;
        CURL* handle = nullptr;
        std::string host;  // of the first request, in lower case
        bool secureSeen = false;
        std::optional<std::string> refusal;  // why the chain was stopped
    };

    // Why the header fields of `request` cannot be sent (a name that is empty or holds a colon,
    // a blank or a control character; a value with CR, LF or NUL, which would end the field and
    // start another), none when they can.
    static std::optional<std::string> headerFieldsRefusal(const YrxURLRequest& request);

    // A transfer of `request` on that set-up: its address, header fields (and no "Expect"), method
    // and body, its time limit (the request's, at most 600 s; 60 s when it has none) and redirects
    // followed up to `maxRedirects` under `guard`. The header fields must have passed
    // headerFieldsRefusal(). The header list it returns must outlive the transfer (free it with
    // slistFreeAll), and so must the request's body.
    curl_slist* configureRequest(CURL* handle, const YrxURLRequest& request, long maxRedirects,
                                 const std::optional<std::string>& caCertificateFile, RedirectGuard& guard) const;

    // The scheme and the host (in lower case) of a URL, none when it has no host.
    std::optional<std::pair<std::string, std::string>> schemeAndHostOf(const char* url) const;

    // The name of a CURLINFO_HTTP_VERSION ("HTTP/1.1" for one it does not know).
    static const char* httpVersionName(long version);

    // The loading layer's error code (kVroURLError...) for a failed transfer.
    static std::int64_t urlErrorCodeForCurl(CURLcode code);

    // One received header line as a name in lower case and its value without surrounding blanks;
    // false for a line that is no header (the status line, the blank end).
    static bool parseHeaderLine(std::string_view line, std::string& name, std::string& value);

  private:
    CurlLibrary() = default;
    bool load();
};

}  // namespace svx::platform
