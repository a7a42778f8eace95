#include "daemon/registration/server/peer_message.h"

#include <cctype>
#include <cmath>
#include <limits>
#include <string_view>

#include "daemon/registration/server/request_class_table.h"
#include "platform/format.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"
#include "platform/text.h"

namespace svx {

using platform::Value;

namespace {

using platform::equalsIgnoringCase;

std::string text(const std::optional<std::string>& value) {
    return value ? *value : std::string("(null)");
}

}  // namespace

SVXPeerMessage::SVXPeerMessage(const char* className) : SVXMessage(&SVXRequestClassRow(className)) {}

SVXPeerMessage::SVXPeerMessage(const char* className, bool highPriority) : SVXPeerMessage(className) {
    setHighPriority(highPriority);
    if (!highPriority)
        setTimeout(kLowPriorityTimeout);
}

std::vector<std::string> SVXPeerMessage::requiredKeys() const {
    std::vector<std::string> keys = SVXMessage::requiredKeys();
    keys.insert(keys.end(), {"sP", "t", "sT"});
    return keys;
}

std::uint32_t SVXPeerMessage::expirationSeconds(const platform::Date& date) {
    const double seconds = std::floor(date.unixTime());
    // NaN fails both comparisons and counts as before 1970.
    if (!(seconds > 0))
        return 0;
    if (seconds >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(seconds);
}

std::optional<Value::Dict> SVXPeerMessage::messageBody() const {
    Value::Dict body = extending(SVXMessage::messageBody());
    if (const std::optional<std::string> identifier = messageID()) {
        // The body never carries bytes that do not come from the ID.
        if (std::optional<Value::Data> bytes = platform::VroUUIDDataFromString(*identifier))
            body["U"] = Value(std::move(*bytes));
        else
            SVX_LOG_ERROR(logCategory(), "Message ID %@ is not a UUID, sending %@ without it", *identifier,
                          className());
    }
    if (const std::optional<Value::Dict> additional = additionalDictionary())
        for (const auto& [key, value] : *additional)
            body[key] = value;
    putValue(body, "sP", sourcePeerID(), Missing::Warn);
    putValue(body, "tP", targetPeerID(), Missing::Silent);
    putValue(body, "sT", targetSessionToken(), Missing::Silent);
    putValue(body, "t", targetToken(), Missing::Silent);
    putValue(body, "P", encryptedData(), Missing::Silent);
    if (fireAndForget()) {
        body[platform::SVXExpirationDateKey] = Value(0u);
    } else if (const std::optional<platform::Date> expiration = expirationDate()) {
        body[platform::SVXExpirationDateKey] =
            Value(static_cast<unsigned long long>(expirationSeconds(*expiration)));
    }
    // An unencrypted payload needs no name: the receiver takes its absence as "none".
    const std::optional<std::string> encryption = encryptionType();
    if (encryption && !equalsIgnoringCase(*encryption, platform::SVXEncryptionTypeStringFromEncryptionType(
                                                           platform::SVXEncryptionTypeNone)))
        body["E"] = Value(*encryption);
    const std::optional<std::int64_t> messagePriority = priority();
    if (messagePriority && *messagePriority != kDefaultPriority)
        body["pri"] = Value(*messagePriority);
    return body;
}

std::string SVXPeerMessage::describe(const std::string& ownFields) const {
    const std::optional<Value::Data> payload = encryptedData();
    const std::optional<std::int64_t> messagePriority = priority();
    const std::optional<platform::Date> expiration = expirationDate();
    const std::optional<Value::Dict> additional = additionalDictionary();
    const std::string payloadText =
        payload ? platform::format("<%zu bytes>", payload->size()) : std::string("(null)");
    std::string description = platform::format(
        "%@ messageID: %@ sourcePeerID: %@ targetPeerID: %@ targetToken: %s targetSessionToken: %s "
        "encryptedData: %@ encryptionType: %@ priority: %@ fireAndForget: %s expiration: %@ "
        "additionalKeys: %zu",
        baseDescription(), text(messageID()), text(sourcePeerID()), text(targetPeerID()),
        presence(targetToken()), presence(targetSessionToken()), payloadText, text(encryptionType()),
        messagePriority ? std::to_string(*messagePriority) : std::string("(null)"),
        fireAndForget() ? "YES" : "NO",
        expiration ? std::to_string(expirationSeconds(*expiration)) : std::string("(null)"),
        additional ? additional->size() : 0);
    if (!ownFields.empty())
        description += " " + ownFields;
    return description + ">";
}

std::string SVXPeerMessage::description() const {
    return describe("");
}

}  // namespace svx
