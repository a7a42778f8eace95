// The account's send entry: every option of one send gathered into its send parameters and
// handed to the account's send path.
#include "daemon/accounts/account.h"
#include "daemon/accounts/account_send_parameters.h"
#include "daemon/core/service.h"
#include "platform/clock.h"

namespace svx {

SVXSendParameters SVXDAccountSendParametersForMessage(
    const SVXDAccount& account, const std::optional<platform::Value::Dict>& message,
    const std::optional<platform::Value::Array>& bulkedPayload, std::string_view fromID,
    const std::vector<std::string>& destinations, bool useDictAsTopLevel,
    const std::optional<platform::Value::Data>& dataToEncrypt, bool encryptPayload, bool wantsResponse,
    const std::optional<platform::Date>& expirationDate, std::optional<std::int64_t> command,
    bool wantsDeliveryStatus, const std::optional<platform::Value>& deliveryStatusContext,
    const std::optional<platform::Value::Data>& messageUUID, std::int64_t priority, bool localDelivery) {
    SVXSendParameters parameters;
    parameters.message = message;
    parameters.bulkedPayload = bulkedPayload;
    parameters.fromID = std::string(fromID);
    parameters.destinations = destinations;
    parameters.useDictAsTopLevel = useDictAsTopLevel;
    parameters.dataToEncrypt = dataToEncrypt;
    parameters.encryptPayload = encryptPayload;
    parameters.wantsResponse = wantsResponse;
    // The date itself travels too: with only the time-out the message would never expire.
    parameters.expirationDate = expirationDate;
    if (expirationDate)
        parameters.timeout =
            expirationDate->secondsSinceReferenceDate - platform::Clock::now().secondsSinceReferenceDate;
    parameters.command = command;
    parameters.wantsDeliveryStatus = wantsDeliveryStatus;
    parameters.deliveryStatusContext = deliveryStatusContext;
    parameters.messageUUID = messageUUID;
    parameters.priority = priority;
    parameters.localDelivery = localDelivery;
    parameters.topic = account.service() ? account.service()->pushTopic() : std::string();
    parameters.accountUniqueID = account.uniqueID();
    return parameters;
}

void SVXDAccount::sendMessage(
    const platform::Value::Dict& message, const std::optional<platform::Value::Array>& bulkedPayload,
    std::string_view fromID, const std::vector<std::string>& destinations, bool useDictAsTopLevel,
    const std::optional<platform::Value::Data>& dataToEncrypt, bool encryptPayload, bool wantsResponse,
    const std::optional<platform::Date>& expirationDate, std::optional<std::int64_t> command,
    bool wantsDeliveryStatus, const std::optional<platform::Value>& deliveryStatusContext,
    const std::optional<platform::Value::Data>& messageUUID, std::int64_t priority, bool localDelivery,
    SVXSendParameters::WillSendBlock willSendBlock, SVXSendParameters::CompletionBlock completionBlock) {
    SVXSendParameters parameters = SVXDAccountSendParametersForMessage(
        *this, message, bulkedPayload, fromID, destinations, useDictAsTopLevel, dataToEncrypt, encryptPayload,
        wantsResponse, expirationDate, command, wantsDeliveryStatus, deliveryStatusContext, messageUUID,
        priority, localDelivery);
    parameters.willSendBlock = std::move(willSendBlock);
    parameters.completionBlock = std::move(completionBlock);
    m_environment->sendAccountMessage(parameters);
}

}  // namespace svx
