#include "platform/remote_credential.h"

#include <utility>

#include "platform/log.h"
#include "platform/queue.h"

namespace svx::platform {

namespace {

constexpr const char* kLogCategory = "RemoteCredential";

// No credentials agent runs beside the daemon on Linux: nothing reaches a paired device.
class AbsentRemoteCredential final : public RemoteCredential {
  public:
    void fetchRemoteAccountsOfServiceTypes(const std::vector<std::string>& pushTopics,
                                           RemoteAccountsCompletion) override {
        SVX_LOG_DEFAULT(kLogCategory, "No credentials agent, not fetching remote accounts for %zu topics",
                        pushTopics.size());
    }
    void sendAccountSyncMessage(const Value::Dict&, const std::string& messageID,
                                SendCompletion completion) override {
        SVX_LOG_DEFAULT(kLogCategory, "No credentials agent, not sending account sync message %@", messageID);
        if (completion)
            Queue::main().async(
                [completion = std::move(completion), messageID] { completion(false, messageID); });
    }
    // Nobody to ask: the request fails, so its caller still gets its one answer.
    void requestIDStatusForURIs(const std::vector<std::string>& uris, const std::string& service, bool, bool,
                                IDStatusCompletion completion) override {
        SVX_LOG_DEFAULT(kLogCategory, "No credentials agent, not asking for the status of %zu URIs on %@",
                        uris.size(), service);
        if (completion)
            Queue::main().async([completion = std::move(completion), service] {
                completion({}, std::string(), service, false,
                           Error(kRemoteCredentialErrorDomain, kRemoteCredentialErrorNoAgent));
            });
    }
    void sendSVXLocalDeviceInfoRequest(LocalDeviceInfoCompletion completion) override {
        SVX_LOG_DEFAULT(kLogCategory,
                        "No credentials agent, not asking the paired device for its device info");
        if (completion)
            Queue::main().async([completion = std::move(completion)] {
                completion(Error(kRemoteCredentialErrorDomain, kRemoteCredentialErrorNoAgent));
            });
    }
};

std::function<std::shared_ptr<RemoteCredential>()>& factory() {
    static std::function<std::shared_ptr<RemoteCredential>()> installed;
    return installed;
}

}  // namespace

std::shared_ptr<RemoteCredential> RemoteCredential::create() {
    if (const auto& make = factory())
        return make();
    return std::make_shared<AbsentRemoteCredential>();
}

void RemoteCredential::setFactory(std::function<std::shared_ptr<RemoteCredential>()> make) {
    factory() = std::move(make);
}

}  // namespace svx::platform
