#include "agents/credentials/credentials_account_sync_relay.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace svx {
namespace {

using platform::Value;

TEST(CredentialsAccountSyncRelayTest, SyncMessageReachesTheTwinsDaemonAndIsAcknowledged) {
    std::vector<Value::Dict> daemonReceived;
    SVXCredentialsAccountSyncRelay* watchSide = nullptr;
    SVXCredentialsAccountSyncRelay phone({
        .sendToPairedDevice =
            [&](const Value::Dict& message) {
                watchSide->incomingMessage(message);
                return true;
            },
        .incomingAccountSyncMessage = [&](const Value::Dict& sync) { daemonReceived.push_back(sync); },
    });
    SVXCredentialsAccountSyncRelay watch({
        .sendToPairedDevice =
            [&](const Value::Dict& message) {
                phone.incomingMessage(message);
                return true;
            },
        .incomingAccountSyncMessage = {},
    });
    watchSide = &watch;

    const Value::Dict sync{{"k", Value(1)}};
    std::optional<bool> acknowledged;
    watch.sendAccountSyncMessage(sync, "ID-1", [&](bool success) { acknowledged = success; });
    ASSERT_EQ(daemonReceived.size(), 1u);
    EXPECT_EQ(Value(daemonReceived[0]), Value(sync));
    EXPECT_EQ(acknowledged, true);
    EXPECT_EQ(watch.pendingRequestCount(), 0u);

    // What the twin may not send: no command, a payload that is not a map, an answer to nothing.
    const Value::Dict malformed[] = {
        {{SVXRemoteCredentialKeySyncPayload, Value(sync)}},
        {{SVXRemoteCredentialKeyCommand, Value("15")}, {SVXRemoteCredentialKeySyncPayload, Value(sync)}},
        {{SVXRemoteCredentialKeyCommand, Value(15)},
         {SVXRemoteCredentialKeySyncPayload, Value(Value::Array{})}},
        {{SVXRemoteCredentialKeyCommand, Value(16)}, {SVXRemoteCredentialKeyUniqueID, Value(7)}},
    };
    for (const auto& message : malformed)
        phone.incomingMessage(message);
    EXPECT_EQ(daemonReceived.size(), 1u);
}

TEST(CredentialsAccountSyncRelayTest, MessageThatCannotGoOutFailsAtOnce) {
    SVXCredentialsAccountSyncRelay relay({
        .sendToPairedDevice = [](const Value::Dict&) { return false; },
        .incomingAccountSyncMessage = {},
    });
    std::optional<bool> result;
    relay.sendAccountSyncMessage({}, "ID-1", [&](bool success) { result = success; });
    EXPECT_EQ(result, false);
    EXPECT_EQ(relay.pendingRequestCount(), 0u);
}

}  // namespace
}  // namespace svx
