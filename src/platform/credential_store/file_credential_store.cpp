/*
 * Keeps each secret in a file of its own, sealed with AES-256-GCM under one random key per store
 * directory. Writing goes from validation to the key, which is made on first use, then to the
 * directories, the sealing and an atomic write; reading checks the layout, loads the key and
 * decrypts. Both directions derive the path and the authenticated data from the service and
 * account names, so these must be computed alike on each side. m_mutex is held over each set, copy
 * and remove, and it also guards the keys cached in m_keys. Writes and removals report errors to
 * the caller, while a read logs what it cannot open and returns nothing.
 */
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/credential_store.h"
#include "platform/file_util.h"
#include "platform/log.h"
#include "platform/roots.h"

namespace svx::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogCategory = "CredentialStore";
constexpr const char* kDefaultDevicePath = "/var/mobile/Library/Sorvex/CredentialStore";
constexpr const char* kKeyFileName = "store.key";
constexpr const char* kItemsDirectoryName = "items";
constexpr const char* kItemSuffix = ".item";

constexpr std::array<std::uint8_t, 4> kMagic{'S', 'V', 'X', 'C'};
// Written into the header and also authenticated. Changing it makes existing items read as
// damaged, because copyItem accepts this one value.
constexpr std::uint8_t kFormatVersion = 1;
constexpr std::size_t kHeaderSize = kMagic.size() + 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// A sealed file is 33 bytes longer than its secret (5 + 12 + 16), so the largest permitted secret
// still fits this read limit.
constexpr std::size_t kMaxItemFileSize =
    kHeaderSize + kNonceSize + CredentialStore::kMaxSecretSize + kTagSize;

Error storeError(std::int64_t code, std::string description) {
    return Error::withDescription(kCredentialStoreErrorDomain, code, std::move(description));
}

// Plain bytes that are wiped when they go, for key material and decrypted secrets on their way out.
struct WipedBytes {
    Value::Data bytes;
    // Runs on every way out of a scope, early error returns included. The emptiness test covers a
    // buffer whose contents were already handed over, as copyItem does at its end.
    ~WipedBytes() {
        if (!bytes.empty())
            OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// Turns a name into 64 hexadecimal digits, so its length, slashes or dots have no effect on the
// path built from it. Each byte gives its high half first: 0xba becomes "ba". A failed digest
// gives an empty string.
std::string sha256Hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        return {};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 0x0f]);
    }
    return out;
}

// Binds an item's sealed bytes to the format and to the item's own names.
Value::Data additionalData(std::string_view service, std::string_view account) {
    Value::Data aad(kMagic.begin(), kMagic.end());
    aad.push_back(kFormatVersion);
    // Puts a four-byte length, high byte first, before each name, so that different pairs cannot
    // run together. "ab" with "c" and "a" with "bc" would both be "abc" without it; with it they
    // start with lengths 2 and 1. A size of 300 is written as 00 00 01 2C.
    auto append = [&aad](std::string_view text) {
        const auto size = static_cast<std::uint32_t>(text.size());
        for (int shift = 24; shift >= 0; shift -= 8)
            aad.push_back(static_cast<std::uint8_t>(size >> shift));
        aad.insert(aad.end(), text.begin(), text.end());
    };
    // The order is part of the format: swapping the names would stop items already on disk from
    // authenticating.
    append(service);
    append(account);
    return aad;
}

// Lets unique_ptr free the context on each return path, failures included.
struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

// A directory for secrets: made when missing, owner-only.
Result<void> makePrivateDirectory(const fs::path& dir) {
    std::error_code ec;
    // Only the last level is made with mode 0700 below; missing parents get the default mode.
    // Callers therefore pass the levels from the outside in, one at a time.
    fs::create_directories(dir.parent_path(), ec);
    if (ec)
        return storeError(kCredentialStoreErrorIO,
                          "Could not create " + dir.parent_path().string() + ": " + ec.message());
    // EEXIST counts as success, so repeated calls and two processes making the directory at once
    // both go on.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        // Saved first, because building the message can change errno.
        const int code = errno;
        return storeError(kCredentialStoreErrorIO,
                          "Could not create " + dir.string() + ": " + std::strerror(code));
    }
    return {};
}

}  // namespace

