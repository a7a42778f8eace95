// Everything one send of an account carries: the message, who it is from and to, how it is
// protected and delivered, and the callbacks around it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/value.h"

namespace svx {

// The peer command that tells a peer our registration (our device list) changed.
inline constexpr std::int64_t kSVXCommandRegistrationUpdate = 130;

struct SVXSendParameters {
    // Called once the message is about to leave; then with whether it was handed to a transport
    // and the error that kept it back.
    using WillSendBlock = std::function<void()>;
    using CompletionBlock = std::function<void(bool sent, const std::optional<platform::Error>& error)>;

    platform::Value::Dict message;
    std::optional<platform::Value::Data> bulkedPayload;
    std::string fromID;
    std::vector<std::string> destinations;
    bool useDictAsTopLevel = false;
    std::optional<platform::Value::Data> dataToEncrypt;
    bool encryptPayload = false;
    bool wantsResponse = false;
    std::optional<platform::Date> expirationDate;
    std::optional<std::int64_t> command;
    bool wantsDeliveryStatus = false;
    std::optional<platform::Value> deliveryStatusContext;
    std::optional<std::string> messageUUID;
    std::int64_t priority = 200;
    bool localDelivery = false;
    WillSendBlock willSendBlock;
    CompletionBlock completionBlock;
    // The sending account's push topic and unique ID, for routing and log lines.
    std::string topic;
    std::string accountUniqueID;
};

}  // namespace svx
