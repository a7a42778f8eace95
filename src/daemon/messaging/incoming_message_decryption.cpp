#include "daemon/messaging/incoming_message_decryption.h"

#include <filesystem>
#include <system_error>

#include "daemon/accounts/account.h"
#include "daemon/core/service.h"
#include "daemon/identity/encryption_types.h"
#include "daemon/messaging/incoming_push_message.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/guid.h"
#include "platform/log.h"
#include "platform/message_constants.h"
#include "platform/message_conversions.h"
#include "platform/peer_uri.h"
#include "platform/redaction.h"

namespace svx {

namespace {

using platform::Value;
constexpr const char* kLogCategory = "SVXDaemon";
constexpr const char* kMessageServiceCategory = "MessageService";
constexpr double kDecryptionRetryDelay = 2.0;
constexpr std::int64_t kDecryptionErrorCommand = 120;
constexpr std::int64_t kDecryptionErrorPriority = 300;
constexpr std::int64_t kReceivedMessageErrorEvent = 27;
constexpr std::int64_t kAttachmentBadFieldReason = 400;
// The most of a downloaded attachment read back (the transfer service's own limit).
constexpr std::size_t kMaxAttachmentSize = 64 * 1024 * 1024;

// A push token in a log line: its size only.
Value tokenForLog(const std::optional<platform::Value::Data>& token) {
    return token ? platform::redactedForLog(Value(*token), 0) : Value();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return platform::SVXNormalizedURI(a) == platform::SVXNormalizedURI(b) && a.size() == b.size();
}

std::string senderDestination(const std::optional<platform::Value::Data>& token, const std::string& fromID) {
    return token && !token->empty() ? platform::SVXTokenURIForToken(*token, fromID) : fromID;
}

}  // namespace

platform::Value::Dict SVXDaemonIncomingMessageDecryption::resultMap(const Dict& message,
                                                                    const std::optional<Data>& decrypted) {
    Dict result{{kSVXIncomingMessagePushPayloadKey, Value(message)}};
    if (const auto type = platform::VroStringForKey(message, platform::SVXEncryptionTypeKey))
        result[kSVXIncomingMessageOriginalEncryptionTypeKey] = Value(*type);
    if (decrypted)
        result[kSVXIncomingMessageDecryptedDataKey] = Value(*decrypted);
    return result;
}

std::optional<SVXDaemonIncomingMessageDecryption::Addressee> SVXDaemonIncomingMessageDecryption::addressee(
    const std::string& topic, const std::string& receivingURI, const Completion& completion) const {
    std::shared_ptr<SVXDService> service = m_collaborators.serviceWithPushTopic(topic);
    if (!service) {
        SVX_LOG_ERROR(kLogCategory, "Incoming message for topic: %@  but no service found", topic);
        return std::nullopt;
    }
    std::shared_ptr<SVXDAccount> account =
        m_collaborators.accountOnServiceWithAliasURI(service, receivingURI);
    if (!account) {
        SVX_LOG_ERROR(kLogCategory, "No account found for topic: %@   toURI: %@", topic, receivingURI);
    } else if (!account->shouldRegisterUsingVqdHandle() && !account->hasAliasURI(receivingURI)) {
        SVX_LOG_ERROR(kLogCategory, "Account: %@ does not have alias URI: %@", account->uniqueID(),
                      receivingURI);
        account.reset();
    }
    if (!account) {
        completion(std::nullopt);
        return std::nullopt;
    }
    return Addressee{std::move(service), std::move(account)};
}

void SVXDaemonIncomingMessageDecryption::optionallyDecryptMessage(const Dict& message,
                                                                  const std::optional<Data>& encryptedData,
                                                                  const std::string& topic,
                                                                  const std::string& fromID, bool allowRetry,
                                                                  Completion completion) const {
    if (!completion)
        return;
    const SVXDIncomingPushMessage push(message);
    std::optional<Data> payload;
    if (encryptedData && !encryptedData->empty())
        payload = SVXDIncomingPushMessage::optionallyDecompress(*encryptedData);
    if (!payload)
        payload = push.payload();
    const std::optional<std::int64_t> type = push.encryptionType();
    if (!payload || type.value_or(platform::SVXEncryptionTypeNone) == platform::SVXEncryptionTypeNone) {
        completion(resultMap(message, payload));
        return;
    }

    const std::string receivingURI = push.receivingURI().value_or("");
    const std::optional<Data> token = push.senderToken();
    const std::optional<Addressee> addressed = addressee(topic, receivingURI, completion);
    if (!addressed)
        return;
    const std::shared_ptr<SVXDService> service = addressed->service;
    const std::shared_ptr<SVXDAccount> account = addressed->account;
    const std::string queryService = service->queryService();
    SVX_LOG_DEFAULT(kLogCategory, "Noting peer token: %@   for service: %@   from URI: %@",
                    tokenForLog(token), queryService, fromID);
    if (token)
        m_collaborators.notePeerToken(*token, fromID, receivingURI, queryService);

    m_collaborators.decryptMessageData(
        account, payload, receivingURI, fromID, token, *type,
        [this, message, encryptedData, topic, fromID, allowRetry, completion, account, receivingURI,
         queryService](const std::optional<Data>& answeredToken, std::int64_t, bool,
                       const std::optional<Data>& decrypted, std::int32_t errorType) {
            if (errorType == 0) {
                completion(resultMap(message, decrypted));
                return;
            }
            SVX_LOG_DEFAULT(kMessageServiceCategory,
                            "Blowing away local peer cache for peer tokens for URI: %@", fromID);
            m_collaborators.forgetPeerTokensForURI(fromID, receivingURI, queryService);
            if (allowRetry) {
                SVX_LOG_DEFAULT(kLogCategory, "Retrying decryption for message in %f seconds",
                                kDecryptionRetryDelay);
                m_collaborators.dispatchAfter(
                    kDecryptionRetryDelay, [this, message, encryptedData, topic, fromID, completion] {
                        optionallyDecryptMessage(message, encryptedData, topic, fromID, false, completion);
                    });
                return;
            }
            const std::optional<Data> token =
                answeredToken ? answeredToken : SVXDIncomingPushMessage(message).senderToken();
            reportFailure(message, errorType, account, receivingURI, token, fromID, false, completion);
        });
}

void SVXDaemonIncomingMessageDecryption::sendErrorReport(
    const Dict& message, std::int64_t reason, const std::shared_ptr<SVXDAccount>& account,
    const std::string& receivingURI, const std::optional<Data>& token, const std::string& fromID,
    SVXDIncomingRemoteCollaborators::SendCompletion sent) const {
    const std::string guid = SVXDIncomingPushMessage(message).guid().value_or("");
    Dict report{{SVXFailedMessageIDKey, Value(guid)},
                {platform::SVXFailureReasonKey, Value(static_cast<long long>(reason))}};
    if (std::optional<Data> uuid = platform::VroUUIDDataFromString(guid))
        report[platform::SVXFailedUUIDKey] = Value(std::move(*uuid));
    m_collaborators.sendErrorMessage(account, report, receivingURI, {senderDestination(token, fromID)},
                                     kDecryptionErrorCommand, kDecryptionErrorPriority, std::move(sent));
}

void SVXDaemonIncomingMessageDecryption::reportFailure(const Dict& message, std::int64_t errorType,
                                                       const std::shared_ptr<SVXDAccount>& account,
                                                       const std::string& receivingURI,
                                                       const std::optional<Data>& token,
                                                       const std::string& fromID, bool attachment,
                                                       Completion completion) const {
    m_collaborators.messageLogEvent("** Had decryption error: " + std::to_string(errorType));
    sendErrorReport(
        message, errorType, account, receivingURI, token, fromID,
        [this, message, errorType, token, attachment, completion](
            std::int64_t resultCode, const std::optional<platform::Error>& error) {
            const Value errorValue = error ? error->toValue() : Value();
            const int type = static_cast<int>(errorType);
            if (resultCode == 0 && attachment)
                SVX_LOG_DEFAULT(kLogCategory, "Finished sending decryption error: %d %@ to token: %@", type,
                                errorValue, tokenForLog(token));
            else if (resultCode == 0)
                SVX_LOG_DEFAULT(kLogCategory, "Finished sending decryption error: %d, %@  to token: %@", type,
                                errorValue, tokenForLog(token));
            else if (attachment)
                SVX_LOG_ERROR(kLogCategory, "** Failed sending decryption error: %d %@ to token: %@", type,
                              errorValue, tokenForLog(token));
            else
                SVX_LOG_ERROR(kLogCategory, "** Failed sending decryption error: %d, %@ to token: %@", type,
                              errorValue, tokenForLog(token));
            completion(resultMap(message, std::nullopt));
            m_collaborators.messageLogEvent("decryption error type " + std::to_string(errorType));
            m_collaborators.receivedMessageMetric(kReceivedMessageErrorEvent, errorType);
        });
    if (equalsIgnoringCase(fromID, receivingURI)) {
        SVX_LOG_DEFAULT(kLogCategory, "  => Also issuing dependant check for account: %@",
                        account->uniqueID());
        m_collaborators.issueDependantCheck(account);
    }
}

platform::Value::Dict SVXDaemonIncomingMessageDecryption::handleIncomingErrorReport(
    const Dict& message, const Dict& result, const std::string& fromID,
    const std::string& queryService) const {
    const SVXDIncomingPushMessage push(message);
    const std::optional<Data> token = push.senderToken();
    const std::int64_t reason = push.integer(platform::SVXFailureReasonKey).value_or(0);
    // The failed message's ID as its GUID string, or its UUID bytes.
    const Value failedID = [&] {
        if (auto text = push.string(platform::SVXFailedUUIDKey))
            return Value(*text);
        if (auto uuid = push.uuidString(platform::SVXFailedUUIDKey))
            return Value(*uuid);
        return Value();
    }();
    const std::string receivingURI = push.receivingURI().value_or("");
    const bool showPeerErrors =
        token && m_collaborators.shouldShowPeerErrorsFor(fromID, *token, receivingURI, queryService);
    Dict updated = result;
    updated[kSVXIncomingMessageShouldShowPeerErrorsKey] = Value(showPeerErrors);
    const bool fromMe = equalsIgnoringCase(fromID, receivingURI);

    std::optional<std::int64_t> encryptionType;  // told to the encryption controller
    bool forget = true;
    switch (reason) {
        case SVXEncryptionErrorTypeNone:
            SVX_LOG_DEFAULT(kMessageServiceCategory, " => No error!?");
            forget = false;
            break;
        case SVXEncryptionErrorTypeOTRDecryptionUnsupported:
            SVX_LOG_DEFAULT(kMessageServiceCategory, " => OTR un-supported error for messageID: %@",
                            failedID);
            encryptionType = platform::SVXEncryptionTypeOTR;
            break;
        case SVXEncryptionErrorTypePublicPrivateDecryptionFailed:
            SVX_LOG_DEFAULT(kMessageServiceCategory, " => Pair decryption failure for messageID: %@",
                            failedID);
            encryptionType = platform::SVXEncryptionTypePublicPrivate;
            break;
        case SVXEncryptionErrorTypePublicPrivateEncryptionFailed:
            SVX_LOG_DEFAULT(kMessageServiceCategory, " => Pair encryption failure for messageID: %@",
                            failedID);
            encryptionType = platform::SVXEncryptionTypePublicPrivate;
            break;
        case SVXEncryptionErrorTypeInvalidItemReference:
            SVX_LOG_DEFAULT(kMessageServiceCategory,
                            " => Remote encryption credentials are invalid failure for messageID: %@",
                            failedID);
            encryptionType = platform::SVXEncryptionTypePublicPrivate;
            break;
        case 400:
            SVX_LOG_DEFAULT(kMessageServiceCategory,
                            " => Remote attachment download failure for messageID: %@", failedID);
            forget = false;
            break;
        case 500:
            SVX_LOG_DEFAULT(kMessageServiceCategory, " => Empty message for message ID: %@", failedID);
            forget = false;
            break;
        case 600:
            SVX_LOG_DEFAULT(kMessageServiceCategory,
                            " => Remote identity encryption failure for messageID: %@", failedID);
            encryptionType = platform::SVXEncryptionTypePublicPrivate;
            break;
        case 601:
            SVX_LOG_DEFAULT(kMessageServiceCategory,
                            " => Remote Identity decryption failure for messageID: %@", failedID);
            encryptionType = platform::SVXEncryptionTypePublicPrivate;
            break;
        default:
            SVX_LOG_ERROR(kMessageServiceCategory, "Received unknown/unhandled error type: %d",
                          static_cast<int>(reason));
            break;
    }
    if (encryptionType && (!fromMe || showPeerErrors))
        m_collaborators.noteRemoteDecryptionError(token, fromID, receivingURI, queryService, *encryptionType);
    if (forget)
        m_collaborators.forgetPeerTokensForURI(fromID, receivingURI, queryService);
    return updated;
}

void SVXDaemonIncomingMessageDecryption::handleIncomingAttachmentMessage(const Dict& message,
                                                                         const std::string& topic,
                                                                         const std::string& fromID,
                                                                         Completion completion) const {
    if (!completion)
        return;
    const SVXDIncomingPushMessage push(message);
    const std::string receivingURI = push.receivingURI().value_or("");
    const std::optional<Data> token = push.senderToken();
    const std::string guid = push.guid().value_or("");
    const std::optional<Addressee> addressed = addressee(topic, receivingURI, completion);
    if (!addressed)
        return;
    const std::shared_ptr<SVXDService> service = addressed->service;
    const std::shared_ptr<SVXDAccount> account = addressed->account;
    const std::optional<Data> descriptor = push.payload();
    const std::int64_t type = push.encryptionType().value_or(platform::SVXEncryptionTypeNone);
    const std::string queryService = service->queryService();
    if (token)
        m_collaborators.notePeerToken(*token, fromID, receivingURI, queryService);
    m_collaborators.messageLogEvent(
        "Incoming message attachment data: " + std::to_string(descriptor ? descriptor->size() : 0) +
        " bytes ID: " + guid + "  from: " + fromID + " fromMe: " + (fromID == receivingURI ? "YES" : "NO"));
    // Only a descriptor sealed by the sender is followed: a plain one would have the daemon fetch
    // any address a push names, on the loopback or the local network included.
    if (type == platform::SVXEncryptionTypeNone) {
        if (const auto events = m_plainDescriptorLog.take(platform::Clock::monotonicNow()))
            SVX_LOG_ERROR(kLogCategory,
                          "Refused %llu attachment message(s) whose descriptor is not encrypted, the last %@ "
                          "from %@",
                          static_cast<unsigned long long>(*events), guid, fromID);
        completion(resultMap(message, std::nullopt));
        return;
    }

    m_collaborators.decryptMessageData(
        account, descriptor, receivingURI, fromID, token, type,
        [this, message, topic, fromID, guid, account, receivingURI, queryService, token, completion](
            const std::optional<Data>&, std::int64_t, bool, const std::optional<Data>& decrypted,
            std::int32_t errorType) {
            if (errorType != 0) {
                SVX_LOG_DEFAULT(kMessageServiceCategory,
                                "Blowing away local peer cache for peer tokens for URI: %@", fromID);
                m_collaborators.forgetPeerTokensForURI(fromID, receivingURI, queryService);
                reportFailure(message, errorType, account, receivingURI, token, fromID, true, completion);
                return;
            }
            const std::optional<Dict> descriptor =
                decrypted ? SVXDIncomingPushMessage::descriptorFromDecryptedData(*decrypted) : std::nullopt;
            // The descriptor names where the file lies and its signature: keys and size only.
            SVX_LOG_DEFAULT(kLogCategory, "messageDictionary: %@",
                            descriptor ? SVXDIncomingPushMessage::describe(*descriptor) : Value());
            startDownload(message, descriptor.value_or(Dict{}), topic, fromID, guid, account, receivingURI,
                          token, completion);
        });
}

void SVXDaemonIncomingMessageDecryption::startDownload(
    const Dict& message, const Dict& descriptor, const std::string& topic, const std::string& fromID,
    const std::string& guid, const std::shared_ptr<SVXDAccount>& account, const std::string& receivingURI,
    const std::optional<Data>& token, Completion completion) const {
    const std::optional<std::string> url = platform::VroStringForKey(descriptor, "trundevik-url");
    const std::optional<std::string> signatureHex =
        platform::VroStringForKey(descriptor, "trundevik-signature-hex");
    const std::optional<std::string> owner = platform::VroStringForKey(descriptor, "trundevik-owner");
    const std::optional<Data> signature =
        signatureHex ? platform::VroDataFromHexString(*signatureHex) : std::nullopt;
    SVX_LOG_DEFAULT(kLogCategory, " => Settled on signature: %@",
                    signature ? platform::redactedForLog(Value(*signature), 0) : Value());
    const std::optional<std::filesystem::path> path =
        url && signature && owner ? m_collaborators.randomTemporaryPath() : std::nullopt;
    if (!url || !signature || !owner || !path) {
        SVX_LOG_DEFAULT(kLogCategory, " => Missing fields from dictionary, returning error");
        sendErrorReport(
            message, kAttachmentBadFieldReason, account, receivingURI, token, fromID,
            [this, message, token, completion](std::int64_t resultCode,
                                               const std::optional<platform::Error>& error) {
                const Value errorValue = error ? error->toValue() : Value();
                if (resultCode == 0)
                    SVX_LOG_DEFAULT(
                        kLogCategory, "Finished sending download (bad field) error: %d %@ to token: %@",
                        static_cast<int>(kAttachmentBadFieldReason), errorValue, tokenForLog(token));
                else
                    SVX_LOG_ERROR(
                        kLogCategory, "** Failed sending download (bad field) error: %d %@ to token: %@",
                        static_cast<int>(kAttachmentBadFieldReason), errorValue, tokenForLog(token));
                completion(resultMap(message, std::nullopt));
                m_collaborators.messageLogEvent("decryption error type " +
                                                std::to_string(kAttachmentBadFieldReason));
            });
        return;
    }
    m_collaborators.receiveFileTransfer(
        platform::stringGUID(), topic, path->string(), *url, *owner, *signature,
        [](std::int64_t received, std::int64_t total, std::int64_t bps) {
            SVX_LOG_DEFAULT("Attachments", "Attachment data download updated to %lld of %lld (%lld bps)",
                            static_cast<long long>(received), static_cast<long long>(total),
                            static_cast<long long>(bps));
        },
        [this, message, topic, fromID, guid, completion](const std::string&, const std::string& at,
                                                         bool success,
                                                         const std::optional<platform::Error>& error) {
            std::optional<Data> bytes;
            if (success) {
                SVX_LOG_DEFAULT(kLogCategory, "retrieved message data for incoming attachent message");
                if (auto read = platform::files::readFile(at, kMaxAttachmentSize))
                    bytes = std::move(*read);
            }
            // Read or failed, the download has served: it must not fill the temporary directory.
            std::error_code removeError;
            if (!std::filesystem::remove(at, removeError) && removeError)
                SVX_LOG_ERROR(kLogCategory, "Could not remove downloaded attachment file %@: %@", at,
                              removeError.message());
            if (!bytes) {
                SVX_LOG_ERROR(kLogCategory,
                              "Failed to grab message data for message ID: %@ from: %@ error %@", guid,
                              fromID, error ? error->toValue() : Value());
                completion(resultMap(message, std::nullopt));
                return;
            }
            optionallyDecryptMessage(message, bytes, topic, fromID, true, completion);
        });
}

}  // namespace svx
