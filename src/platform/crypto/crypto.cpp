#include "platform/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace svx::platform {

namespace {

Value::Data digestOf(const EVP_MD* type, const Value::Data& bytes) {
    Value::Data digest(EVP_MAX_MD_SIZE);
    unsigned int size = 0;
    // A one-shot digest over memory fails only when the library itself is broken.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, type, nullptr) != 1)
        return {};
    digest.resize(size);
    return digest;
}

}  // namespace

Value::Data sha1(const Value::Data& bytes) {
    return digestOf(EVP_sha1(), bytes);
}

Value::Data sha256(const Value::Data& bytes) {
    return digestOf(EVP_sha256(), bytes);
}

Value::Data md5(const Value::Data& bytes) {
    return digestOf(EVP_md5(), bytes);
}

std::string sha1HexString(const Value::Data& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : sha1(bytes)) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

std::uint32_t secureRandomUInt32() {
    std::uint32_t value = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1)
        return 0;
    return value;
}

bool secureRandomBytes(std::uint8_t* bytes, std::size_t length) {
    return length == 0 || RAND_bytes(bytes, static_cast<int>(length)) == 1;
}

void secureZero(void* bytes, std::size_t length) {
    OPENSSL_cleanse(bytes, length);
}

}  // namespace svx::platform
