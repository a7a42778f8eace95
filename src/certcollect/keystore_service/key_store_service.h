// The kernel key store "OrvaleKeyStore" on Linux, which has none: a service of its own user that
// answers the check call (selector 0) and the reference-key call (selector 43) for creating keys
// ("oc"), signing ("osgn"), the SIK collection, attestation and status ("osc", "osa", "ogss") with
// P-256 keys that OpenSSL holds and that never leave the service. A created key's blob names it by
// its 16-byte "kid"; the private keys (and the SIK, made at first use) are kept in files of the
// key directory, "<kid hex>.key" and "sik.key", DER private keys of mode 0600 in a directory only the
// service's user may enter, so a restart signs with the same keys. Without a key directory the
// keys live only in this object (the tests' stand-in). Requests are read with the collector's own
// dictionary code, as the client encodes them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/fostrel.h"

namespace svx::certcollect {

inline constexpr const char* kKeyStoreServiceClass = "OrvaleKeyStore";
// The key directory of the installed service, a device path below the root.
inline constexpr const char* kKeyStoreKeyDevicePath = "/var/db/keystore";

class KeyStoreService {
  public:
    explicit KeyStoreService(std::optional<std::filesystem::path> keyDirectory = std::nullopt);
    ~KeyStoreService();
    KeyStoreService(const KeyStoreService&) = delete;
    KeyStoreService& operator=(const KeyStoreService&) = delete;

    // Opens of user-client type 0, selector 0 and selector 43; every other call answers
    // kKernError.
    platform::fostrel::Reply handle(const platform::fostrel::Request& request);
    // The uncompressed public key of the SIK (what "osc" reports as "sikp"); empty when it cannot
    // be had.
    std::vector<std::uint8_t> sikPublicKey();

    // Why the key directory cannot hold keys: missing, not a directory of this user, open to group
    // or others; nothing when it can.
    static std::optional<std::string> whyKeyDirectoryUnusable(const std::filesystem::path& directory);

  private:
    struct Key;
    Key* keyNamed(const std::uint8_t* id, std::size_t length);
    Key* sik();
    std::vector<std::uint8_t> keyOperation(const std::vector<std::uint8_t>& request, std::uint32_t* status);
    bool store(const std::string& name, const Key& key);

    std::mutex m_mutex;
    const std::optional<std::filesystem::path> m_directory;
    std::map<std::string, std::unique_ptr<Key>> m_keys;  // by "kid" hex; "sik" for the SIK
};

// One DER OCTET STRING holding the bytes, as the key store wraps a signature.
std::vector<std::uint8_t> derOctetString(const std::vector<std::uint8_t>& content);

}  // namespace svx::certcollect
