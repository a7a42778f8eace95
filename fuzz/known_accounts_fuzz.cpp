// The daemon's callbacks as a client process takes them into its accounts: the bytes as a binary
// property list holding one message body or a list of them, each decoded against the daemon's
// callback protocol and applied in turn. What is kept must stay well formed: unique enabled IDs,
// and accounts with an ID.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <span>
#include <string>

#include "client/known_accounts.h"
#include "platform/plist.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_message.h"
#include "protocol/daemon_protocol.h"

namespace {

namespace qlm = svx::platform::qlm;
using svx::platform::Value;

void apply(svx::SVXKnownAccounts& known, const Value& body) {
    if (!body.asDict())
        return;
    auto callback = qlm::decodeInvocation(qlm::Message(*body.asDict()), svx::SVXDaemonListenerProtocol());
    if (!callback)
        return;
    for (const std::string& service : known.apply(*callback)) {
        const auto enabled = known.enabledAccounts(service);
        if (std::set<std::string>(enabled.begin(), enabled.end()).size() != enabled.size())
            std::abort();
        for (const auto& account : known.accounts(service))
            if (account.uniqueID.empty())
                std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto decoded = svx::platform::plist::decodeBinary(std::span<const std::uint8_t>(data, size));
    if (!decoded)
        return 0;
    svx::SVXKnownAccounts known;
    if (const Value::Array* bodies = decoded->asArray()) {
        for (const Value& body : *bodies)
            apply(known, body);
    } else {
        apply(known, *decoded);
    }
    return 0;
}
