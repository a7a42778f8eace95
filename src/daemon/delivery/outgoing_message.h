// A stored outgoing message as an object: a snapshot of one row of the message database's
// `outgoing_message` table, which the daemon reads to resend what it stored.
//
// Every property is atomic: a getter returns a whole value while setters run on other threads
// (each access holds the object's own recursive lock). Changing an object changes neither its row
// nor other objects read from the same row.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/send_parameters.h"
#include "platform/value.h"

namespace svx {

// The command of the messages that may ride along with another one in a single send.
inline constexpr std::int64_t kSVXCombinableMessageCommand = 227;

class SVXDOutgoingMessage {
  public:
    using Dict = platform::Value::Dict;
    using Data = platform::Value::Data;
    using Strings = std::vector<std::string>;

    // The stored properties, in the order of the initializer that takes them all.
    struct Properties {
        std::optional<Dict> message;
        std::optional<Data> data;
        std::optional<Dict> protobuf;
        std::optional<std::string> fromID;
        std::optional<Strings> destinations;
        std::optional<std::string> accountGUID;
        bool useDictAsTopLevel = false;
        std::optional<Data> dataToEncrypt;
        bool encryptPayload = false;
        bool compressPayload = false;
        bool wantsResponse = false;
        std::optional<platform::Date> expirationDate;
        bool enforceRemoteTimeouts = false;
        std::optional<std::int64_t> command;
        bool wantsDeliveryStatus = false;
        std::optional<Dict> deliveryStatusContext;
        std::optional<Data> messageUUID;
        std::int32_t priority = 0;
        std::optional<std::string> guid;
        std::optional<std::string> alternateGUID;
        std::optional<std::string> identifier;
        bool forcedLocal = false;
        std::optional<std::string> peerResponseIdentifier;
        bool expectsPeerResponse = false;
        bool wantsAppAck = false;
        bool fireAndForget = false;
        bool nonWaking = false;
        std::optional<std::int64_t> storedSize;
        std::optional<Strings> vennicIdentifiersOverride;
        bool bypassVennic = false;
        std::optional<std::string> mainAccountGuid;
        std::optional<std::string> localDestinationDeviceUUID;
        std::optional<platform::Date> enqueuedDate;
        std::optional<std::string> queueOneIdentifier;

        friend bool operator==(const Properties&, const Properties&) = default;
    };

    // Every stored property at once (the initializer that names them all); no combined messages.
    explicit SVXDOutgoingMessage(Properties properties);
    SVXDOutgoingMessage(const SVXDOutgoingMessage&) = delete;
    SVXDOutgoingMessage& operator=(const SVXDOutgoingMessage&) = delete;

    // --- the row's columns ---
    // The object a row's column values describe (column name to value, as the record store reads
    // them). The columns come from a file: a value of the wrong kind, a blob that does not decode
    // to its map or array, or a list with anything but strings is taken as absent. A row read
    // without its payload columns gives an object without message, data, protobuf and payload to
    // encrypt. `date`, `is_sent`, `pending_delete` and the row ID are not carried.
    static std::shared_ptr<SVXDOutgoingMessage> messageWithColumnValues(const platform::Value::Dict& columns);
    // The columns of the object's properties, encoded as they are stored; absent values are null.
    platform::Value::Dict columnValues() const;

    // All properties, read at one time.
    Properties properties() const;

