/*
 * Splits 60 bytes of key material between two directions, derives a session key and salt for each,
 * and XORs packets with the keystream they produce. A transform estimates the rollover counter
 * from the sequence number, writes counter blocks into the direction's own stream buffer, encrypts
 * them there and XORs the result over the payload. Counters, key copy and buffer belong to one
 * direction, so sending and receiving do not disturb each other. Set-up must succeed before a
 * transform, and release ends the state's use.
 */
#include "daemon/sessions/srtp/srtp.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/log.h"

namespace svx {

// Lowered when a counter block is dumped, before the transform looks at it: 1 prints a counter
// block alone, 2 prints the keystream and payload bytes of that packet as well.
int gSRTPDebugCount = 0;

namespace {

constexpr const char* kLogCategory = "SRTP";
constexpr std::uint8_t kLabelCipherKey = 0;
constexpr std::uint8_t kLabelSalt = 2;
constexpr std::size_t kBlock = 16;

void hexInto(char* out, const std::uint8_t* bytes, std::size_t count) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < count; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    out[2 * count] = '\0';
}

// The salt fills bytes 0 to 13, so the label is mixed into it at byte 7 and label 0 leaves it
// unchanged. Bytes 14 and 15 lie past the salt and have to be set here.
void derivationBlock(const tagSRTPINFO& direction, std::uint8_t label, std::uint8_t blockNumber,
                     std::uint8_t* out) {
    std::memcpy(out, direction.MasterSalt, kSRTPMasterSaltLength);
    out[7] ^= label;
    out[14] = 0;
    out[15] = blockNumber;
}

// AES-128 in CBC mode under the master key with a zero IV and no padding.
bool encryptWithMasterKey(const tagSRTPINFO& direction, const std::uint8_t* in, int length,
                          std::uint8_t* out) {
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (!context)
        return false;
    static constexpr std::uint8_t kZeroIV[kBlock] = {};
    int written = 0;
    int finished = 0;
    // With padding off, the final step fails unless `length` is a multiple of 16; the callers pass
    // 32 and 16.
    const bool ok =
        EVP_EncryptInit_ex(context, EVP_aes_128_cbc(), nullptr, direction.MasterKey, kZeroIV) == 1 &&
        EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
        EVP_EncryptUpdate(context, out, &written, in, length) == 1 &&
        EVP_EncryptFinal_ex(context, out + written, &finished) == 1 && written + finished == length;
    EVP_CIPHER_CTX_free(context);
    return ok;
}

// Both cipher-key blocks go through one CBC call, so the input of the second is XORed with the
// output of the first. Two separate calls would give another second half of the 32-byte key, and a
// peer could no longer decrypt. The salt block starts a chain of its own.
bool SRTPDeriveSessionKeys(tagSRTPINFO& direction) {
    std::uint8_t blocks[2 * kBlock];
    derivationBlock(direction, kLabelCipherKey, 0, blocks);
    derivationBlock(direction, kLabelCipherKey, 1, blocks + kBlock);
    std::uint8_t saltBlock[kBlock];
    derivationBlock(direction, kLabelSalt, 0, saltBlock);
    std::uint8_t salt[kBlock];
    if (!encryptWithMasterKey(direction, blocks, sizeof blocks, direction.SessionKey) ||
        !encryptWithMasterKey(direction, saltBlock, sizeof saltBlock, salt)) {
        SVX_LOG_ERROR(kLogCategory, "srtp key derivation failed: status %llu",
                      static_cast<unsigned long long>(ERR_get_error()));
        return false;
    }
    std::memcpy(direction.SessionSalt, salt, kSRTPSessionSaltLength);
    return true;
}

EVP_CIPHER_CTX* cipherOf(tagSRTPINFO& direction) {
    return static_cast<EVP_CIPHER_CTX*>(direction.cryptContext.cipher);
}

// On failure, whatever was made stays in the context for the caller to free with releaseDirection.
// That is why each pointer is stored before the next step that can fail.
bool SRTPCreateCipher(tagSRTPINFO& direction) {
    auto& context = direction.cryptContext;
    context.key = static_cast<std::uint8_t*>(std::malloc(kSRTPSessionKeyLength));
    if (!context.key)
        return false;
    std::memcpy(context.key, direction.SessionKey, kSRTPSessionKeyLength);
    context.keyLength = kSRTPSessionKeyLength;
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    if (!cipher)
        return false;
    context.cipher = cipher;
    return EVP_EncryptInit_ex(cipher, EVP_aes_256_ecb(), nullptr, context.key, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(cipher, 0) == 1;
}

// Also accepts a half-made direction, since both free functions take null. The pointers are nulled
// so that a second release frees nothing twice.
void releaseDirection(tagSRTPINFO& direction) {
    auto& context = direction.cryptContext;
    EVP_CIPHER_CTX_free(cipherOf(direction));
    context.cipher = nullptr;
    std::memset(context.storage, 0, sizeof context.storage);
    if (context.key)
        OPENSSL_cleanse(context.key, context.keyLength);
    std::free(context.key);
    context.key = nullptr;
    context.keyLength = 0;
}

// XORs over the salt, high byte first: the SSRC into bytes 4 to 7, the rollover counter into 8 to
// 11, the sequence number into 12 and 13. Bytes 14 and 15 start at zero and count the blocks of
// one packet.
void SRTPBuildCounterBlock(const tagSRTPINFO& direction, std::uint32_t rolloverCounter,
                           std::uint16_t sequence, std::uint8_t* block) {
    std::memcpy(block, direction.SessionSalt, kSRTPSessionSaltLength);
    block[14] = 0;
    block[15] = 0;
    for (int i = 0; i < 4; ++i) {
        block[4 + i] ^= static_cast<std::uint8_t>(direction.dwSSRC >> (24 - 8 * i));
        block[8 + i] ^= static_cast<std::uint8_t>(rolloverCounter >> (24 - 8 * i));
    }
    // The legacy layout took the sequence number's high byte one bit too low; both ends of a
    // session agree on the version, so it stays for old peers.
    block[12] ^= direction.srtpProtocolVersion != 0 ? static_cast<std::uint8_t>(sequence >> 8)
                                                    : static_cast<std::uint8_t>((sequence >> 1) & 0xFF);
    block[13] ^= static_cast<std::uint8_t>(sequence & 0xFF);
    if (gSRTPDebugCount > 0) {
        char hex[2 * kBlock + 1];
        hexInto(hex, block, kBlock);
        std::fprintf(stderr, "  counters: [%s]\n", hex);
        --gSRTPDebugCount;
    }
}

// Fallback for a reusable encryptor that is absent or will not restart. It costs a new context and
// key schedule on each call.
bool oneShotEncrypt(tagSRTPINFO& direction, std::uint8_t* bytes, int length) {
    const auto& context = direction.cryptContext;
    if (!context.key)
        return false;
    EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
    if (!cipher)
        return false;
    int written = 0;
    const bool ok = EVP_EncryptInit_ex(cipher, EVP_aes_256_ecb(), nullptr, context.key, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(cipher, 0) == 1 &&
                    EVP_EncryptUpdate(cipher, bytes, &written, bytes, length) == 1 && written == length;
    EVP_CIPHER_CTX_free(cipher);
    return ok;
}

bool SRTPGenerateKeyStream(tagSRTPINFO& direction, std::uint32_t rolloverCounter, std::uint16_t sequence,
                           int length) {
    std::uint8_t* stream = direction.pbNextKeyStream;
    SRTPBuildCounterBlock(direction, rolloverCounter, sequence, stream);
    // All counter blocks are laid down before any is encrypted, because each is copied from the
    // one before it and encryption overwrites them in place. A packet needs at most 1600 / 16 =
    // 100 blocks, so the 16-bit counter runs no further than 99.
    for (int offset = static_cast<int>(kBlock); offset < length; offset += static_cast<int>(kBlock)) {
        std::uint8_t* block = stream + offset;
        std::memcpy(block, block - kBlock, kBlock);
        const auto counter = static_cast<std::uint16_t>(((block[14] << 8) | block[15]) + 1);
        block[14] = static_cast<std::uint8_t>(counter >> 8);
        block[15] = static_cast<std::uint8_t>(counter);
    }
    EVP_CIPHER_CTX* cipher = cipherOf(direction);
    // The null arguments restart the encryptor with the cipher and key it already has, which
    // spares a packet the key schedule.
    if (cipher && EVP_EncryptInit_ex(cipher, nullptr, nullptr, nullptr, nullptr) == 1) {
        int written = 0;
        return EVP_EncryptUpdate(cipher, stream, &written, stream, length) == 1 && written == length;
    }
    return oneShotEncrypt(direction, stream, length);
}

int estimateIndexAndMakeKeyStream(tagSRTPINFO& direction, std::uint16_t sequence, std::int32_t length) {
    if (length < 0 || length > kSRTPMaxPayloadLength)
        return kSRTPErrorLength;
    // The subtraction wraps modulo 65536: a distance below 32768 means level with or ahead of the
    // highest number seen, a larger one behind it.
    const auto distance = static_cast<std::uint16_t>(sequence - direction.wHighestRTPSeq);
    std::uint32_t rolloverCounter;
    if (distance < 0x8000) {
        // Ahead but numerically smaller means the sequence wrapped: from 65535 to 0 the distance
        // is 1, and the rollover counter goes up. If that counter itself returns to 0, counter
        // blocks would repeat under the same key, so the direction ends.
        if (sequence < direction.wHighestRTPSeq) {
            if (++direction.dwRTPROC == 0) {
                direction.fSRTPEnded = 1;
                return kSRTPErrorKeyStream;
            }
        }
        direction.wHighestRTPSeq = sequence;
        rolloverCounter = direction.dwRTPROC;
    } else {
        // A late packet changes no state. If its number is above the highest, it dates from before
        // the wrap: with highest 0 and counter 1, a late 65535 uses counter 0.
        rolloverCounter = sequence > direction.wHighestRTPSeq ? direction.dwRTPROC - 1 : direction.dwRTPROC;
    }
    // 17 becomes 32. The maximum of 1600 is a multiple of 16, so the rounded length still fits the
    // stream buffer.
    const int rounded =
        (length + static_cast<int>(kBlock) - 1) / static_cast<int>(kBlock) * static_cast<int>(kBlock);
    return SRTPGenerateKeyStream(direction, rolloverCounter, sequence, rounded) ? 0 : kSRTPErrorKeyStream;
}

void dumpFirstBytes(const char* format, const std::uint8_t* bytes, std::int32_t length) {
    char hex[17];
    const std::size_t count = length < 8 ? static_cast<std::size_t>(length) : 8;
    hexInto(hex, bytes, count);
    std::fprintf(stderr, format, hex);
}

}  // namespace

int SRTPSessionInit(SRTPEncryptionState& state, const std::uint8_t* keyMaterial,
                    std::size_t keyMaterialLength, bool isInitiator, std::uint32_t sendSSRC,
                    std::uint16_t sendSeqStart, std::uint32_t recvSSRC, std::uint16_t recvSeqStart,
                    std::int32_t protocolVersion) {
    // This also nulls the cipher pointers, which the failure path below relies on. A state that
    // still owns an encryptor must be released first, or its pointers are lost here.
    std::memset(&state, 0, sizeof state);
    if (!keyMaterial || keyMaterialLength < kSRTPKeyMaterialLength)
        return 1;
    tagSRTPINFO& first = isInitiator ? state.SRTPSend : state.SRTPRecv;
    tagSRTPINFO& second = isInitiator ? state.SRTPRecv : state.SRTPSend;
    std::memcpy(first.MasterKey, keyMaterial, kSRTPMasterKeyLength);
    std::memcpy(first.MasterSalt, keyMaterial + 16, kSRTPMasterSaltLength);
    std::memcpy(second.MasterKey, keyMaterial + 30, kSRTPMasterKeyLength);
    std::memcpy(second.MasterSalt, keyMaterial + 46, kSRTPMasterSaltLength);
    state.SRTPSend.dwSSRC = sendSSRC;
    state.SRTPSend.wFirstRTPSeq = sendSeqStart;
    state.SRTPRecv.dwSSRC = recvSSRC;
    state.SRTPRecv.wFirstRTPSeq = recvSeqStart;
    state.SRTPSend.srtpProtocolVersion = protocolVersion;
    state.SRTPRecv.srtpProtocolVersion = protocolVersion;
    SVX_LOG_DEFAULT(
        kLogCategory,
        "encryption setup (v%d):\n\tsend ssrc:%08x start-seq:%04x\n\trecv ssrc:%08x start-seq:%04x",
        protocolVersion, sendSSRC, static_cast<unsigned>(sendSeqStart), recvSSRC,
        static_cast<unsigned>(recvSeqStart));
    for (tagSRTPINFO* direction : {&state.SRTPSend, &state.SRTPRecv}) {
        if (!SRTPDeriveSessionKeys(*direction) || !SRTPCreateCipher(*direction)) {
            // Release passes over directions without set-up flags: free what was made here.
            releaseDirection(state.SRTPSend);
            releaseDirection(state.SRTPRecv);
            return 1;
        }
    }
    // Raised only when both directions are complete, so after a failed set-up transforms are
    // refused and release has nothing to do.
    state.SRTPSend.fSRTPInitialized |= kSRTPInitializedSend;
    state.SRTPRecv.fSRTPInitialized |= kSRTPInitializedRecv;
    return 0;
}

int SRTPTransformPacket(tagSRTPINFO& direction, std::uint16_t sequence, std::uint8_t* payload,
                        std::int32_t length) {
    if (direction.fSRTPInitialized == 0) {
        SVX_LOG_ERROR(kLogCategory, "srtp not initialized for transform");
        return kSRTPErrorNotInitialized;
    }
    if (direction.fSRTPEnded) {
        SVX_LOG_ERROR(kLogCategory, "srtp rollover counter reached end - hard stop before reusing key");
        return kSRTPErrorEnded;
    }
    // Returning before the index estimate keeps an empty packet from moving the highest sequence
    // number.
    if (length == 0)
        return 0;
    if (const int result = estimateIndexAndMakeKeyStream(direction, sequence, length); result != 0)
        return result;
    const std::uint8_t* stream = direction.pbNextKeyStream;
    if (gSRTPDebugCount > 0) {
        std::fprintf(stderr, "  iLen=%d", length);
        dumpFirstBytes(" KS=[%s]", stream, length);
        dumpFirstBytes(" In=[%s]", payload, length);
    }
    std::int32_t i = 0;
    // Copying through memcpy allows any payload alignment. 17 bytes take two words here and one
    // byte in the loop below.
    for (; i + 8 <= length; i += 8) {
        std::uint64_t word, key;
        std::memcpy(&word, payload + i, 8);
        std::memcpy(&key, stream + i, 8);
        word ^= key;
        std::memcpy(payload + i, &word, 8);
    }
    for (; i < length; ++i)
        payload[i] ^= stream[i];
    if (gSRTPDebugCount > 0)
        dumpFirstBytes(" Out=[%s]\n", payload, length);
    return 0;
}

int SRTPSessionRelease(SRTPEncryptionState& state) {
    for (tagSRTPINFO* direction : {&state.SRTPSend, &state.SRTPRecv}) {
        if (direction->fSRTPInitialized != 0)
            releaseDirection(*direction);
    }
    return 0;
}

}  // namespace svx
