#include "daemon/delivery/incoming_message.h"

#include <utility>

#include "daemon/delivery/stored_message_columns.h"

namespace svx {

using namespace stored_message_columns;

SVXDIncomingMessage::SVXDIncomingMessage(std::optional<Dict> message, std::optional<std::string> fromID,
                                         std::optional<std::string> topic, std::optional<std::string> guid,
                                         bool isLocal) {
    setMessage(std::move(message));
    setFromID(std::move(fromID));
    setTopic(std::move(topic));
    setGuid(std::move(guid));
    setIsLocal(isLocal);
}

std::shared_ptr<SVXDIncomingMessage> SVXDIncomingMessage::messageWithColumnValues(const Dict& columns) {
    return std::make_shared<SVXDIncomingMessage>(readEncodedDictionary(columns, "message_data"),
                                                 readText(columns, "from_id"), readText(columns, "topic"),
                                                 readText(columns, "guid"), readFlag(columns, "is_local"));
}

SVXDIncomingMessage::Dict SVXDIncomingMessage::columnValues() const {
    std::lock_guard lock(m_lock);
    return Dict{
        {"guid", textValue(m_guid)},        {"topic", textValue(m_topic)},
        {"from_id", textValue(m_fromID)},   {"message_data", encodedDictionaryValue(m_message)},
        {"is_local", flagValue(m_isLocal)},
    };
}

std::optional<SVXDIncomingMessage::Dict> SVXDIncomingMessage::message() const {
    std::lock_guard lock(m_lock);
    return m_message;
}
void SVXDIncomingMessage::setMessage(std::optional<Dict> message) {
    std::lock_guard lock(m_lock);
    m_message = std::move(message);
}
std::optional<std::string> SVXDIncomingMessage::fromID() const {
    std::lock_guard lock(m_lock);
    return m_fromID;
}
void SVXDIncomingMessage::setFromID(std::optional<std::string> fromID) {
    std::lock_guard lock(m_lock);
    m_fromID = std::move(fromID);
}
std::optional<std::string> SVXDIncomingMessage::topic() const {
    std::lock_guard lock(m_lock);
    return m_topic;
}
void SVXDIncomingMessage::setTopic(std::optional<std::string> topic) {
    std::lock_guard lock(m_lock);
    m_topic = std::move(topic);
}
std::optional<std::string> SVXDIncomingMessage::guid() const {
    std::lock_guard lock(m_lock);
    return m_guid;
}
void SVXDIncomingMessage::setGuid(std::optional<std::string> guid) {
    std::lock_guard lock(m_lock);
    m_guid = std::move(guid);
}
bool SVXDIncomingMessage::isLocal() const {
    std::lock_guard lock(m_lock);
    return m_isLocal;
}
void SVXDIncomingMessage::setIsLocal(bool isLocal) {
    std::lock_guard lock(m_lock);
    m_isLocal = isLocal;
}

}  // namespace svx
