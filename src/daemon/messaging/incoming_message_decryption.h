// The decryption step of the remote incoming road: a plain payload passes through; an encrypted
// one is opened by the account that owns the addressed alias, with one retry 2 s after a failure
// (the sender's cached peer tokens forgotten first) and, after the second failure, one decryption
// error report (command 120) to the sender. Attachment messages (command 104) decrypt their
// descriptor, download the file it names and decrypt those bytes the same way. Decryption error
// reports from peers are handled here too. Main queue only: the callers, the accounts' answers and
// the delayed retry all run there.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "daemon/messaging/incoming_remote_collaborators.h"
#include "platform/log_limiter.h"
#include "platform/value.h"

namespace svx {

class SVXDaemonIncomingMessageDecryption {
  public:
    using Dict = platform::Value::Dict;
    using Data = platform::Value::Data;
    // The decryption result map, or none.
    using Completion = std::function<void(const std::optional<Dict>& result)>;

    // `collaborators` must outlive the object and every answer it gives.
    explicit SVXDaemonIncomingMessageDecryption(const SVXDIncomingRemoteCollaborators& collaborators)
        : m_collaborators(collaborators) {}

    // Decrypts `encryptedData` or, without it, the message's "P". Some failures never answer
    // (no service for the topic); the caller's work item ends at its time-out then.
    void optionallyDecryptMessage(const Dict& message, const std::optional<Data>& encryptedData,
                                  const std::string& topic, const std::string& fromID, bool allowRetry,
                                  Completion completion) const;
    // Command 104: the descriptor, the download, then the decryption of the downloaded bytes.
    void handleIncomingAttachmentMessage(const Dict& message, const std::string& topic,
                                         const std::string& fromID, Completion completion) const;
    // A decryption error report from a peer (command 120): logs, tells the encryption controller
    // and forgets the reporter's tokens by the reason; answers the result map with the
    // show-peer-errors flag added.
    Dict handleIncomingErrorReport(const Dict& message, const Dict& resultMap, const std::string& fromID,
                                   const std::string& queryService) const;

  private:
    // {push message, "E", decrypted data when given}.
    static Dict resultMap(const Dict& message, const std::optional<Data>& decrypted);
    struct Addressee {
        std::shared_ptr<SVXDService> service;
        std::shared_ptr<SVXDAccount> account;
    };
    // The service of the topic and its account for "tP", which must register with its directory
    // handle or hold the alias. None without either: with no service nothing is answered, with no
    // such account none is (both logged).
    std::optional<Addressee> addressee(const std::string& topic, const std::string& receivingURI,
                                       const Completion& completion) const;
    // Sends the report for the message to the sender, then calls `sent` with the send's outcome.
    void sendErrorReport(const Dict& message, std::int64_t reason,
                         const std::shared_ptr<SVXDAccount>& account, const std::string& receivingURI,
                         const std::optional<Data>& token, const std::string& fromID,
                         SVXDIncomingRemoteCollaborators::SendCompletion sent) const;
    // After a failure that is final: the report, the dependent check when the sender is the
    // receiving URI, then the answer without decrypted data once the report's send completed.
    void reportFailure(const Dict& message, std::int64_t errorType,
                       const std::shared_ptr<SVXDAccount>& account, const std::string& receivingURI,
                       const std::optional<Data>& token, const std::string& fromID, bool attachment,
                       Completion completion) const;
    void startDownload(const Dict& message, const Dict& descriptor, const std::string& topic,
                       const std::string& fromID, const std::string& guid,
                       const std::shared_ptr<SVXDAccount>& account, const std::string& receivingURI,
                       const std::optional<Data>& token, Completion completion) const;

    const SVXDIncomingRemoteCollaborators& m_collaborators;
    // Anyone who can push may send plain descriptors at will; their refusals are logged sparingly.
    mutable platform::LogLimiter m_plainDescriptorLog;
};

}  // namespace svx
