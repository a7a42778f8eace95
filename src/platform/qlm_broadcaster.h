// One callback to a chosen set of clients: a proxy over a list of remote objects forwards every
// call made on it to each of them. A default-constructed proxy is nil and reaches nobody.
//
//     auto proxy = broadcaster.broadcastProxyForTargets(remoteObjects, context, kListenerProtocol);
//     proxy.call("accountAdded:", {accountInfo});
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/qlm_invocation.h"
#include "platform/qlm_message.h"
#include "platform/qlm_message_context.h"
#include "platform/qlm_protocol.h"
#include "platform/qlm_remote_object.h"
#include "platform/value.h"

namespace svx::platform::qlm {

// A value: copies forward to the same targets.
class BroadcastProxy {
  public:
    // Nil.
    BroadcastProxy() = default;

    bool isNil() const { return !m_protocol.has_value(); }
    std::size_t targetCount() const { return m_targets.size(); }
    const std::vector<std::shared_ptr<RemoteObject>>& targets() const { return m_targets; }
    // The context of the request being answered, if any. It names the caller on this side only,
    // so nothing of it is sent: it is kept for the log.
    const std::optional<MessageContext>& messageContext() const { return m_context; }

    // Checks the call against the protocol once (a refused call is sent to nobody), encodes it
    // once and sends it to each target of the list once per entry, in list order: a remote object
    // listed twice hears it twice. Null and no-longer-valid targets are skipped, a failed send is
    // logged and the others still get theirs. Gives the number of targets the call was queued to;
    // 0 for a nil proxy.
    Result<std::size_t> call(std::string_view selector, std::vector<Value> arguments,
                             const ObjectArguments& objects = {}) const;
    // Sends a message without the protocol encoding (an object message, say) the same way.
    std::size_t sendQLMObject(const Message& message) const;

    // "<BroadcastProxy SVXFooProtocol 3 targets context <MessageContext pid 12>>" or "<BroadcastProxy nil>".
    std::string description() const;

  private:
    friend class RemoteObjectBroadcaster;
    BroadcastProxy(std::vector<std::shared_ptr<RemoteObject>> targets, std::optional<MessageContext> context,
                   Protocol protocol)
        : m_targets(std::move(targets)), m_context(std::move(context)), m_protocol(std::move(protocol)) {}

    std::size_t sendToTargets(const Message& message, std::string_view what) const;

    std::vector<std::shared_ptr<RemoteObject>> m_targets;
    std::optional<MessageContext> m_context;
    std::optional<Protocol> m_protocol;  // none for nil
};

// Makes the proxies. Keeps no state: a proxy is made per request and used for its callbacks.
class RemoteObjectBroadcaster {
  public:
    // A proxy over `targets` (which may be empty: it then reaches nobody, but it is not nil).
    BroadcastProxy broadcastProxyForTargets(std::vector<std::shared_ptr<RemoteObject>> targets,
                                            std::optional<MessageContext> context,
                                            const Protocol& protocol) const;
};

}  // namespace svx::platform::qlm
