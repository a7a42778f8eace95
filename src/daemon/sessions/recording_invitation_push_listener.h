// For the invitation push handler's tests and fuzz target: a listener that notes every push it
// hears, by kind, with its values after the handler (absent ones as null, numbers as numbers).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/sessions/invitation_push_handler.h"
#include "platform/value.h"

namespace svx::testing_support {

class RecordingInvitationPushListener : public SVXInvitationPushHandlerListener {
  public:
    struct Call {
        std::string push;
        std::vector<platform::Value> values;
    };
    std::vector<Call> calls;
    // Runs inside each call, after it is noted.
    std::function<void()> during;

    static platform::Value shown(const OptionalData& v) {
        return v ? platform::Value(*v) : platform::Value();
    }
    static platform::Value shown(const OptionalString& v) {
        return v ? platform::Value(*v) : platform::Value();
    }
    static platform::Value shown(const OptionalDict& v) {
        return v ? platform::Value(*v) : platform::Value();
    }
    static platform::Value shown(const std::string& v) { return platform::Value(v); }
    static platform::Value shown(std::int32_t v) { return platform::Value(v); }
    static platform::Value shown(const platform::Value& v) { return v; }

    void handlerSessionInitated(SVXInvitationPushHandler&, const OptionalData& a, const std::string& b,
                                const OptionalString& c, const OptionalString& d, const OptionalString& e,
                                const OptionalString& f, const OptionalData& g, std::int32_t h,
                                const OptionalData& i, const OptionalData& j, const OptionalDict& k,
                                const OptionalData& l) override {
        note("initiate", a, b, c, d, e, f, g, h, i, j, k, l);
    }
    void handlerSessionAccepted(SVXInvitationPushHandler&, const OptionalData& a, const std::string& b,
                                const OptionalString& c, const OptionalString& d, const OptionalData& e,
                                std::int32_t f, const OptionalData& g, const OptionalData& h, std::int32_t i,
                                const OptionalData& j, const OptionalData& k, const OptionalData& l,
                                const OptionalData& m, std::int32_t n, const OptionalData& o, std::int32_t p,
                                const OptionalDict& q, const OptionalData& r) override {
        note("accept", a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r);
    }
    void handlerSessionRejected(SVXInvitationPushHandler&, const OptionalData& a, const std::string& b,
                                const OptionalString& c, const OptionalData& d, std::int32_t e,
                                const OptionalDict& f, const OptionalData& g) override {
        note("reject", a, b, c, d, e, f, g);
    }
    void handlerSessionCancelled(SVXInvitationPushHandler&, const OptionalData& a, const std::string& b,
                                 const OptionalString& c, std::int32_t d, const OptionalDict& e,
                                 const OptionalData& f) override {
        note("cancel", a, b, c, d, e, f);
    }
    void handlerRelayInitiated(SVXInvitationPushHandler&, const OptionalData& a, const std::string& b,
                               const OptionalString& c, const OptionalData& d, std::int32_t e,
                               const OptionalData& f, const OptionalData& g, const OptionalData& h,
                               const OptionalData& i, std::int32_t j, const OptionalData& k, std::int32_t l,
                               const OptionalDict& m, const OptionalData& n) override {
        note("relay initiate", a, b, c, d, e, f, g, h, i, j, k, l, m, n);
    }
    void handlerRelayUpdated(SVXInvitationPushHandler&, const OptionalData& a, const std::string& b,
                             const OptionalString& c, const OptionalData& d, std::int32_t e,
                             const OptionalData& f, const OptionalData& g, const OptionalData& h,
                             const OptionalData& i, const OptionalData& j, std::int32_t k,
                             const OptionalDict& l, const OptionalData& m) override {
        note("relay update", a, b, c, d, e, f, g, h, i, j, k, l, m);
    }
    void handlerRelayCancelled(SVXInvitationPushHandler&, const OptionalData& a, const std::string& b,
                               const OptionalString& c, std::int32_t d, const OptionalData& e,
                               const OptionalData& f, const OptionalData& g, const OptionalData& h,
                               std::int32_t i, const OptionalData& j, std::int32_t k,
                               const platform::Value& l, const OptionalDict& m,
                               const OptionalData& n) override {
        note("relay cancel", a, b, c, d, e, f, g, h, i, j, k, l, m, n);
    }
    void handlerIncomingMessage(SVXInvitationPushHandler&, const OptionalData& a, const std::string& b,
                                const OptionalString& c, std::int32_t d, const OptionalDict& e,
                                const OptionalData& f) override {
        note("send message", a, b, c, d, e, f);
    }

  private:
    template <class... Args>
    void note(const char* push, const Args&... values) {
        calls.push_back({push, {shown(values)...}});
        if (during)
            during();
    }
};

}  // namespace svx::testing_support
