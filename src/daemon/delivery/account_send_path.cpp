#include "daemon/delivery/account_send_path.h"

#include <memory>
#include <utility>

#include "daemon/delivery/account_top_level_send.h"
#include "platform/log.h"
#include "platform/queue.h"

namespace svx {

namespace {
constexpr const char* kLogCategory = "Delivery";
}  // namespace

SVXDAccountSendPath& SVXDAccountSendPath::sharedInstance() {
    static auto* instance = new SVXDAccountSendPath();
    return *instance;
}

void SVXDAccountSendPath::sendMessageWithSendParameters(const SVXSendParameters& parameters) {
    ++m_sends;
    auto collaborators = m_collaborators ? *m_collaborators : SVXDAccountSend::sharedSendCollaborators();
    auto* mainQueue = collaborators.mainQueue ? collaborators.mainQueue : &platform::Queue::main();
    mainQueue->async([parameters = SVXSendParameters(parameters),
                      collaborators = std::move(collaborators)]() mutable {
        // The platform's callbacks leave with the parameters; the send gets its own.
        auto willSend = std::exchange(parameters.willSendBlock, nullptr);
        auto completion = std::exchange(parameters.completionBlock, nullptr);
        auto account = collaborators.accountWithUniqueID
                           ? collaborators.accountWithUniqueID(parameters.accountUniqueID)
                           : nullptr;
        if (!account) {
            SVX_LOG_ERROR(kLogCategory, "No account found for ID: %@, not sending",
                          parameters.accountUniqueID);
            if (completion)
                completion(false, platform::Error(SVXDAccountSend::SVXSendErrorDomain,
                                                  SVXDAccountSend::kSVXSendErrorNoAccount));
            return;
        }
        // A will-send only for a caller who gave one: the send collects what devices report of
        // their properties only for a caller who is told.
        SVXDAccountSend::SendWillSendBlock sendWillSend;
        if (willSend) {
            auto willSendOnce = std::make_shared<SVXSendParameters::WillSendBlock>(std::move(willSend));
            sendWillSend = [willSendOnce](const std::vector<std::string>&, const std::vector<std::string>&,
                                          const SVXRegistrationPropertyMap&) {
                if (auto block = std::exchange(*willSendOnce, nullptr))
                    block();
            };
        }
        auto completionOnce = std::make_shared<SVXSendParameters::CompletionBlock>(std::move(completion));
        SVXDAccountSend::sendMessageWithSendParameters(
            account, std::move(parameters), std::move(sendWillSend),
            [completionOnce](std::int64_t code, const std::optional<platform::Error>& error, bool lastCall) {
                if (!lastCall)
                    return;
                auto block = std::exchange(*completionOnce, nullptr);
                if (!block)
                    return;
                // A failing code without an error record still reaches the caller as an error.
                if (code != 0 && !error)
                    block(false, platform::Error(SVXDAccountSend::SVXSendErrorDomain, code));
                else
                    block(code == 0, error);
            },
            collaborators);
    });
}

}  // namespace svx
