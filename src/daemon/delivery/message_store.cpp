#include "daemon/delivery/message_store.h"

#include <cstdlib>
#include <string>

#include "platform/log.h"

namespace svx {

SVXDMessageStore::SVXDMessageStore(SVXDataProtectionClass dataProtectionClass)
    : m_dataProtectionClass(dataProtectionClass),
      m_queue(platform::Queue::createSerial("SVXDMessageStore-" + std::to_string(dataProtectionClass))) {}

SVXDMessageStore& SVXDMessageStore::sharedInstanceForDataProtectionClass(
    SVXDataProtectionClass dataProtectionClass) {
    // Each store is created on first use and never destroyed.
    switch (dataProtectionClass) {
        case kSVXDataProtectionClassC: {
            static SVXDMessageStore* store = new SVXDMessageStore(kSVXDataProtectionClassC);
            return *store;
        }
        case kSVXDataProtectionClassA: {
            static SVXDMessageStore* store = new SVXDMessageStore(kSVXDataProtectionClassA);
            return *store;
        }
        case kSVXDataProtectionClassD: {
            static SVXDMessageStore* store = new SVXDMessageStore(kSVXDataProtectionClassD);
            return *store;
        }
    }
    // Handing out another class's store would mix messages of different protection.
    SVX_LOG_FAULT("MessageStore", "No message store for data protection class %d",
                  static_cast<int>(dataProtectionClass));
    std::abort();
}

void SVXDMessageStore::deletePostponedMessages() {
    SVX_LOG_DEBUG("MessageStore", "Deleting postponed messages (class %d): none stored",
                  static_cast<int>(m_dataProtectionClass));
}

void SVXDMessageStore::markOutgoingMessagesAsUnsentIncludingClassD(bool includingClassD) {
    SVX_LOG_DEBUG("MessageStore",
                  "Marking outgoing messages as unsent (class %d, including class D: %@): none stored",
                  static_cast<int>(m_dataProtectionClass), includingClassD ? "YES" : "NO");
}

}  // namespace svx