    // --- properties ---
    std::optional<Dict> message() const { return get(&Properties::message); }
    void setMessage(std::optional<Dict> value) { set(&Properties::message, std::move(value)); }
    std::optional<Data> data() const { return get(&Properties::data); }
    void setData(std::optional<Data> value) { set(&Properties::data, std::move(value)); }
    std::optional<Dict> protobuf() const { return get(&Properties::protobuf); }
    void setProtobuf(std::optional<Dict> value) { set(&Properties::protobuf, std::move(value)); }
    std::optional<std::string> fromID() const { return get(&Properties::fromID); }
    void setFromID(std::optional<std::string> value) { set(&Properties::fromID, std::move(value)); }
    std::optional<Strings> destinations() const { return get(&Properties::destinations); }
    void setDestinations(std::optional<Strings> value) { set(&Properties::destinations, std::move(value)); }
    std::optional<std::string> accountGUID() const { return get(&Properties::accountGUID); }
    void setAccountGUID(std::optional<std::string> value) { set(&Properties::accountGUID, std::move(value)); }
    bool useDictAsTopLevel() const { return get(&Properties::useDictAsTopLevel); }
    void setUseDictAsTopLevel(bool value) { set(&Properties::useDictAsTopLevel, value); }
    std::optional<Data> dataToEncrypt() const { return get(&Properties::dataToEncrypt); }
    void setDataToEncrypt(std::optional<Data> value) { set(&Properties::dataToEncrypt, std::move(value)); }
    bool encryptPayload() const { return get(&Properties::encryptPayload); }
    void setEncryptPayload(bool value) { set(&Properties::encryptPayload, value); }
    bool compressPayload() const { return get(&Properties::compressPayload); }
    void setCompressPayload(bool value) { set(&Properties::compressPayload, value); }
    bool wantsResponse() const { return get(&Properties::wantsResponse); }
    void setWantsResponse(bool value) { set(&Properties::wantsResponse, value); }
    std::optional<platform::Date> expirationDate() const { return get(&Properties::expirationDate); }
    void setExpirationDate(std::optional<platform::Date> value) { set(&Properties::expirationDate, value); }
    bool enforceRemoteTimeouts() const { return get(&Properties::enforceRemoteTimeouts); }
    void setEnforceRemoteTimeouts(bool value) { set(&Properties::enforceRemoteTimeouts, value); }
    std::optional<std::int64_t> command() const { return get(&Properties::command); }
    void setCommand(std::optional<std::int64_t> value) { set(&Properties::command, value); }
    bool wantsDeliveryStatus() const { return get(&Properties::wantsDeliveryStatus); }
    void setWantsDeliveryStatus(bool value) { set(&Properties::wantsDeliveryStatus, value); }
    std::optional<Dict> deliveryStatusContext() const { return get(&Properties::deliveryStatusContext); }
    void setDeliveryStatusContext(std::optional<Dict> value) {
        set(&Properties::deliveryStatusContext, std::move(value));
    }
    std::optional<Data> messageUUID() const { return get(&Properties::messageUUID); }
    void setMessageUUID(std::optional<Data> value) { set(&Properties::messageUUID, std::move(value)); }
    std::int32_t priority() const { return get(&Properties::priority); }
    void setPriority(std::int32_t value) { set(&Properties::priority, value); }
    std::optional<std::string> guid() const { return get(&Properties::guid); }
    void setGuid(std::optional<std::string> value) { set(&Properties::guid, std::move(value)); }
    std::optional<std::string> alternateGUID() const { return get(&Properties::alternateGUID); }
    void setAlternateGUID(std::optional<std::string> value) {
        set(&Properties::alternateGUID, std::move(value));
    }
    std::optional<std::string> identifier() const { return get(&Properties::identifier); }
    void setIdentifier(std::optional<std::string> value) { set(&Properties::identifier, std::move(value)); }
    bool forcedLocal() const { return get(&Properties::forcedLocal); }
    void setForcedLocal(bool value) { set(&Properties::forcedLocal, value); }
    std::optional<std::string> peerResponseIdentifier() const {
        return get(&Properties::peerResponseIdentifier);
    }
    void setPeerResponseIdentifier(std::optional<std::string> value) {
        set(&Properties::peerResponseIdentifier, std::move(value));
    }
    bool expectsPeerResponse() const { return get(&Properties::expectsPeerResponse); }
    void setExpectsPeerResponse(bool value) { set(&Properties::expectsPeerResponse, value); }
    bool wantsAppAck() const { return get(&Properties::wantsAppAck); }
    void setWantsAppAck(bool value) { set(&Properties::wantsAppAck, value); }
    bool fireAndForget() const { return get(&Properties::fireAndForget); }
    void setFireAndForget(bool value) { set(&Properties::fireAndForget, value); }
    bool nonWaking() const { return get(&Properties::nonWaking); }
    void setNonWaking(bool value) { set(&Properties::nonWaking, value); }
    std::optional<std::int64_t> storedSize() const { return get(&Properties::storedSize); }
    void setStoredSize(std::optional<std::int64_t> value) { set(&Properties::storedSize, value); }
    std::optional<Strings> vennicIdentifiersOverride() const {
        return get(&Properties::vennicIdentifiersOverride);
    }
    void setVennicIdentifiersOverride(std::optional<Strings> value) {
        set(&Properties::vennicIdentifiersOverride, std::move(value));
    }
    bool bypassVennic() const { return get(&Properties::bypassVennic); }
    void setBypassVennic(bool value) { set(&Properties::bypassVennic, value); }
    std::optional<std::string> queueOneIdentifier() const { return get(&Properties::queueOneIdentifier); }
    void setQueueOneIdentifier(std::optional<std::string> value) {
        set(&Properties::queueOneIdentifier, std::move(value));
    }
    std::optional<std::string> mainAccountGuid() const { return get(&Properties::mainAccountGuid); }
    void setMainAccountGuid(std::optional<std::string> value) {
        set(&Properties::mainAccountGuid, std::move(value));
    }
    std::optional<std::string> localDestinationDeviceUUID() const {
        return get(&Properties::localDestinationDeviceUUID);
    }
    void setLocalDestinationDeviceUUID(std::optional<std::string> value) {
        set(&Properties::localDestinationDeviceUUID, std::move(value));
    }
    std::optional<platform::Date> enqueuedDate() const { return get(&Properties::enqueuedDate); }
    void setEnqueuedDate(std::optional<platform::Date> value) { set(&Properties::enqueuedDate, value); }

    // The messages collected by combineWithMessage, in the order of the calls; none until the
    // first one.
    std::optional<std::vector<std::shared_ptr<SVXDOutgoingMessage>>> combinedMessages() const;

    // Whether `message` may ride along with this one in one send (both plain command-227 messages
    // of the same sender, destinations, account, flags and a non-urgent priority). The payload
    // conditions are asked of this message only: the companion may carry data or a protobuf.
    bool canCombineWithMessage(const std::shared_ptr<SVXDOutgoingMessage>& message) const;
    // Appends `message` to the combined messages (the caller has asked canCombineWithMessage);
    // nothing for none. A message is never combined with itself, which would own itself.
    void combineWithMessage(std::shared_ptr<SVXDOutgoingMessage> message);
    // New send parameters from which the message's send starts again. Its GUID, stored size,
    // enqueued date and combined messages are not carried: the caller passes the GUID itself.
    SVXSendParameters copySendParameters() const;

  private:
    template <class T>
    T get(T Properties::*member) const {
        std::lock_guard lock(m_lock);
        return m_properties.*member;
    }
    template <class T, class U>
    void set(T Properties::*member, U&& value) {
        std::lock_guard lock(m_lock);
        m_properties.*member = std::forward<U>(value);
    }

    mutable std::recursive_mutex m_lock;
    Properties m_properties;
    std::optional<std::vector<std::shared_ptr<SVXDOutgoingMessage>>> m_combinedMessages;
};

}  // namespace svx
