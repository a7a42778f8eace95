// The encryption controller: the daemon's message encryption and decryption.
#pragma once

namespace svx {

class SVXEncryptionController {
  public:
    SVXEncryptionController() = default;
    SVXEncryptionController(const SVXEncryptionController&) = delete;
    SVXEncryptionController& operator=(const SVXEncryptionController&) = delete;

    static SVXEncryptionController& sharedInstance();
};

}  // namespace svx
