// The daemon family's client-framework link to the paired device's credentials agent: it fetches
// the paired device's accounts, carries account-sync messages to it, asks it for identity
// statuses on behalf of a device that has no identity of its own, and asks it for its device info.
//
// The process's credential asks the credentials agent over its client service (the agent must
// grant the caller kSVXRemoteCredentialsEntitlement). When the agent cannot be reached or does not
// answer, a fetch never completes, a sync message is reported as not sent and a status or
// device-info request fails. Tests install a factory that makes fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::platform {

// Why a request to the paired device failed without an answer from it.
inline constexpr const char* kRemoteCredentialErrorDomain = "SVXRemoteCredentialErrorDomain";
inline constexpr std::int64_t kRemoteCredentialErrorNoAgent = 1;  // no credentials agent to ask

class RemoteCredential {
  public:
    // Push topic -> list of account-info dictionaries of the paired device's accounts of that
    // service. Outside input: a value of any kind may stand under a topic.
    using RemoteAccountsCompletion = std::function<void(const Value::Dict& accountsByTopic)>;
    using SendCompletion = std::function<void(bool success, const std::string& messageID)>;
    // The paired device's answer: URI -> status number (0 unknown, 1 valid, 2 invalid), the
    // from-URI and service it answered for, whether it succeeded, and why not. Outside input.
    using IDStatusCompletion =
        std::function<void(const Value::Dict& statusUpdates, const std::string& fromURI,
                           const std::string& service, bool success, const std::optional<Error>& error)>;
    // Whether the agent took the device-info request: none when it did, else why not. The answer
    // itself comes back later as the daemon's own set-paired-device-info request.
    using LocalDeviceInfoCompletion = std::function<void(const std::optional<Error>& error)>;

    RemoteCredential() = default;
    virtual ~RemoteCredential() = default;
    RemoteCredential(const RemoteCredential&) = delete;
    RemoteCredential& operator=(const RemoteCredential&) = delete;

    // A new credential: the installed factory's, else the platform's.
    static std::shared_ptr<RemoteCredential> create();
    // Replaces the factory (empty: the platform's again). For tests; main queue only.
    static void setFactory(std::function<std::shared_ptr<RemoteCredential>()> factory);

    // Asks the paired device for its accounts of the services with those push topics. The
    // completion runs on the main queue, at most once; it may never run (no answer).
    virtual void fetchRemoteAccountsOfServiceTypes(const std::vector<std::string>& pushTopics,
                                                   RemoteAccountsCompletion completion) = 0;
    // Sends one account-sync message. The completion runs once on the main queue with whether
    // the message went out and the message ID.
    virtual void sendAccountSyncMessage(const Value::Dict& message, const std::string& messageID,
                                        SendCompletion completion) = 0;
    // Asks the paired device for the identity statuses of `uris` on `service`. The completion
    // runs once, on the main queue, never inside the call; the credential answers even when
    // the caller drops it meanwhile.
    virtual void requestIDStatusForURIs(const std::vector<std::string>& uris, const std::string& service,
                                        bool lightQuery, bool allowQuery, IDStatusCompletion completion) = 0;
    // Whether the agent should send a request again when the paired device cannot be reached yet
    // (off by default); read when a request is sent.
    void setWantsRetries(bool wantsRetries) { m_wantsRetries = wantsRetries; }
    bool wantsRetries() const { return m_wantsRetries; }
    // Asks the paired device to send this device its device info. The completion runs once, on
    // the main queue, never inside the call; the credential answers even when the caller drops
    // it meanwhile.
    virtual void sendSVXLocalDeviceInfoRequest(LocalDeviceInfoCompletion completion) = 0;

  private:
    bool m_wantsRetries = false;
};

// Records the requests and lets a test answer them.
class FakeRemoteCredential final : public RemoteCredential {
  public:
    struct Fetch {
        std::vector<std::string> pushTopics;
        RemoteAccountsCompletion completion;
    };
    struct Sent {
        Value::Dict message;
        std::string messageID;
        SendCompletion completion;
    };
    struct IDStatusRequest {
        std::vector<std::string> uris;
        std::string service;
        bool lightQuery = false;
        bool allowQuery = false;
        IDStatusCompletion completion;
    };
    std::vector<Fetch> fetches;
    std::vector<Sent> sent;
    std::vector<IDStatusRequest> idStatusRequests;
    struct LocalDeviceInfoRequest {
        bool wantsRetries = false;  // as set when the request was sent
        LocalDeviceInfoCompletion completion;
    };
    std::vector<LocalDeviceInfoRequest> localDeviceInfoRequests;

    void fetchRemoteAccountsOfServiceTypes(const std::vector<std::string>& pushTopics,
                                           RemoteAccountsCompletion completion) override {
        fetches.push_back({pushTopics, std::move(completion)});
    }
    void sendAccountSyncMessage(const Value::Dict& message, const std::string& messageID,
                                SendCompletion completion) override {
        sent.push_back({message, messageID, std::move(completion)});
    }
    void requestIDStatusForURIs(const std::vector<std::string>& uris, const std::string& service,
                                bool lightQuery, bool allowQuery, IDStatusCompletion completion) override {
        idStatusRequests.push_back({uris, service, lightQuery, allowQuery, std::move(completion)});
    }
    void sendSVXLocalDeviceInfoRequest(LocalDeviceInfoCompletion completion) override {
        localDeviceInfoRequests.push_back({wantsRetries(), std::move(completion)});
    }
};

}  // namespace svx::platform
