// A message to another device, handed to the push service: the encrypted payload with its
// destination (push token, session token, URI), its sender, its message ID and its expiration.
// The delivery controller makes one per destination token.
//
// The body extends the base's in a fixed order, later entries overwriting earlier ones: the
// message ID's UUID bytes ("U"), the caller's additional entries, then the message's own fields,
// the expiration, the encryption type (left out when the payload is not encrypted) and the
// priority (left out at the default, 10).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/svx_message.h"
#include "platform/value.h"

namespace svx {

class SVXPeerMessage : public platform::SVXMessage {
  public:
    SVXPeerMessage() : SVXPeerMessage("SVXPeerMessage") {}
    // A message that is not high priority waits longer for its answer (1200 s).
    explicit SVXPeerMessage(bool highPriority) : SVXPeerMessage("SVXPeerMessage", highPriority) {}

    std::shared_ptr<platform::SVXBaseMessage> copy() const override { return copyAs<SVXPeerMessage>(); }
    std::vector<std::string> requiredKeys() const override;
    std::optional<platform::Value::Dict> messageBody() const override;
    // Tokens and the payload are shown only as present.
    std::string description() const override;

    // The priority the body leaves out, since the receiver assumes it.
    static constexpr std::int64_t kDefaultPriority = 10;
    // The time-out of a message sent without high priority.
    static constexpr double kLowPriorityTimeout = 1200.0;

    bool fireAndForget() const { return m_fireAndForget.get(); }
    void setFireAndForget(bool value) { m_fireAndForget.set(value); }
    std::optional<std::int64_t> priority() const { return m_priority.get(); }
    void setPriority(std::optional<std::int64_t> value) { m_priority.set(value); }
    std::optional<std::string> encryptionType() const { return m_encryptionType.get(); }
    void setEncryptionType(std::optional<std::string> value) { m_encryptionType.set(std::move(value)); }
    std::optional<platform::Value::Data> encryptedData() const { return m_encryptedData.get(); }
    void setEncryptedData(std::optional<platform::Value::Data> value) {
        m_encryptedData.set(std::move(value));
    }
    std::optional<platform::Value::Data> targetToken() const { return m_targetToken.get(); }
    void setTargetToken(std::optional<platform::Value::Data> value) { m_targetToken.set(std::move(value)); }
    std::optional<std::string> targetPeerID() const { return m_targetPeerID.get(); }
    void setTargetPeerID(std::optional<std::string> value) { m_targetPeerID.set(std::move(value)); }
    std::optional<std::string> sourcePeerID() const { return m_sourcePeerID.get(); }
    void setSourcePeerID(std::optional<std::string> value) { m_sourcePeerID.set(std::move(value)); }
    std::optional<platform::Value::Data> targetSessionToken() const { return m_targetSessionToken.get(); }
    void setTargetSessionToken(std::optional<platform::Value::Data> value) {
        m_targetSessionToken.set(std::move(value));
    }
    // The UUID text form; text that is not a UUID puts no "U" in the body.
    std::optional<std::string> messageID() const { return m_messageID.get(); }
    void setMessageID(std::optional<std::string> value) { m_messageID.set(std::move(value)); }
    std::optional<platform::Value::Dict> additionalDictionary() const { return m_additionalDictionary.get(); }
    void setAdditionalDictionary(std::optional<platform::Value::Dict> value) {
        m_additionalDictionary.set(std::move(value));
    }
    std::optional<platform::Date> expirationDate() const { return m_expirationDate.get(); }
    void setExpirationDate(std::optional<platform::Date> value) { m_expirationDate.set(value); }

    // The expiration as the body carries it: whole seconds since 1970 as an unsigned 32-bit
    // number, the fraction dropped and a date outside the range clamped to its ends.
    static std::uint32_t expirationSeconds(const platform::Date& date);

  protected:
    // `className` names the message's row in the class table.
    explicit SVXPeerMessage(const char* className);
    SVXPeerMessage(const char* className, bool highPriority);

    // The base part and the peer fields, then `ownFields` and the closing ">".
    std::string describe(const std::string& ownFields) const;

  private:
    platform::Property<bool> m_fireAndForget{false};
    platform::Property<std::optional<std::int64_t>> m_priority;
    platform::Property<std::optional<std::string>> m_encryptionType;
    platform::Property<std::optional<platform::Value::Data>> m_encryptedData;
    platform::Property<std::optional<platform::Value::Data>> m_targetToken;
    platform::Property<std::optional<std::string>> m_targetPeerID;
    platform::Property<std::optional<std::string>> m_sourcePeerID;
    platform::Property<std::optional<platform::Value::Data>> m_targetSessionToken;
    platform::Property<std::optional<std::string>> m_messageID;
    platform::Property<std::optional<platform::Value::Dict>> m_additionalDictionary;
    platform::Property<std::optional<platform::Date>> m_expirationDate;
};

}  // namespace svx
