// A spam report: the spam message entries exactly as the reporting client gave them, body-signed
// with the sender's identity. Not retried by the delivery on network failures (a report may be
// sent again by the client); a time-out is tried twice more.
//
// The entries come from a client and may carry message content: description() shows only how
// many there are.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/value.h"
#include "platform/vro_svx_message.h"

namespace svx {

class SVXReportSpamMessage : public platform::VroSVXMessage {
  public:
    SVXReportSpamMessage();

    std::shared_ptr<platform::SVXBaseMessage> copy() const override;
    std::vector<std::string> requiredKeys() const override;
    std::optional<platform::Value::Dict> messageBody() const override;
    void handleResponseDictionary(const platform::Value::Dict& response) override;
    std::string description() const override;

    std::optional<platform::Value::Array> spamMessages() const { return m_spamMessages.get(); }
    void setSpamMessages(std::optional<platform::Value::Array> value) {
        m_spamMessages.set(std::move(value));
    }

    std::optional<std::string> responseMessage() const { return m_responseMessage.get(); }
    std::optional<platform::Value::Array> responseSpamMessages() const {
        return m_responseSpamMessages.get();
    }

  private:
    platform::Property<std::optional<platform::Value::Array>> m_spamMessages;
    platform::Property<std::optional<std::string>> m_responseMessage;
    platform::Property<std::optional<platform::Value::Array>> m_responseSpamMessages;
};

}  // namespace svx
