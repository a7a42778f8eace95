// The encryption controller: the daemon's message encryption and decryption.
#pragma once

#include "daemon/core/priority_queue_controller.h"

namespace svx {

class SVXEncryptionController {
  public:
    SVXEncryptionController() = default;
    SVXEncryptionController(const SVXEncryptionController&) = delete;
    SVXEncryptionController& operator=(const SVXEncryptionController&) = delete;

    static SVXEncryptionController& sharedInstance();

    // Warns when the caller is not on the encryption queue of `priority`; the work goes on. Until
    // the encryption queues exist there is no queue to be off.
    void checkThreadPriority(SVXMessagePriority priority) const;
};

}  // namespace svx
