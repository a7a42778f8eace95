// The daemon's own error message to a peer: sent when an incoming message cannot be decrypted or
// its attachment cannot be fetched. It goes straight to the account's send, without the message
// store, from the account's caller ID, to the destinations with the self alias resolved, and
// expires its time-out after it was sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/delivery/account_send_collaborators.h"
#include "platform/aggregate_fields.h"
#include "platform/value.h"

namespace svx {

class SVXDAccount;

class SVXDaemonErrorMessageSender {
  public:
    // What the account is given: the fields an error message sets (it never asks for delivery
    // status, never encrypts the payload, has no message UUID and is not local delivery).
    struct AccountMessage {
        platform::Value::Dict message;
        std::string fromID;
        std::vector<std::string> destinations;
        bool useDictAsTopLevel = false;
        std::optional<platform::Value::Data> dataToEncrypt;
        bool wantsResponse = false;
        platform::Date expirationDate;
        std::optional<std::int64_t> command;
        std::int64_t priority = 200;
    };

    struct Collaborators {
        // The account registry (main queue).
        std::function<std::shared_ptr<SVXDAccount>(const std::string& uniqueID)> accountWithUniqueID;
        // The account's older send entry; it may throw.
        std::function<void(const std::shared_ptr<SVXDAccount>& account, const AccountMessage& message,
                           SVXDAccountSend::SendCompletionBlock completion)>
            sendMessage;

        template <class Visitor>
        static void forEachHook(const Collaborators& collaborators, Visitor&& visit);
    };
    // The shared account registry and the account's production send.
    static Collaborators sharedCollaborators();
    template <class Visitor>
    static void forEachHook(const Collaborators& collaborators, Visitor&& visit) {
        Collaborators::forEachHook(collaborators, visit);
    }

    explicit SVXDaemonErrorMessageSender(Collaborators collaborators = sharedCollaborators());

    // On the caller's queue. Without the account, or when the account's send throws, the
    // completion is never called; otherwise it gets each of the account's results unchanged.
    void sendErrorMessage(const platform::Value::Dict& message, const std::string& fromID,
                          const std::vector<std::string>& toDestinations,
                          const std::string& usingAccountWithUniqueID, bool useDictAsTopLevel,
                          const std::optional<platform::Value::Data>& dataToEncrypt, bool wantsResponse,
                          double timeout, std::optional<std::int64_t> command, std::int64_t priority,
                          SVXDAccountSend::SendCompletionBlock completionBlock);

  private:
    const Collaborators m_collaborators;
};

inline constexpr auto kSVXDaemonErrorMessageSenderHooks = std::tuple{
    SVX_NAMED_FIELD(SVXDaemonErrorMessageSender::Collaborators, accountWithUniqueID),
    SVX_NAMED_FIELD(SVXDaemonErrorMessageSender::Collaborators, sendMessage),
};
static_assert(platform::aggregateFieldCount<SVXDaemonErrorMessageSender::Collaborators> ==
                  std::tuple_size_v<decltype(kSVXDaemonErrorMessageSenderHooks)>,
              "every member of SVXDaemonErrorMessageSender::Collaborators belongs in its hook table");

template <class Visitor>
void SVXDaemonErrorMessageSender::Collaborators::forEachHook(const Collaborators& collaborators,
                                                             Visitor&& visit) {
    platform::visitNamedFields(collaborators, kSVXDaemonErrorMessageSenderHooks, visit);
}

}  // namespace svx
