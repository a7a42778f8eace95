// A stored incoming message as an object: a snapshot of one row of the message database's
// `incoming_message` table. Every property is atomic (each access holds the object's own lock).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/value.h"

namespace svx {

class SVXDIncomingMessage {
  public:
    using Dict = platform::Value::Dict;

    // Sets the five properties in this order.
    SVXDIncomingMessage(std::optional<Dict> message, std::optional<std::string> fromID,
                        std::optional<std::string> topic, std::optional<std::string> guid, bool isLocal);
    SVXDIncomingMessage(const SVXDIncomingMessage&) = delete;
    SVXDIncomingMessage& operator=(const SVXDIncomingMessage&) = delete;

    // The object a row's column values describe; a value of the wrong kind, or a message blob
    // that does not decode to a map, is taken as absent. `date` and the row ID are not carried.
    static std::shared_ptr<SVXDIncomingMessage> messageWithColumnValues(const Dict& columns);
    // The columns of the object's properties, encoded as they are stored; absent values are null.
    Dict columnValues() const;

    std::optional<Dict> message() const;
    void setMessage(std::optional<Dict> message);
    std::optional<std::string> fromID() const;
    void setFromID(std::optional<std::string> fromID);
    std::optional<std::string> topic() const;
    void setTopic(std::optional<std::string> topic);
    std::optional<std::string> guid() const;
    void setGuid(std::optional<std::string> guid);
    bool isLocal() const;
    void setIsLocal(bool isLocal);

  private:
    mutable std::mutex m_lock;
    std::optional<Dict> m_message;
    std::optional<std::string> m_fromID;
    std::optional<std::string> m_topic;
    std::optional<std::string> m_guid;
    bool m_isLocal = false;
};

}  // namespace svx