// Shared between the cache and the calls using it, and wiped when the last holder lets go.
struct FileCredentialStore::Key {
    std::array<std::uint8_t, kKeySize> bytes{};
    ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

FileCredentialStore::FileCredentialStore() = default;
FileCredentialStore::FileCredentialStore(fs::path directory) : m_directory(std::move(directory)) {}
FileCredentialStore::~FileCredentialStore() = default;

// A directory given to the constructor wins. Otherwise the path is worked out on each call, so it
// follows the current root.
fs::path FileCredentialStore::directory() const {
    if (m_directory)
        return *m_directory;
    auto path = Roots::devicePath(kDefaultDevicePath);
    // The relative form matters: joining a path that starts with a slash would discard the root.
    return path ? *path : Roots::root() / "var/mobile/Library/Sorvex/CredentialStore";
}

fs::path FileCredentialStore::keyPath() const {
    return directory() / kKeyFileName;
}

// Gives items/<service digest>/<account digest>.item under the store directory. One directory per
// service lets removeItemsWithService delete a single tree.
fs::path FileCredentialStore::pathForItem(std::string_view service, std::string_view account) const {
    return directory() / kItemsDirectoryName / sha256Hex(service) / (sha256Hex(account) + kItemSuffix);
}

// Returns the key of `dir`, or null when there is none to use. The caller must hold m_mutex,
// because m_keys is read and changed here. A loaded key is kept for the life of the store, so a
// key file replaced later goes unnoticed; a failure is not kept, and the next call tries again.
std::shared_ptr<const FileCredentialStore::Key> FileCredentialStore::keyFor(const fs::path& dir,
                                                                            bool create) {
    if (auto it = m_keys.find(dir); it != m_keys.end())
        return it->second;
    const fs::path path = dir / kKeyFileName;

    auto read = [&]() -> std::shared_ptr<const Key> {
        // The limit is one byte above the key size, so an overlong file is not cut down to
        // something that looks like a valid key.
        auto bytes = files::readFile(path, kKeySize + 1);
        if (!bytes) {
            // A missing file is the normal state of a new store and is not logged.
            if (bytes.error().code() != ENOENT)
                SVX_LOG_ERROR(kLogCategory, "Could not read the credential store key: %@", bytes.error());
            return nullptr;
        }
        WipedBytes held{std::move(bytes).value()};
        if (held.bytes.size() != kKeySize) {
            SVX_LOG_ERROR(kLogCategory, "Credential store key %s is damaged, items cannot be opened",
                          path.string());
            return nullptr;
        }
        auto key = std::make_shared<Key>();
        std::copy(held.bytes.begin(), held.bytes.end(), key->bytes.begin());
        return key;
    };

    std::shared_ptr<const Key> key = read();
    // A new key is made only where no file exists. Replacing a damaged or unreadable one would
    // leave the items sealed under it impossible to open for good.
    if (!key && create && !fs::exists(path)) {
        if (auto made = makePrivateDirectory(dir); !made) {
            SVX_LOG_ERROR(kLogCategory, "Could not create the credential store: %@", made.error());
            return nullptr;
        }
        WipedBytes fresh{Value::Data(kKeySize)};
        if (RAND_bytes(fresh.bytes.data(), static_cast<int>(fresh.bytes.size())) != 1) {
            SVX_LOG_ERROR(kLogCategory, "Could not make a credential store key: no random bytes");
            return nullptr;
        }
        // Written whole under a name of its own and then linked into place, so that two processes
        // making the first key at once end up sharing one of them, never half of each.
        const fs::path temporary = dir / (std::string(".") + kKeyFileName + "-" + UUID::random().string());
        if (auto written = files::writeAtomically(temporary, fresh.bytes, 0600); !written) {
            SVX_LOG_ERROR(kLogCategory, "Could not write the credential store key: %@", written.error());
            return nullptr;
        }
        // link fails with EEXIST when the name is taken, where a rename would replace the key
        // another process had just installed. That outcome is accepted, and the winner's key is
        // read below.
        const int linked = ::link(temporary.c_str(), path.c_str());
        // Kept before unlink, which can overwrite errno.
        const int code = errno;
        ::unlink(temporary.c_str());
        if (linked != 0 && code != EEXIST) {
            SVX_LOG_ERROR(kLogCategory, "Could not install the credential store key %s: %s", path.string(),
                          std::strerror(code));
            return nullptr;
        }
        // Flushes the directory entry so the key's name outlasts a crash, since items sealed under
        // a lost key could not be opened. This is best effort: a failure here does not stop the
        // call.
        if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
            (void)::fsync(fd);
            ::close(fd);
        }
        // Read back from disk instead of using `fresh`, because the installed key may be the other
        // process's.
        key = read();
    }
    if (key)
        m_keys[dir] = key;
    return key;
}

