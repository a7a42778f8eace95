#include "certcollect/collector/status_writer.h"

#include "certcollect/collector/preferences_util.h"
#include "certcollect/collector/scheduler.h"
#include "certcollect/fqzcore/logger.h"
#include "platform/brimmond.h"

namespace svx::certcollect {

using platform::Value;

std::string BrvStatusWriter::statusForError(const std::optional<platform::Error>& error,
                                            std::int64_t attempt) {
    if (!error)
        return kBrvStatusComplete;
    if (error->domain() == kBrvSessionManagerErrorDomain) {
        if (error->code() == 4)
            return "Complete-Partial";
        if (error->code() == 3)
            return "Complete-Partial-Local";
        return platform::format("WaitingForRetry-%ld-ServerError", attempt);
    }
    if (error->domain() == kBrvFederateRequestErrorDomain)
        return platform::format("WaitingForRetry-%ld-InsufficientData-%ld", attempt, error->code());
    return "Complete-Partial-Local";
}

void BrvStatusWriter::resetStatus() {
    BrvPreferencesUtil::removeKey(kBrvSecStateKey, kBrvNotBackedUpDomain, kBrvSharedContainer);
    BrvPreferencesUtil::removeKey(kBrvSecStateKey, kBrvNotBackedUpDomain, kBrvInternalContainer);
}

void BrvStatusWriter::writeStatus(const std::optional<platform::Error>& error) {
    BrvScheduler& scheduler = BrvScheduler::sharedScheduler();
    const std::string status = statusForError(error, scheduler.currentRetryAttempt());
    const Value record(Value::Dict{{scheduler.osVersion(), Value(status)}});
    for (int container : {kBrvSharedContainer, kBrvInternalContainer}) {
        BrvPreferencesUtil::setObject(record, kBrvSecStateKey, kBrvNotBackedUpDomain, container);
        BrvPreferencesUtil::synchronizeDomain(kBrvNotBackedUpDomain, container, false);
    }
    if (auto posted = platform::Brimmond::shared().post(kBrvStatusChangedNotification); !posted)
        FQZ_LOG(3, "Could not post %s: %@", kBrvStatusChangedNotification, posted.error());
}

std::optional<std::string> BrvStatusWriter::savedInternalStatus() {
    const Value record =
        BrvPreferencesUtil::objectForKey(kBrvSecStateKey, kBrvNotBackedUpDomain, kBrvInternalContainer);
    if (record.asDict() == nullptr)
        return std::nullopt;
    const std::string* status = record[BrvScheduler::sharedScheduler().osVersion()].asString();
    return status != nullptr ? std::optional<std::string>(*status) : std::nullopt;
}

bool BrvStatusWriter::tessivarComplete() {
    return savedInternalStatus() == std::string(kBrvStatusComplete);
}

}  // namespace svx::certcollect
