// The daemon family's client-framework link to the paired device's credentials agent: it fetches
// the paired device's accounts and carries account-sync messages to it.
//
// Linux has no such agent: the process's credential asks nobody, so a fetch never completes and a
// sync message is reported as not sent. Tests install a factory that makes fakes.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/value.h"

namespace svx::platform {

class RemoteCredential {
  public:
    // Push topic -> list of account-info dictionaries of the paired device's accounts of that
    // service. Outside input: a value of any kind may stand under a topic.
    using RemoteAccountsCompletion = std::function<void(const Value::Dict& accountsByTopic)>;
    using SendCompletion = std::function<void(bool success, const std::string& messageID)>;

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
    std::vector<Fetch> fetches;
    std::vector<Sent> sent;

    void fetchRemoteAccountsOfServiceTypes(const std::vector<std::string>& pushTopics,
                                           RemoteAccountsCompletion completion) override {
        fetches.push_back({pushTopics, std::move(completion)});
    }
    void sendAccountSyncMessage(const Value::Dict& message, const std::string& messageID,
                                SendCompletion completion) override {
        sent.push_back({message, messageID, std::move(completion)});
    }
};

}  // namespace svx::platform