Result<void> FileCredentialStore::setItem(std::string_view service, std::string_view account,
                                          std::span<const std::uint8_t> secret) {
    if (auto valid = validate(service, account, secret); !valid)
        return valid;
    std::lock_guard lock(m_mutex);
    const fs::path dir = directory();
    // Comes before the item directories, because a first use creates the store directory along
    // with the key.
    auto key = keyFor(dir, true);
    if (!key)
        return storeError(kCredentialStoreErrorKeyUnavailable, "The credential store key is not available");
    const fs::path path = pathForItem(service, account);
    // Outer level first, so that each is made by its own call and gets the owner-only mode.
    for (const fs::path& level : {dir / kItemsDirectoryName, path.parent_path()})
        if (auto made = makePrivateDirectory(level); !made)
            return made;

    Value::Data sealed(kMagic.begin(), kMagic.end());
    sealed.push_back(kFormatVersion);
    // Sized in full before the pointers below are taken, since a later resize could move the
    // buffer. For a 3-byte secret this is 36 bytes: nonce at 5, ciphertext at 17, tag at 20.
    sealed.resize(kHeaderSize + kNonceSize + secret.size() + kTagSize);
    std::uint8_t* nonce = sealed.data() + kHeaderSize;
    std::uint8_t* ciphertext = nonce + kNonceSize;
    std::uint8_t* tag = ciphertext + secret.size();
    // Drawn anew for each write, even of the same item: repeating a nonce under one key breaks
    // GCM's secrecy and its authentication.
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1)
        return storeError(kCredentialStoreErrorCrypto, "No random bytes for a nonce");

    const Value::Data aad = additionalData(service, account);
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    // The order is fixed by the cipher interface: choose the cipher, set the nonce length, give
    // key and nonce, feed the names with a null output so they are authenticated but not
    // encrypted, then the secret, and take the tag only after the final step. An empty secret
    // skips its update and yields just a tag. GCM output is as long as its input, so `length` is
    // not needed afterwards.
    const bool ok =
        context && EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) ==
            1 &&
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key->bytes.data(), nonce) == 1 &&
        EVP_EncryptUpdate(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1 &&
        (secret.empty() || EVP_EncryptUpdate(context.get(), ciphertext, &length, secret.data(),
                                             static_cast<int>(secret.size())) == 1) &&
        EVP_EncryptFinal_ex(context.get(), ciphertext + secret.size(), &length) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
    if (!ok)
        return storeError(kCredentialStoreErrorCrypto, "Could not seal a credential item");

    if (auto written = files::writeAtomically(path, sealed, 0600); !written)
        return storeError(kCredentialStoreErrorIO, written.error().localizedDescription());
    return {};
}

