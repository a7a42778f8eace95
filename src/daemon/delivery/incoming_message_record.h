// The rows of `incoming_message`: the incoming messages kept while they cannot be handed to
// clients yet. Created one at a time, read back the newest few at a time (oldest of them first),
// deleted by GUID once delivered. Every operation takes the class of the database it acts on last;
// a class without a record store runs nothing (creation and the listing give none, a deletion is
// lost).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/core/data_protection_class.h"
#include "daemon/delivery/message_record_handle.h"
#include "platform/fornask.h"
#include "platform/value.h"

namespace svx {

class SVXIncomingMessageRecord : public SVXMessageRecordHandle {
  public:
    using SVXMessageRecordHandle::SVXMessageRecordHandle;
    // "<SVXIncomingMessageRecord 0x... [0x0]>{}".
    std::string description() const { return describe("SVXIncomingMessageRecord"); }
};
using SVXIncomingMessageRecordRef = std::shared_ptr<SVXIncomingMessageRecord>;

// A row as the bulk read gives it. The date is whole seconds since 2001-01-01; the message map is
// a binary property list.
struct SVXIncomingMessageRecordRow {
    std::int64_t rowID = -1;
    std::optional<std::string> guid;
    std::optional<std::string> topic;
    std::optional<std::string> fromID;
    std::optional<platform::Value::Data> messageData;
    std::int64_t date = 0;
    bool isLocal = false;
};

inline constexpr std::size_t kSVXIncomingMessageRecordColumnCount = 6;
// The layer's property index of each column number (made once, thread-safely).
const std::vector<std::size_t>& SVXIncomingMessageRecordColumnIndexes();

// A handle holding the new row; none when the class has no store or the row could not be saved
// (a GUID already stored, for one).
SVXIncomingMessageRecordRef SVXIncomingMessageRecordCreateWithProperties(
    const std::optional<std::string>& guid, const std::optional<std::string>& topic,
    const std::optional<std::string>& fromID, const std::optional<platform::Value::Data>& messageData,
    std::int64_t date, bool isLocal, SVXDataProtectionClass dataProtectionClass);
bool SVXIncomingMessageRecordAddMessageRecord(const std::shared_ptr<platform::fornask::Record>& record,
                                              SVXDataProtectionClass dataProtectionClass);
// The newest `limit` rows with that is_local value, oldest first.
std::vector<SVXIncomingMessageRecordRef> SVXIncomingMessageRecordCopyMessagesUpToLimit(
    std::int64_t limit, std::int64_t isLocal, SVXDataProtectionClass dataProtectionClass);
// The message map of every row of the GUID becomes `messageData`; false when nothing was written
// (an empty GUID, no store, a failing write).
bool SVXIncomingMessageRecordSetMessageDataForGUID(const std::string& guid,
                                                   const platform::Value::Data& messageData,
                                                   SVXDataProtectionClass dataProtectionClass);
// Every row of the GUID; an empty GUID does nothing. Failures are not reported.
void SVXIncomingMessageRecordDeleteMessageForGUID(const std::optional<std::string>& guid,
                                                  SVXDataProtectionClass dataProtectionClass);

// --- reads through a handle (none, or 0, when the row is gone) ---
// The topic of every row with that GUID; a row without one gives the empty string. None for an
// empty GUID.
std::vector<std::string> SVXIncomingMessageRecordCopyTopicsForGUID(
    const std::string& guid, SVXDataProtectionClass dataProtectionClass);
std::optional<SVXIncomingMessageRecordRow> SVXIncomingMessageRecordBulkCopy(
    const SVXIncomingMessageRecordRef& message, SVXDataProtectionClass dataProtectionClass);
std::optional<std::string> SVXIncomingMessageRecordCopyGUID(const SVXIncomingMessageRecordRef& message,
                                                            SVXDataProtectionClass dataProtectionClass);
std::optional<std::string> SVXIncomingMessageRecordCopyGUIDUnlocked(
    const SVXIncomingMessageRecordRef& message, SVXDataProtectionClass dataProtectionClass);
std::optional<std::string> SVXIncomingMessageRecordCopyTopic(const SVXIncomingMessageRecordRef& message,
                                                             SVXDataProtectionClass dataProtectionClass);
std::optional<std::string> SVXIncomingMessageRecordCopyFromID(const SVXIncomingMessageRecordRef& message,
                                                              SVXDataProtectionClass dataProtectionClass);
std::int64_t SVXIncomingMessageRecordGetDate(const SVXIncomingMessageRecordRef& message,
                                             SVXDataProtectionClass dataProtectionClass);
std::int64_t SVXIncomingMessageRecordGetIdentifier(const SVXIncomingMessageRecordRef& message);
std::int64_t SVXIncomingMessageRecordGetRecordIdentifier(
    const std::shared_ptr<platform::fornask::Record>& record);

}  // namespace svx
