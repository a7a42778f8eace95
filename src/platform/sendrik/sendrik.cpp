#include "platform/sendrik.h"

#include <mutex>

namespace svx::platform {

namespace {

// A device without a media engine: calls get IDs, but producing connection data and starting
// fail with the same clear error, and nothing is ever reported.
class UnavailableSendrik final : public Sendrik {
  public:
    void setDelegate(std::weak_ptr<SendrikDelegate>) override {}
    std::int32_t initializeNewCall() override { return ++m_lastCallID; }
    void setPeerCN(const std::string&, std::int32_t) override {}
    void inviteDictionaryForCallID(std::int32_t, const std::optional<Value::Dict>&, double,
                                   InviteCompletion completion, Queue& queue) override {
        if (completion)
            queue.async(
                [completion = std::move(completion)] { completion(std::nullopt, unavailableError()); });
    }
    void setPeerProtocolVersion(std::uint32_t, std::int32_t) override {}
    bool startConnectionWithCallID(std::int32_t, const std::optional<Value::Dict>&, bool,
                                   const std::optional<Value::Dict>&, bool, const VCCapabilities&,
                                   std::optional<Error>& error) override {
        error = unavailableError();
        return false;
    }
    void stopCallID(std::int32_t) override {}
    bool sendData(const Value::Data&, std::int32_t, bool) override { return false; }
    std::uint32_t natType() const override { return 0; }

  private:
    std::int32_t m_lastCallID = 0;
};

std::mutex& engineClassMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<Sendrik::EngineClass>& engineClassOverride() {
    static std::optional<Sendrik::EngineClass> engineClass;
    return engineClass;
}

}  // namespace

Sendrik::EngineClass Sendrik::engineClass() {
    std::lock_guard lock(engineClassMutex());
    if (engineClassOverride())
        return *engineClassOverride();
    return [] { return std::make_shared<UnavailableSendrik>(); };
}

void Sendrik::setEngineClassForTesting(std::optional<EngineClass> engineClass) {
    std::lock_guard lock(engineClassMutex());
    engineClassOverride() = std::move(engineClass);
}

Error Sendrik::unavailableError() {
    return Error::withDescription(kSendrikErrorDomain, kSendrikErrorUnavailable,
                                  "This device has no media-conferencing engine");
}

}  // namespace svx::platform
