// Session datagrams and local-link packets pass through the SRTP transform one by one, so a
// payload must cost about what AES-256 in counter mode costs when OpenSSL does it directly with a
// context kept across payloads (a new IV per payload, as every datagram has its own counter).
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "comparison.h"
#include "daemon/sessions/srtp/srtp.h"

namespace {

constexpr int kPackets = 20000;

std::optional<double> ours(int length) {
    std::vector<std::uint8_t> key(svx::kSRTPKeyMaterialLength, 0x42);
    svx::SRTPEncryptionState state{};
    if (svx::SRTPSessionInit(state, key.data(), key.size(), true, 1, 0, 2, 0, 1) != 0)
        return std::nullopt;
    std::vector<std::uint8_t> payload(length, 0x17);
    const double start = svxbench::now();
    for (int i = 0; i < kPackets; ++i) {
        if (svx::SRTPTransformPacket(state.SRTPSend, static_cast<std::uint16_t>(i), payload.data(), length) !=
            0)
            return std::nullopt;
    }
    const double elapsed = svxbench::now() - start;
    svx::SRTPSessionRelease(state);
    return elapsed / kPackets;
}

std::optional<double> openssl(int length) {
    std::uint8_t key[32] = {0x42};
    std::uint8_t iv[16] = {};
    std::vector<std::uint8_t> payload(length, 0x17);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    if (!context || EVP_EncryptInit_ex(context, EVP_aes_256_ctr(), nullptr, key, iv) != 1)
        return std::nullopt;
    const double start = svxbench::now();
    for (int i = 0; i < kPackets; ++i) {
        iv[13] = static_cast<std::uint8_t>(i);
        iv[12] = static_cast<std::uint8_t>(i >> 8);
        int written = 0;
        if (EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, iv) != 1 ||
            EVP_EncryptUpdate(context, payload.data(), &written, payload.data(), length) != 1)
            return std::nullopt;
    }
    const double elapsed = svxbench::now() - start;
    EVP_CIPHER_CTX_free(context);
    return elapsed / kPackets;
}

}  // namespace

int main() {
    for (int length : {64, 200, 600, 1200, 1600}) {
        svxbench::run({.what = "SRTP transform, " + std::to_string(length) + " B",
                       .reference = "OpenSSL AES-256-CTR",
                       .ours = [length] { return ours(length); },
                       .theirs = [length] { return openssl(length); }});
    }
}
