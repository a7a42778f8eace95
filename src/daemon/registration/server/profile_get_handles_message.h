// The account's handles (and which one is the device's own) from the identity server, for the
// user named by the account directory's client identifier. A time-out is tried twice more.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/value.h"
#include "platform/vro_svx_message.h"

namespace svx {

class SVXProfileGetHandlesMessage : public platform::VroSVXMessage {
  public:
    SVXProfileGetHandlesMessage();

    std::shared_ptr<platform::SVXBaseMessage> copy() const override;
    // Always an empty map: the headers say who asks.
    std::optional<platform::Value::Dict> messageBody() const override;
    std::optional<platform::Value::Dict> additionalMessageHeaders() const override;
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::string description() const override;

    std::optional<platform::Value::Array> responseHandles() const { return m_responseHandles.get(); }
    // The reply's "self-handle".
    std::optional<platform::Value::Dict> selfHandle() const { return m_selfHandle.get(); }

  private:
    platform::Property<std::optional<platform::Value::Array>> m_responseHandles;
    platform::Property<std::optional<platform::Value::Dict>> m_selfHandle;
};

}  // namespace svx
