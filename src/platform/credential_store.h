// The device's store of secrets (passwords, tokens): one item per service and account name.
//
// FileCredentialStore keeps every item in a file of its own, encrypted and authenticated with
// AES-256-GCM under a store key that lives in a file of its own (both mode 0600, in a directory
// of mode 0700). An item file that is truncated, altered or sealed under another key reads as
// absent, with a log line. Neither the store nor its callers ever log an item's contents.
// InMemoryCredentialStore behaves the same without files, for tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kCredentialStoreErrorDomain = "SVXCredentialStoreErrorDomain";
enum CredentialStoreErrorCode : std::int64_t {
    kCredentialStoreErrorInvalidName = 1,     // an empty service or account name
    kCredentialStoreErrorItemTooLarge = 2,    // a secret beyond kMaxSecretSize
    kCredentialStoreErrorKeyUnavailable = 3,  // the store key cannot be read or created
    kCredentialStoreErrorCrypto = 4,          // the cipher failed
    kCredentialStoreErrorIO = 5,              // a file could not be written or removed
};

class CredentialStore {
  public:
    // Largest secret an item holds, in bytes.
    static constexpr std::size_t kMaxSecretSize = 64 * 1024;

    virtual ~CredentialStore() = default;

    // Creates or replaces the item of (service, account).
    virtual Result<void> setItem(std::string_view service, std::string_view account,
                                 std::span<const std::uint8_t> secret) = 0;
    // The item's secret; nothing when there is no such item or it cannot be read (logged).
    virtual std::optional<Value::Data> copyItem(std::string_view service, std::string_view account) = 0;
    // Removing an item that does not exist succeeds.
    virtual Result<void> removeItem(std::string_view service, std::string_view account) = 0;
    // Removes every item of the service.
    virtual Result<void> removeItemsWithService(std::string_view service) = 0;

    // The process's store: a FileCredentialStore under the current root, created on first use,
    // unless a test has put another in its place. Do not keep the reference past
    // setSharedForTesting().
    static CredentialStore& shared();
    // nullptr restores the default.
    static void setSharedForTesting(std::shared_ptr<CredentialStore> store);

  protected:
    static Result<void> validate(std::string_view service, std::string_view account,
                                 std::span<const std::uint8_t> secret);
};

// Layout below the directory: "store.key" (32 random bytes, made on first use) and
// "items/<SHA-256 of the service>/<SHA-256 of the account>.item", so that names from outside
// never become paths. An item file is "SVXC", a format byte, a 96-bit nonce fresh for every
// write, the ciphertext and the 128-bit tag; the service and account names are bound to it as
// additional data, so a file moved to another item's place does not open. Thread-safe; writers in
// several processes are safe as far as each item goes (the last write wins).
class FileCredentialStore : public CredentialStore {
  public:
    // Under Roots::devicePath("/var/mobile/Library/Sorvex/CredentialStore"), looked up on every
    // call so that the store follows the root a test installs.
    FileCredentialStore();
    explicit FileCredentialStore(std::filesystem::path directory);
    ~FileCredentialStore() override;

    Result<void> setItem(std::string_view service, std::string_view account,
                         std::span<const std::uint8_t> secret) override;
    std::optional<Value::Data> copyItem(std::string_view service, std::string_view account) override;
    Result<void> removeItem(std::string_view service, std::string_view account) override;
    Result<void> removeItemsWithService(std::string_view service) override;

    // Where things are, for the directory in use now.
    std::filesystem::path directory() const;
    std::filesystem::path keyPath() const;
    std::filesystem::path pathForItem(std::string_view service, std::string_view account) const;

  private:
    struct Key;
    // The key of `dir`, read or (when `create`) made on first use. Nothing when absent and not
    // made, or unreadable (logged).
    std::shared_ptr<const Key> keyFor(const std::filesystem::path& dir, bool create);

    std::optional<std::filesystem::path> m_directory;
    std::mutex m_mutex;
    // By directory, so that a store following the root never seals one root's items with another's key.
    std::map<std::filesystem::path, std::shared_ptr<const Key>> m_keys;
};

class InMemoryCredentialStore : public CredentialStore {
  public:
    Result<void> setItem(std::string_view service, std::string_view account,
                         std::span<const std::uint8_t> secret) override;
    std::optional<Value::Data> copyItem(std::string_view service, std::string_view account) override;
    Result<void> removeItem(std::string_view service, std::string_view account) override;
    Result<void> removeItemsWithService(std::string_view service) override;

  private:
    std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, Value::Data, std::less<>> m_items;
};

}  // namespace svx::platform
