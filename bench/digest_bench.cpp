// The certificate collector's SHA-256 and SHA-512 beside OpenSSL's, on 8 KiB messages. Our block
// functions are portable scalar code, so the goal is set against OpenSSL with its SHA-extension
// and vector paths masked (OPENSSL_ia32cap, read once when the library starts: the masked rows
// come from a second run of this program); the unmasked ratio is printed as well.

#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "certcollect/crypto/digest.h"
#include "comparison.h"

namespace {

namespace cc = svx::certcollect;

// SSSE3 and AVX in the first word; BMI1, AVX2, BMI2 and the SHA extension in the second.
constexpr const char* kScalarOnly = "~0x1000020000000000:~0x20000128";
constexpr std::size_t kMessage = 8192;
constexpr int kBatch = 400;

svxbench::Round oursRound(const cc::DigestDescriptor* di, const std::vector<std::uint8_t>& message) {
    return [di, &message]() -> std::optional<double> {
        std::uint8_t out[64];
        const double start = svxbench::now();
        for (int i = 0; i < kBatch; ++i)
            cc::digest(di, message.size(), message.data(), out);
        return (svxbench::now() - start) / kBatch;
    };
}

svxbench::Round opensslRound(const EVP_MD* md, const std::vector<std::uint8_t>& message) {
    return [md, &message]() -> std::optional<double> {
        std::uint8_t out[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        const double start = svxbench::now();
        for (int i = 0; i < kBatch; ++i) {
            if (EVP_Digest(message.data(), message.size(), out, &size, md, nullptr) != 1)
                return std::nullopt;
        }
        return (svxbench::now() - start) / kBatch;
    };
}

}  // namespace

int main(int argc, char** argv) {
    const bool masked = argc > 1 && std::string(argv[1]) == "--masked";
    if (!masked) {
        std::fflush(stdout);
        if (pid_t child = ::fork(); child == 0) {
            ::setenv("OPENSSL_ia32cap", kScalarOnly, 1);
            ::execl("/proc/self/exe", argv[0], "--masked", static_cast<char*>(nullptr));
            std::_Exit(127);
        } else if (child > 0) {
            int status = 0;
            ::waitpid(child, &status, 0);
        }
    }
    std::vector<std::uint8_t> message(kMessage);
    for (std::size_t i = 0; i < message.size(); ++i)
        message[i] = static_cast<std::uint8_t>(i * 131 + 7);
    const std::string which = masked ? "OpenSSL scalar (masked)" : "OpenSSL unmasked";
    svxbench::run({"SHA-256 of 8 KiB", which, oursRound(cc::sha256_di(), message),
                   opensslRound(EVP_sha256(), message)});
    svxbench::run({"SHA-512 of 8 KiB", which, oursRound(cc::sha512_di(), message),
                   opensslRound(EVP_sha512(), message)});
    return 0;
}
