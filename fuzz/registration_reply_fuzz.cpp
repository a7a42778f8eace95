// Feeds hostile replies to the registration center's reply reading: the bytes are a property
// list taken as the reply map, the first byte's low bits the overall result code's row. Reading
// must not crash, and every record it reports on must be one that was sent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>

#include "daemon/registration/control/registration_test_support.h"
#include "daemon/registration/server/orvale_svx_registration_center.h"
#include "daemon/registration/server/registration_message.h"
#include "daemon/registration/server/registration_reply_processing.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_delivery_recording.h"
#include "platform/plist.h"
#include "platform/preferences.h"
#include "platform/registration_metrics.h"

namespace {

using namespace svx;

// Both callbacks, success and failure, go through the same check, so a record's outcome doesn't
// matter here, only which record is named. A mismatch aborts the process, which the fuzzer records
// as a crash.
class CheckingListener : public SVXOrvaleSVXRegistrationCenterListener {
  public:
    explicit CheckingListener(std::vector<std::shared_ptr<SVXOrvaleRegistration>> sent)
        : m_sent(std::move(sent)) {}
    void centerSucceededRegistration(SVXOrvaleSVXRegistrationCenter&,
                                     const std::shared_ptr<SVXOrvaleRegistration>& r) override {
        check(r);
    }
    void centerFailedRegistration(SVXOrvaleSVXRegistrationCenter&,
                                  const std::shared_ptr<SVXOrvaleRegistration>& r, SVXRegistrationError,
                                  const std::optional<platform::Value::Dict>&) override {
        check(r);
    }

  private:
    void check(const std::shared_ptr<SVXOrvaleRegistration>& r) const {
        // Compares shared pointers, not contents: a fresh record with equal fields still counts as
        // foreign, and so does a null one, since the list holds none.
        for (const auto& s : m_sent)
            if (s == r)
                return;
        std::fprintf(stderr, "registration_reply_fuzz: a record that was not sent was reported\n");
        std::abort();
    }
    std::vector<std::shared_ptr<SVXOrvaleRegistration>> m_sent;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The eight entries match the mask of 7 below, so the index can't leave the table. Four of
    // them are 0, so half of all first bytes give code 0; a first byte of 0x0D gives index 5,
    // hence 5068.
    constexpr std::int32_t kCodes[] = {0, 0, 0, 0, 1, 5068, 5006, 5092};
    const std::int32_t code = kCodes[data[0] & 7];
    platform::Result<platform::Value> decoded = platform::plist::decode(std::span(data + 1, size - 1));
    // Leaves before the costlier setup, and makes the two dereferences of asDict() further down
    // valid.
    if (!decoded || !decoded->asDict())
        return 0;

    // Declared ahead of the center and the processing, which are given raw pointers to several of
    // these locals; destruction runs in reverse, so the locals outlive both.
    platform::ManualDispatcher dispatcher;
    testing::RecordWorld world;
    platform::InMemoryPreferences preferences;
    platform::PushHandler pushHandler;
    platform::RecordingRegistrationMetricsLogger metrics;
    auto center = SVXOrvaleSVXRegistrationCenter::create(
        {.httpDelivery = std::make_shared<platform::RecordingMessageDelivery>(),
         .pushHandler = &pushHandler,
         .metrics = &metrics,
         .network = &world.network,
         .alertPreferences = &preferences});
    std::vector<std::shared_ptr<SVXOrvaleRegistration>> sent;
    // One record of each type, with differing main ID, service and user ID, so a reply has two
    // distinct records to be matched against.
    for (std::int64_t type : {kSVXOrvaleRegistrationTypePhoneNumber, kSVXOrvaleRegistrationTypeVqdID}) {
        auto r = world.record(type);
        r->setMainID(type == kSVXOrvaleRegistrationTypeVqdID ? "a@example.com" : "+15550001");
        r->setServiceType(type == kSVXOrvaleRegistrationTypeVqdID ? "Vistro" : "Quillo");
        r->setSvxUserID(type == kSVXOrvaleRegistrationTypeVqdID ? "D:1" : "P:+15550001");
        r->setProfileID("profile");
        sent.push_back(r);
    }
    // The listener copies the vector but shares the records, so its pointer comparison holds for
    // those passed to the processing below.
    auto listener = std::make_shared<CheckingListener>(sent);
    center->addListener(listener);

    SVXRegistrationReplyProcessing processing({.preferences = &preferences,
                                               .deviceSupport = &world.device,
                                               .didRegisterIdentity = [] {},
                                               .registerInfo = [](const auto&) {}});
    auto message = std::make_shared<SVXRegistrationMessage>();
    // The same map is given twice, to the message here and as the result dictionary in the call
    // below.
    message->handleResponseDictionary(*decoded->asDict());
    processing.processRegistrationMessage(*center, {.message = message,
                                                    .sentRegistrations = sent,
                                                    .descriptionString = "registration",
                                                    .resultCode = code,
                                                    .resultDictionary = *decoded->asDict()});
    // Runs whatever was queued on the dispatcher while the listener is still attached, so late
    // reports are checked too.
    dispatcher.runUntilIdle();
    center->removeListener(listener.get());
    return 0;
}
