// OTR packets and protected messages arrive from the paired device over the local link, where
// anything may be sent: the bytes go to a session in each state of the exchange, as a packet and
// as a protected message. Nothing may crash or read out of bounds, a refused packet leaves its
// reply empty, and no bytes the fuzzer makes open as a message of a ready session (it holds no
// key to forge one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/otr_session.h"

namespace {

using namespace svx::platform;

void check(bool condition) {
    if (!condition)
        std::abort();
}

struct Sessions {
    // Serialized: fresh, awaiting a reply, awaiting the confirmation, ready.
    std::vector<Value::Data> stored;
    std::vector<otr::SessionRef> live;

    Sessions() {
        auto a = *obrelle::createFullIdentity(CredentialProtectionClass::Always);
        auto b = *obrelle::createFullIdentity(CredentialProtectionClass::Always);
        auto initiator =
            *otr::OTRSessionCreate(a, *obrelle::copyPublicIdentity(*b), otr::kOTRSessionFlagsDaemon);
        auto responder =
            *otr::OTRSessionCreate(b, *obrelle::copyPublicIdentity(*a), otr::kOTRSessionFlagsDaemon);
        auto keep = [this](const otr::Session& session) {
            Value::Data bytes;
            check(otr::OTRSessionAppendSerialization(session, bytes) == otr::kOTRStatusSuccess);
            stored.push_back(bytes);
        };
        keep(*responder);
        Value::Data start, reply, confirm, none;
        check(otr::OTRSessionAppendStartPacket(*initiator, start) == otr::kOTRStatusSuccess);
        keep(*initiator);
        check(otr::OTRSessionProcessPacket(*responder, start, reply) == otr::kOTRStatusSuccess);
        keep(*responder);
        check(otr::OTRSessionProcessPacket(*initiator, reply, confirm) == otr::kOTRStatusSuccess);
        check(otr::OTRSessionProcessPacket(*responder, confirm, none) == otr::kOTRStatusSuccess);
        keep(*responder);
        for (std::size_t i = 0; i < stored.size(); ++i)
            live.push_back(restore(i));
    }

    otr::SessionRef restore(std::size_t index) const {
        auto session = otr::OTRSessionCreateFromData(stored[index]);
        check(session.ok());
        return *session;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Sessions sessions;
    const std::span<const std::uint8_t> bytes(data, size);
    for (std::size_t i = 0; i < sessions.live.size(); ++i) {
        otr::Session& session = *sessions.live[i];
        Value::Data reply;
        const otr::OTRStatus status = otr::OTRSessionProcessPacket(session, bytes, reply);
        if (status != otr::kOTRStatusSuccess)
            check(reply.empty());
        Value::Data exposed;
        const otr::OTRStatus opened = otr::OTRSessionVerifyAndExposeMessage(session, bytes, exposed);
        check(opened != otr::kOTRStatusSuccess && exposed.empty());
        // A packet that moved the session on: back to the stored state for the next input.
        if (status == otr::kOTRStatusSuccess)
            sessions.live[i] = sessions.restore(i);
    }
    return 0;
}
