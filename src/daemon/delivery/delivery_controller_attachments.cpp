// Payloads too large for a push message travel as a file in the content storage; the device gets
// only the storage descriptor, protected for it. Main queue only.
#include <system_error>

#include "daemon/delivery/delivery_controller.h"
#include "daemon/registration/server/server_message.h"
#include "platform/dictionary_encoding.h"
#include "platform/file_util.h"
#include "platform/format.h"
#include "platform/guid.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"
#include "platform/redaction.h"

namespace svx {

using platform::Error;
using platform::Value;

namespace {

constexpr const char* kLogCategory = "Attachments";
constexpr std::int64_t kAttachmentMessageCommand = 104;
constexpr std::int64_t kEncryptionErrorCommand = 120;
constexpr std::int64_t kUploadFailureCommand = 155;

// The attachment's temporary file, removed once whichever path ends first gets to it.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::filesystem::path path) : m_path(std::move(path)) {}
    const std::filesystem::path& path() const { return m_path; }
    void remove() {
        if (m_removed)
            return;
        m_removed = true;
        std::error_code error;
        if (!std::filesystem::remove(m_path, error) && error)
            SVX_LOG_ERROR(kLogCategory, "Error cleaning up text attachment path: %@  error: %@",
                          m_path.string(), error.message());
    }

  private:
    std::filesystem::path m_path;
    bool m_removed = false;
};

Error uploadFailedError() {
    return Error::withDescription(SVXSendErrorDomainName, kSVXSendErrorAttachmentUploadFailed,
                                  "Failed uploading attachment file transfer");
}

}  // namespace

