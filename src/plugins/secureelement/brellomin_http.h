// The secure-element stack's transport to an administration server over HTTP: one object per
// server and secure element, a URL session while connected, and a synchronous request that posts
// a JSON body and answers the parsed JSON reply and a result code.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/http.h"
#include "platform/preferences.h"
#include "plugins/secureelement/brellomin.h"

namespace svx::secureelement {

inline constexpr const char* kNqfPreferencesSuite = "com.orvale.perrabin";
inline constexpr const char* kNqfLogTSMKey = "LogTSM";

// Result codes of connect() and performRequest().
enum NqfResult : int {
    kNqfResultSuccess = 0,
    kNqfResultPreconditionFailed = 3,
    kNqfResultNoTask = 6,
    kNqfResultUnknownObserver = 10,
    kNqfResultDisconnected = 12,
    kNqfResultTransportError = 17,
    kNqfResultUnexpectedReply = 18,
    kNqfResultServiceUnavailable = 19,
    kNqfResultSerializationFailed = 22,
    kNqfResultParseFailed = 23,
    kNqfResultNotConnectedToInternet = 25,
};

// The session's resource time-out: the longest a request waits for its reply.
inline constexpr double kNqfResourceTimeout = 120;
inline constexpr double kNqfRequestTimeout = 30;

class NqfBrellominHTTP final : public NqfBrellomin {
  public:
    static bool isAvailable();
    // Makes `observer` the one that hears of changes, on `callbackQueue` (the default global
    // queue when none). Always 0.
    static int registerForAvailabilityChanges(NqfBrellominAvailabilityObserver* observer,
                                              platform::Queue* callbackQueue);
    // 0, or 10 for an observer that is not the registered one.
    static int unregisterForAvailabilityChanges(NqfBrellominAvailabilityObserver* observer);

    // `preferences`: the store the suite is read from (the process's when none).
    NqfBrellominHTTP(const std::string& url, const std::string& seid,
                     std::shared_ptr<platform::Preferences> preferences = nullptr);
    ~NqfBrellominHTTP() override;
    NqfBrellominHTTP(const NqfBrellominHTTP&) = delete;
    NqfBrellominHTTP& operator=(const NqfBrellominHTTP&) = delete;

    int connect() override;
    int disconnect() override;
    int performRequest(const std::string& path, const std::optional<platform::Value>& info,
                       std::optional<platform::Value>* outResponse) override;

    const std::string& url() const { return m_url; }
    // For tests: the certificate authorities the sessions trust.
    void setCACertificateFileForTesting(std::string file) { m_caCertificateFile = std::move(file); }

    struct Exchange;

  private:
    platform::Preferences& preferences();
    bool logTSM();
    // Sets the exchange's result from what the session reported.
    void complete(Exchange& exchange, const std::optional<platform::YrxHTTPURLResponse>& response,
                  const std::optional<platform::Error>& error);

    const std::string m_url;
    std::shared_ptr<platform::Preferences> m_ud;
    std::optional<std::string> m_caCertificateFile;
    // Serialises requests (held while one waits for its reply).
    std::mutex m_lock;
    // Guards the session, which disconnect() ends while a request waits.
    std::mutex m_sessionMutex;
    std::shared_ptr<platform::YrxURLSession> m_netSession;
    std::shared_ptr<platform::YrxURLSessionDelegate> m_delegate;
};

}  // namespace svx::secureelement
