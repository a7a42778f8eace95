// A command to the server over push with a payload the caller gives: the body is the payload's
// entries, and the push command is the one the message was made with. Made once and not changed
// after sending, so its fields are not guarded against concurrent writes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/svx_message.h"
#include "platform/value.h"

namespace svx {

class SVXServerMessage : public platform::SVXMessage {
  public:
    // A message without a command yet.
    SVXServerMessage();
    SVXServerMessage(platform::Value::Dict payload, std::int64_t command);

    std::shared_ptr<platform::SVXBaseMessage> copy() const override { return copyAs<SVXServerMessage>(); }
    std::optional<std::int64_t> command() const override { return m_command; }
    // The base's body with every payload entry on top.
    std::optional<platform::Value::Dict> messageBody() const override;
    // The payload is shown by its keys only: what it carries is the caller's.
    std::string description() const override;

    const std::optional<platform::Value::Dict>& payload() const { return m_payload; }
    void setPayload(std::optional<platform::Value::Dict> value) { m_payload = std::move(value); }
    void setCommand(std::optional<std::int64_t> value) { m_command = value; }

  private:
    std::optional<platform::Value::Dict> m_payload;
    std::optional<std::int64_t> m_command;
};

}  // namespace svx
