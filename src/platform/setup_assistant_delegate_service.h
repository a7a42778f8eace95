// What the setup assistant asks of a delegate service: its part of the cloud sign-in's request
// parameters and, with the servers' response, to finish its set-up.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::platform {

class XqaSetupAssistantDelegateService {
  public:
    using CompletionHandler = std::function<void(bool success, const std::optional<Error>& error)>;

    virtual ~XqaSetupAssistantDelegateService() = default;
    // The name of the service's entry in the response.
    virtual std::string delegateServiceIdentifier() = 0;
    virtual Value::Dict accountSetupRequestParameters() = 0;
    // `handler` runs at most once, on the main queue.
    virtual void completeSetupWithResponseParameters(const Value::Dict& parameters,
                                                     CompletionHandler handler) = 0;
    // The set-up failed elsewhere.
    virtual void setupOperationFailed() = 0;
};

}  // namespace svx::platform
