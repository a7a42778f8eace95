// The public key storage: the peers' public keys and our personal keys, cached and saved.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/value.h"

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

    // --- personal keys: those of the account's own devices ---
    // So far kept in memory only; they are saved once the storage has its database.
    // Keeps `key` under the device's push token and maps its unique ID to that token. An empty
    // key, token or unique ID stores nothing.
    void storePersonalPublicKey(const platform::Value::Data& key, const platform::Value::Data& token,
                                const std::string& uniqueID);
    std::optional<platform::Value::Data> personalPublicKeyForToken(const platform::Value::Data& token) const;
    std::optional<platform::Value::Data> pushTokenForUniqueID(const std::string& uniqueID) const;

  private:
    mutable std::mutex m_mutex;
    std::map<platform::Value::Data, platform::Value::Data> m_personalKeys;  // by push token
    std::map<std::string, platform::Value::Data> m_tokensByUniqueID;
};

}  // namespace svx
