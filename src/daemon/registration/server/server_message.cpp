#include "daemon/registration/server/server_message.h"

#include "daemon/registration/server/request_class_table.h"
#include "platform/format.h"

namespace svx {

using platform::Value;

SVXServerMessage::SVXServerMessage() : SVXMessage(&SVXRequestClassRow("SVXServerMessage")) {}

SVXServerMessage::SVXServerMessage(Value::Dict payload, std::int64_t command) : SVXServerMessage() {
    m_payload = std::move(payload);
    m_command = command;
}

std::optional<Value::Dict> SVXServerMessage::messageBody() const {
    Value::Dict body = extending(SVXMessage::messageBody());
    if (m_payload)
        for (const auto& [key, value] : *m_payload)
            body[key] = value;
    return body;
}

std::string SVXServerMessage::description() const {
    Value::Array keys;
    if (m_payload)
        for (const auto& entry : *m_payload)
            keys.emplace_back(entry.first);
    return platform::format("%@ payloadKeys: %@>", baseDescription(),
                            m_payload ? Value(keys).description() : std::string("(null)"));
}

}  // namespace svx
