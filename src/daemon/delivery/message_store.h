// The stored incoming and outgoing messages of one data-protection class.
#pragma once

#include <memory>

#include "daemon/core/data_protection_class.h"
#include "platform/queue.h"

namespace svx {

class SVXDMessageStore {
  public:
    // A store with its own serial queue, "SVXDMessageStore-<class number>".
    explicit SVXDMessageStore(SVXDataProtectionClass dataProtectionClass);
    SVXDMessageStore(const SVXDMessageStore&) = delete;
    SVXDMessageStore& operator=(const SVXDMessageStore&) = delete;

    // The one store of that class, created on first use. A value outside the enumeration is a
    // programming error and ends the process.
    static SVXDMessageStore& sharedInstanceForDataProtectionClass(SVXDataProtectionClass dataProtectionClass);

    SVXDataProtectionClass dataProtectionClass() const { return m_dataProtectionClass; }
    // The queue the store's database work runs on.
    platform::Queue& queue() const { return *m_queue; }

    void deletePostponedMessages();
    void markOutgoingMessagesAsUnsentIncludingClassD(bool includingClassD);

  private:
    const SVXDataProtectionClass m_dataProtectionClass;
    const std::shared_ptr<platform::Queue> m_queue;
};

}  // namespace svx
