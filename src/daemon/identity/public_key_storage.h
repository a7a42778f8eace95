// The public key storage: the peers' public keys and our personal keys, cached and saved.
#pragma once

namespace svx {

class SVXPublicKeyStorage {
  public:
    SVXPublicKeyStorage() = default;
    SVXPublicKeyStorage(const SVXPublicKeyStorage&) = delete;
    SVXPublicKeyStorage& operator=(const SVXPublicKeyStorage&) = delete;

    static SVXPublicKeyStorage& sharedInstance();

    // Forgets every cached public and personal key.
    void clearCache();
    // Writes the storage's state to the log.
    void logState();
};

}  // namespace svx
