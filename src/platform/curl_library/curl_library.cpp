#include "platform/curl_library.h"

#include <dlfcn.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <type_traits>

#include "platform/log.h"
#include "platform/message_constants.h"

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
    resolve(easyPause, "curl_easy_pause");
    resolve(multiInit, "curl_multi_init");
    resolve(multiAddHandle, "curl_multi_add_handle");
    resolve(multiRemoveHandle, "curl_multi_remove_handle");
    resolve(multiPerform, "curl_multi_perform");
    resolve(multiPoll, "curl_multi_poll");
    resolve(multiWakeup, "curl_multi_wakeup");
    resolve(multiInfoRead, "curl_multi_info_read");
    resolve(multiCleanup, "curl_multi_cleanup");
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

void CurlLibrary::configureSecureTransfer(CURL* handle,
                                          const std::optional<std::string>& caCertificateFile) const {
    easySetopt(handle, CURLOPT_NOSIGNAL, 1L);
    easySetopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    easySetopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    easySetopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    easySetopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (caCertificateFile)
        easySetopt(handle, CURLOPT_CAINFO, caCertificateFile->c_str());
}

namespace {

// Before each request of a transfer's chain, the first included (libcurl's pre-request hook).
int checkRedirect(void* context, char*, char*, int, int) {
    auto* guard = static_cast<CurlLibrary::RedirectGuard*>(context);
    char* url = nullptr;
    char* method = nullptr;
    guard->library->easyGetinfo(guard->handle, CURLINFO_EFFECTIVE_URL, &url);
    guard->library->easyGetinfo(guard->handle, CURLINFO_EFFECTIVE_METHOD, &method);
    const auto target = url ? guard->library->schemeAndHostOf(url) : std::nullopt;
    if (!target) {
        guard->refusal = "A redirect to an address without a host was refused";
        return CURL_PREREQFUNC_ABORT;
    }
    if (target->first == "https") {
        guard->secureSeen = true;
    } else if (guard->secureSeen) {
        guard->refusal = "A redirect from https to http was refused";
        return CURL_PREREQFUNC_ABORT;
    }
    const std::string_view verb = method ? method : "GET";
    if (verb != "GET" && verb != "HEAD" && target->second != guard->host) {
        guard->refusal = "A redirect that would send the request's body to another host was refused";
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

bool isTokenCharacter(unsigned char c) {
    return c > 0x20 && c < 0x7f && c != ':';
}

}  // namespace

std::optional<std::string> CurlLibrary::headerFieldsRefusal(const YrxURLRequest& request) {
    for (const auto& [name, value] : request.headerFields) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), isTokenCharacter))
            return "A header field's name is empty or holds a colon, a blank or a control character";
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
            return "The value of the header field " + name + " holds a line break or a NUL";
    }
    return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> CurlLibrary::schemeAndHostOf(const char* address) const {
    CURLU* parsed = url();
    if (!parsed)
        return std::nullopt;
    std::optional<std::pair<std::string, std::string>> parts;
    char* scheme = nullptr;
    char* host = nullptr;
    if (urlSet(parsed, CURLUPART_URL, address, 0) == CURLUE_OK &&
        urlGet(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        urlGet(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
        parts.emplace(scheme, host);
        for (std::string* part : {&parts->first, &parts->second})
            std::transform(part->begin(), part->end(), part->begin(),
                           [](unsigned char c) { return std::tolower(c); });
    }
    free(scheme);
    free(host);
    urlCleanup(parsed);
    return parts;
}

curl_slist* CurlLibrary::configureRequest(CURL* handle, const YrxURLRequest& request, long maxRedirects,
                                          const std::optional<std::string>& caCertificateFile,
                                          RedirectGuard& guard) const {
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headerFields)
        headers = slistAppend(headers, (name + ": " + value).c_str());
    headers = slistAppend(headers, "Expect:");
    const double timeout = std::isfinite(request.timeoutInterval) && request.timeoutInterval > 0
                               ? std::min(request.timeoutInterval, 600.0)
                               : 60.0;
    easySetopt(handle, CURLOPT_URL, request.url.c_str());
    configureSecureTransfer(handle, caCertificateFile);
    easySetopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    easySetopt(handle, CURLOPT_MAXREDIRS, maxRedirects);
    // libcurl refuses an http redirect of an https request itself; the guard catches the rest
    // (an http request redirected to https and back, a body taken to another host).
    if (YrxSchemeOfURL(request.url) == "https")
        easySetopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    guard = RedirectGuard{.library = this,
                          .handle = handle,
                          .host = schemeAndHostOf(request.url.c_str())
                                      .value_or(std::pair<std::string, std::string>())
                                      .second};
    easySetopt(handle, CURLOPT_PREREQFUNCTION, checkRedirect);
    easySetopt(handle, CURLOPT_PREREQDATA, &guard);
    easySetopt(handle, CURLOPT_TIMEOUT_MS, std::max(1L, static_cast<long>(std::ceil(timeout * 1000.0))));
    easySetopt(handle, CURLOPT_HTTPHEADER, headers);
    if (request.method == "GET") {
        easySetopt(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        easySetopt(handle, CURLOPT_NOBODY, 1L);
    } else {
        easySetopt(handle, CURLOPT_POSTFIELDS, request.body.data());
        easySetopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        if (request.method != "POST")
            easySetopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    return headers;
}

const char* CurlLibrary::httpVersionName(long version) {
    switch (version) {
        case CURL_HTTP_VERSION_1_0:
            return "HTTP/1.0";
        case CURL_HTTP_VERSION_2_0:
            return "HTTP/2";
        case CURL_HTTP_VERSION_3:
            return "HTTP/3";
        default:
            return kYrxHTTPVersion1_1;
    }
}

std::int64_t CurlLibrary::urlErrorCodeForCurl(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return kVroURLErrorCannotFindHost;
        case CURLE_COULDNT_CONNECT:
            return kVroURLErrorCannotConnectToHost;
        case CURLE_OPERATION_TIMEDOUT:
            return kVroURLErrorTimedOut;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
            return kVroURLErrorNetworkConnectionLost;
        case CURLE_SSL_CONNECT_ERROR:
            return kVroURLErrorSecureConnectionFailed;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return kVroURLErrorServerCertificateUntrusted;
        case CURLE_URL_MALFORMAT:
            return kVroURLErrorBadURL;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return kVroURLErrorUnsupportedURL;
        case CURLE_TOO_MANY_REDIRECTS:
            return kVroURLErrorHTTPTooManyRedirects;
        case CURLE_WRITE_ERROR:
        case CURLE_FILESIZE_EXCEEDED:
            return kVroURLErrorDataLengthExceedsMaximum;
        case CURLE_ABORTED_BY_CALLBACK:
            return kVroURLErrorCancelled;
        default:
            return kVroURLErrorUnknown;
    }
}

bool CurlLibrary::parseHeaderLine(std::string_view line, std::string& name, std::string& value) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    name.assign(line.substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string_view rest = line.substr(colon + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' '))
        rest.remove_suffix(1);
    value.assign(rest);
    return true;
}

}  // namespace svx::platform
