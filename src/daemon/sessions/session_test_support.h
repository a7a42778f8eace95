// For the sessions' tests: what stands in for the media engine, which Linux lacks.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/sessions/session.h"
#include "platform/push_identity.h"
#include "platform/queue.h"
#include "platform/sendrik.h"
#include "platform/session_message_keys.h"
#include "platform/value.h"

namespace svx::testing_support {

// The media engine is the one thing Linux lacks: this one answers every invite with fixed
// connection data and takes every start.
class AnsweringEngine : public platform::Sendrik {
  public:
    void setDelegate(std::weak_ptr<platform::SendrikDelegate>) override {}
    std::int32_t initializeNewCall() override { return ++m_callID; }
    void setPeerCN(const std::string&, std::int32_t) override {}
    void inviteDictionaryForCallID(std::int32_t, const std::optional<platform::Value::Dict>&, double,
                                   InviteCompletion completion, platform::Queue& queue) override {
        queue.async([completion] {
            completion(platform::Value::Dict{{platform::SendrikInviteDataConnectionBlob,
                                              platform::Value(platform::Value::Data{0xC1, 0xC2})},
                                             {platform::SendrikInviteDataSKEBlob,
                                              platform::Value(platform::Value::Data{0x5E})}},
                       std::nullopt);
        });
    }
    void setPeerProtocolVersion(std::uint32_t, std::int32_t) override {}
    bool startConnectionWithCallID(std::int32_t, const std::optional<platform::Value::Dict>&, bool,
                                   const std::optional<platform::Value::Dict>&, bool,
                                   const platform::VCCapabilities&,
                                   std::optional<platform::Error>&) override {
        return true;
    }
    void stopCallID(std::int32_t) override {}
    bool sendData(const platform::Value::Data&, std::int32_t, bool) override { return true; }
    std::uint32_t natType() const override { return 0; }

  private:
    std::int32_t m_callID = 0;
};

class NoIdentity : public platform::PushIdentitySource {
  public:
    std::optional<platform::PushIdentity> copyIdentity() override { return std::nullopt; }
};

// What the session controller makes of an INVITATION from `sender` (the payload as it arrived).
inline std::shared_ptr<SVXDSession> incomingSession(const std::string& accountID,
                                                    const platform::Value::Dict& invitation,
                                                    const std::string& sender,
                                                    SVXDSession::Collaborators collaborators) {
    const auto& at = [&](const char* key) { return invitation.at(key); };
    auto session = std::make_shared<SVXDSession>(
        accountID, std::set<std::string>{sender}, 0, *at(platform::SVXDSessionMessageSessionID).asString(),
        false, *at(platform::SVXDSessionMessageVersion).asIntegral(), "", std::move(collaborators));
    session->setRemoteBlob(*at(platform::SVXDSessionMessageBlob).asData());
    if (session->isLegacy()) {
        const platform::Value::Data& key = *at(platform::SVXDSessionMessageKeyMaterial).asData();
        SVXDSession::KeyMaterial bytes;
        std::copy_n(key.begin(), bytes.size(), bytes.begin());
        session->setKeyMaterial(bytes);
        session->setSSRCRecv(
            static_cast<std::uint32_t>(*at(platform::SVXDSessionMessageSelfSSRC).asIntegral()));
        session->setSeqRecvStart(
            static_cast<std::uint16_t>(*at(platform::SVXDSessionMessageSelfSeqStart).asIntegral()));
    }
    return session;
}

}  // namespace svx::testing_support
