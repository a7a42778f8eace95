// The setup assistant's delegate service of this system: asks for this system's part of the cloud
// sign-in (protocol version 4) and, with the response, signs the daemon's cloud-based accounts
// in. It reports completion one second later, unless the set-up has failed meanwhile.
#pragma once

#include <atomic>
#include <string>

#include "platform/setup_assistant_delegate_service.h"

namespace svx {

class BqzSyncServiceSVXDelegate final : public platform::XqaSetupAssistantDelegateService {
  public:
    static constexpr double kCompletionDelay = 1.0;

    BqzSyncServiceSVXDelegate();

    std::string delegateServiceIdentifier() override;
    platform::Value::Dict accountSetupRequestParameters() override;
    void completeSetupWithResponseParameters(const platform::Value::Dict& parameters,
                                             CompletionHandler handler) override;
    void setupOperationFailed() override;

  private:
    static void signIn(const platform::Value::Dict& parameters);

    // Shared with the deferred completion, which may run after the object is gone.
    std::shared_ptr<std::atomic<bool>> m_setupCancelled = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace svx
