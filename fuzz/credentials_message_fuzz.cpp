// Messages of the credentials agent's twin: the bytes as they arrive from the paired device
// (gzipped or not), decoded and dispatched on a watch-side interface whose service knows the
// sender, with a request of each kind pending. Whatever the bytes, nothing may crash, hang or read
// out of bounds.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agents/credentials/credentials_daemon_svx_interface.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/password_manager.h"
#include "platform/velkor.h"

namespace {

using namespace svx;
using platform::Value;

class QuietService final : public agents::SVXAgentMessagingService {
  public:
    const std::string& serviceName() const override { return m_name; }
    std::vector<agents::SVXAgentDevice> devices() const override {
        return {{.uniqueID = "PHONE",
                 .identifiers = {"device:PHONE"},
                 .isDefaultPairedDevice = true,
                 .isActive = true}};
    }
    std::optional<std::string> sendData(const Value::Data&, const std::vector<std::string>&, std::int64_t,
                                        const Value::Dict&) override {
        return "MSG";
    }
    void setDelegate(std::weak_ptr<agents::SVXAgentMessagingServiceDelegate>) override {}

  private:
    std::string m_name = "com.orvale.private.zelkin.svxcredentials";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static platform::ManualDispatcher* dispatcher = new platform::ManualDispatcher();
    static platform::InMemoryCredentialStore* store = new platform::InMemoryCredentialStore();
    static platform::PasswordManager* passwords = new platform::PasswordManager(store);
    agents::SVXCredentialsServing serving;
    serving.passwordManager = passwords;
    serving.enabledAccountInfos = [](const std::string&, bool) { return std::vector<Value::Dict>{{}}; };
    serving.localDeviceInfo = [](auto completion) { completion(Value::Dict{}); };
    serving.setPairedDeviceInfo = [](const Value::Dict&) {};
    serving.refreshIDStatus = [](const auto&, const auto&, const auto&) { return Value::Dict{}; };
    serving.incomingAccountSyncMessage = [](const Value::Dict&) {};
    auto interface =
        agents::SVXCredentialsDaemonSVXInterface::create(std::make_shared<QuietService>(), serving);
    for (int command = 1; command <= 17; command += 2)
        interface->forwardIPCRequestToSVX({{"command", Value(command)}}, [](auto, const auto&, bool) {});
    interface->incomingData(Value::Data(data, data + size), "device:PHONE", {});
    dispatcher->runUntilIdle();
    return 0;
}