// Absent and unopenable items both come back as nullopt; the log tells them apart, because only a
// missing file or an empty name passes silently.
std::optional<Value::Data> FileCredentialStore::copyItem(std::string_view service, std::string_view account) {
    if (service.empty() || account.empty())
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    const fs::path dir = directory();
    const fs::path path = pathForItem(service, account);
    auto file = files::readFile(path, kMaxItemFileSize);
    if (!file) {
        if (file.error().code() != ENOENT)
            SVX_LOG_ERROR(kLogCategory, "Ignoring unreadable credential item %s: %@", path.string(),
                          file.error());
        return std::nullopt;
    }
    const Value::Data& sealed = *file;
    // The size test comes first and keeps the later reads in bounds. A file of exactly 33 bytes
    // passes, being an item with an empty secret.
    if (sealed.size() < kHeaderSize + kNonceSize + kTagSize ||
        !std::equal(kMagic.begin(), kMagic.end(), sealed.begin()) ||
        sealed[kMagic.size()] != kFormatVersion) {
        SVX_LOG_ERROR(kLogCategory, "Ignoring damaged credential item %s", path.string());
        return std::nullopt;
    }
    // Reading does not create a key: a new one could not open an existing item.
    auto key = keyFor(dir, false);
    if (!key) {
        SVX_LOG_ERROR(kLogCategory, "Ignoring credential item %s: the store key is missing", path.string());
        return std::nullopt;
    }

    const std::uint8_t* nonce = sealed.data() + kHeaderSize;
    const std::uint8_t* ciphertext = nonce + kNonceSize;
    // Cannot wrap below zero after the size check above; a 45-byte file gives 12.
    const std::size_t ciphertextSize = sealed.size() - kHeaderSize - kNonceSize - kTagSize;
    // Copied out because the control call takes a pointer to non-const data.
    std::array<std::uint8_t, kTagSize> tag{};
    std::copy_n(ciphertext + ciphertextSize, kTagSize, tag.begin());

    const Value::Data aad = additionalData(service, account);
    // Decryption fills this buffer before the tag has been checked, so on failure it is wiped and
    // not returned.
    WipedBytes plain{Value::Data(ciphertextSize)};
    CipherContext context(EVP_CIPHER_CTX_new());
    int length = 0;
    // Mirrors the sealing in setItem, except that the expected tag is supplied before the final
    // step, which does the comparison. A wrong key, other names or a changed byte all end in the
    // same failure there.
    const bool ok =
        context && EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) ==
            1 &&
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key->bytes.data(), nonce) == 1 &&
        EVP_DecryptUpdate(context.get(), nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1 &&
        (ciphertextSize == 0 || EVP_DecryptUpdate(context.get(), plain.bytes.data(), &length, ciphertext,
                                                  static_cast<int>(ciphertextSize)) == 1) &&
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) ==
            1 &&
        EVP_DecryptFinal_ex(context.get(), plain.bytes.data() + ciphertextSize, &length) == 1;
    if (!ok) {
        SVX_LOG_ERROR(kLogCategory, "Ignoring credential item %s: it does not authenticate", path.string());
        return std::nullopt;
    }
    // Moves the secret out instead of copying it, leaving nothing behind for the destructor to
    // wipe.
    return std::exchange(plain.bytes, {});
}

Result<void> FileCredentialStore::removeItem(std::string_view service, std::string_view account) {
    if (service.empty() || account.empty())
        return {};
    std::lock_guard lock(m_mutex);
    const fs::path path = pathForItem(service, account);
    std::error_code ec;
    // Removing a missing file sets no error, so a repeated removal succeeds.
    fs::remove(path, ec);
    if (ec)
        return storeError(kCredentialStoreErrorIO, "Could not remove " + path.string() + ": " + ec.message());
    return {};
}

Result<void> FileCredentialStore::removeItemsWithService(std::string_view service) {
    if (service.empty())
        return {};
    std::lock_guard lock(m_mutex);
    const fs::path dir = directory() / kItemsDirectoryName / sha256Hex(service);
    std::error_code ec;
    // Takes the service's whole directory; a missing one is no error. The key file lies outside it
    // and stays.
    fs::remove_all(dir, ec);
    if (ec)
        return storeError(kCredentialStoreErrorIO, "Could not remove " + dir.string() + ": " + ec.message());
    return {};
}

}  // namespace svx::platform