void SVXDeliveryController::sendAttachmentWithGuid(
    const std::string& guid, const std::string& service, const std::string& topic,
    const std::optional<Value>& originalCommand, const Value::Dict& additionalDictionary,
    const Value::Data& encryptedData, const Value::Data& toToken, const std::string& toID,
    const std::string& fromID, const std::optional<Value::Data>& fromIdentity, bool canUseLargePayload,
    AckBlock ackBlock, SendCompletionBlock completionBlock) {
    SVX_LOG_DEFAULT(kLogCategory,
                    "Asked to sendAttachmentWithGUID %@  topic %@ toToken %@ toID %@ fromID %@ service: %@",
                    guid, topic, platform::redactedTokenForLog(toToken), toID, fromID, service);
    const std::filesystem::path directory = m_collaborators.temporaryDirectory
                                                ? m_collaborators.temporaryDirectory()
                                                : platform::YrxTemporaryDirectory();
    const std::optional<std::filesystem::path> path = platform::YrxRandomTemporaryPath(directory);
    std::shared_ptr<TemporaryFile> file;
    if (!path) {
        SVX_LOG_ERROR(kLogCategory, "Failed to create temporary directory");
    } else {
        file = std::make_shared<TemporaryFile>(*path);
        if (!platform::files::writeAtomically(*path, encryptedData, 0600)) {
            SVX_LOG_ERROR(kLogCategory, "Failed to write wrapped data");
            // The name was reserved by an empty file: it goes too.
            file->remove();
            file.reset();
        }
    }
    if (!file || !m_collaborators.transferServices) {
        if (file)
            file->remove();
        if (completionBlock)
            completionBlock(*this, std::nullopt, kSVXSendErrorAttachmentUploadFailed, uploadFailedError(),
                            true);
        return;
    }

    std::error_code resolveError;
    const std::filesystem::path resolved = std::filesystem::weakly_canonical(file->path(), resolveError);
    const std::string uploadPath = (resolveError ? file->path() : resolved).lexically_normal().string();
    std::weak_ptr<bool> alive = m_alive;
    m_collaborators.transferServices->sendFilePath(
        uploadPath, topic, platform::stringGUID(), false,
        [](std::int64_t sent, std::int64_t total, std::int64_t bps) {
            SVX_LOG_DEBUG(kLogCategory, "Send attachment message progress updated to %@ of %@ (%@ bps)", sent,
                          total, bps);
        },
        [this, alive, file, guid, service, topic, originalCommand, additionalDictionary, toToken, toID,
         fromID, fromIdentity, canUseLargePayload, ackBlock = std::move(ackBlock),
         completionBlock = std::move(completionBlock)](
            const std::string& transfer, bool success, const std::optional<Error>& error,
            const std::optional<std::string>& owner, const std::optional<Value::Data>& signature,
            const std::optional<std::string>& url, std::int64_t fileSize) {
            if (alive.expired()) {
                file->remove();
                return;
            }
            if (!success) {
                SVX_LOG_ERROR(kLogCategory, "Failed uploading attachment file transfer: %@",
                              file->path().string());
                // Nothing of the file is needed any more: the server is told and the send fails.
                file->remove();
                Value::Dict report;
                if (url)
                    report["url"] = Value(*url);
                if (error)
                    report["eD"] = Value(error->domain());
                report["eC"] = Value(error ? error->code() : std::int64_t{0});
                report["fS"] = Value(fileSize);
                sendSVXMessage(
                    std::make_shared<SVXServerMessage>(std::move(report), kUploadFailureCommand),
                    std::nullopt, topic,
                    [topic](SVXDeliveryController&, const std::optional<std::vector<std::string>>&,
                            std::int64_t response, const std::optional<Error>& sendError, bool lastCall) {
                        SVX_LOG_DEFAULT(
                            kLogCategory,
                            "Update for uploadFailure message: topic %@  response %@  error %@ lastCall %@",
                            topic, response, sendError ? sendError->description() : std::string("(null)"),
                            lastCall ? "YES" : "NO");
                    });
                if (completionBlock)
                    completionBlock(*this, std::nullopt, kSVXSendErrorAttachmentUploadFailed,
                                    uploadFailedError(), true);
                return;
            }
            SVX_LOG_DEFAULT(kLogCategory, "Succeeded uploading file transfer: %@", transfer);
            Value::Dict descriptor;
            if (owner)
                descriptor["trundevik-owner"] = Value(*owner);
            if (url)
                descriptor["trundevik-url"] = Value(*url);
            if (signature)
                descriptor["trundevik-signature-hex"] = Value(platform::VroHexStringFromData(*signature));
            const std::optional<Value::Data> encoded = platform::ZqwEncodeDictionary(descriptor);
            auto descriptorStep = [this, alive, file, guid, service, topic, originalCommand,
                                   additionalDictionary, toToken, toID, fromID, fromIdentity,
                                   canUseLargePayload, ackBlock, completionBlock](
                                      const std::optional<Value::Data>&, std::int64_t encryptionType,
                                      bool encrypted, const std::optional<Value::Data>& protectedData,
                                      std::int32_t encryptionError) {
                if (alive.expired()) {
                    file->remove();
                    return;
                }
                if (encryptionError != 0) {
                    SVX_LOG_DEFAULT(
                        kLogCategory,
                        "Sending MessageError: %@  forMessageID: %@  to token: %@  toPeer: %@  fromPeer: %@",
                        encryptionError, guid, platform::redactedTokenForLog(toToken), toID, fromID);
                    Value::Dict errorMessage{
                        {platform::SVXCommandKey, Value(kEncryptionErrorCommand)},
                        {platform::SVXFailureReasonKey, Value(static_cast<std::int64_t>(encryptionError))},
                    };
                    if (const std::optional<Value::Data> uuid = platform::VroUUIDDataFromString(guid))
                        errorMessage[platform::SVXFailedUUIDKey] = Value(*uuid);
                    const std::string tokenText = platform::redactedTokenForLog(toToken);
                    sendErrorDictionary(
                        errorMessage, service, fromID, fromIdentity, toID, toToken, topic,
                        [tokenText](SVXDeliveryController&, const std::optional<std::vector<std::string>>&,
                                    std::int64_t result, const std::optional<Error>&, bool) {
                            if (result == 0)
                                SVX_LOG_DEFAULT(kLogCategory,
                                                "Finished sending encryption error: %@  to token: %@", result,
                                                tokenText);
                            else
                                SVX_LOG_ERROR(kLogCategory,
                                              "** Failed sending encryption error: %@  to token: %@", result,
                                              tokenText);
                        });
                }
                if (!encrypted || !protectedData) {
                    SVX_LOG_ERROR(kLogCategory, "Failed encrypting attachment dictionary - error %@",
                                  encryptionError);
                    if (completionBlock)
                        completionBlock(*this, std::nullopt, kSVXSendErrorEncryptionFailed,
                                        Error::withDescription(
                                            SVXSendErrorDomainName, kSVXSendErrorEncryptionFailed,
                                            platform::format("Failed encrypting attachment dictionary %@",
                                                             static_cast<std::int64_t>(encryptionError))),
                                        true);
                    file->remove();
                    return;
                }
                DictionarySend send;
                send.messageDictionary = additionalDictionary;
                send.messageDictionary[platform::SVXEncryptionTypeKey] =
                    Value(std::string(platform::SVXEncryptionTypeStringFromEncryptionType(
                        static_cast<std::int32_t>(encryptionType))));
                send.messageDictionary[platform::SVXCommandKey] = Value(kAttachmentMessageCommand);
                if (originalCommand && !originalCommand->isNull())
                    send.messageDictionary[platform::SVXOriginalCommandKey] = *originalCommand;
                send.messageDictionary[platform::SVXDataLengthKey] =
                    Value(static_cast<std::uint64_t>(protectedData->size()));
                send.messageDictionary[platform::SVXPayloadKey] = Value(*protectedData);
                send.service = service;
                send.canUseLargePayload = canUseLargePayload;
                send.priority = 300;
                send.messageID = guid;
                send.fromID = fromID;
                send.fromIdentity = fromIdentity;
                send.toPeople = {tokenURIForToken(toToken, toID)};
                send.topic = topic;
                send.ackBlock = ackBlock;
                send.sendCompletionBlock = [file, guid, completionBlock](
                                               SVXDeliveryController& controller,
                                               const std::optional<std::vector<std::string>>&,
                                               std::int64_t result, const std::optional<Error>& error,
                                               bool lastCall) {
                    SVX_LOG_DEFAULT(
                        kLogCategory,
                        "Finished sending attachment message %@. Result code: %@. Error: %@   lastCall: %@",
                        guid, result, error ? error->description() : std::string("(null)"),
                        lastCall ? "YES" : "NO");
                    if (completionBlock)
                        completionBlock(controller, std::nullopt, result, error, lastCall);
                    file->remove();
                };
                sendMessageDictionaryInternal(send, true, toID);
            };
            if (!m_collaborators.encryptMessageData) {
                descriptorStep(toToken, platform::SVXEncryptionTypePublicPrivate, false, std::nullopt, 0);
                return;
            }
            m_collaborators.encryptMessageData(encoded, fromID, fromIdentity, toID, toToken, service, 300,
                                               std::move(descriptorStep));
        });
}

void SVXDeliveryController::sendErrorDictionary(const Value::Dict& dictionary, const std::string& service,
                                                const std::string& fromID,
                                                const std::optional<Value::Data>& fromIdentity,
                                                const std::string& toID, const Value::Data& toToken,
                                                const std::string& topic,
                                                SendCompletionBlock sendCompletionBlock) {
    SVX_LOG_DEFAULT(
        kLogCategory,
        "_sendErrorMessage (%@ keys) onService %@ fromID %@ fromIdentity %@ toID %@ toToken %@ topic %@",
        Value(dictionary).size(), service, fromID, fromIdentity ? "(present)" : "(null)", toID,
        platform::redactedTokenForLog(toToken), topic);
    DictionarySend send;
    send.messageDictionary = dictionary;
    send.service = service;
    send.wantsResponse = true;
    send.priority = 300;
    send.fromID = fromID;
    send.fromIdentity = fromIdentity;
    send.toPeople = {tokenURIForToken(toToken, toID)};
    send.topic = topic;
    send.sendCompletionBlock = std::move(sendCompletionBlock);
    sendMessageDictionaryInternal(send, true, toID);
}

}  // namespace svx
