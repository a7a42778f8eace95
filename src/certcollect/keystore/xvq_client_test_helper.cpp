// The client process of the key-store process tests: runs the library's production road against
// whatever serves "OrvaleKeyStore" in $SORVEX_RUNTIME_DIR and prints what it got, one item a line.
//   sign <digest hex>        creates a key, signs the digest, collects the SIK blob:
//                            "pub <hex>", "sig <hex>", "sik <hex>"
//   lock-state               opens the connection ("connected"), then asks the lock state
//   save <path> <hex> | load <path>
// Failures print "status <hex>" and exit 1.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "certcollect/crypto/der.h"
#include "certcollect/keystore/xvq_connection.h"
#include "certcollect/keystore/xvq_direct_calls.h"
#include "certcollect/keystore/xvq_files.h"
#include "certcollect/keystore/xvq_ref_key.h"

using namespace svx::certcollect;

namespace {

void printHex(const char* label, const std::uint8_t* bytes, std::size_t len) {
    std::printf("%s ", label);
    for (std::size_t i = 0; i < len; ++i)
        std::printf("%02x", bytes[i]);
    std::printf("\n");
    std::fflush(stdout);
}

std::vector<std::uint8_t> fromHex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
    return bytes;
}

int fail(int status) {
    std::printf("status %x\n", static_cast<unsigned>(status));
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2)
        return 2;
    const std::string command = argv[1];
    if (command == "sign" && argc == 3) {
        const auto digest = fromHex(argv[2]);
        xvq_ref_key_t key = nullptr;
        if (int status = xvq_ref_key_create(0, 11, 4, nullptr, 0, &key); status != kXvqSuccess)
            return fail(status);
        std::size_t pub_len = 0;
        const std::uint8_t* pub = xvq_ref_key_get_public_key(key, &pub_len);
        if (pub == nullptr)
            return fail(kXvqErrorNoMemory);
        printHex("pub", pub, pub_len);
        std::uint8_t* sig = nullptr;
        std::size_t sig_len = 0;
        if (int status = xvq_ref_key_sign(key, nullptr, 0, digest.data(), digest.size(), &sig, &sig_len);
            status != kXvqSuccess)
            return fail(status);
        std::size_t content_len = 0;
        const std::uint8_t* content = der_decode_tl(DER_OCTET_STRING, &content_len, sig, sig + sig_len);
        if (content == nullptr)
            return fail(kXvqGeneralError);
        printHex("sig", content, content_len);
        std::free(sig);
        std::uint8_t* sik = nullptr;
        std::size_t sik_len = 0;
        if (int status = xvq_sik_collection(nullptr, 0, &sik, &sik_len); status != kXvqSuccess)
            return fail(status);
        printHex("sik", sik, sik_len);
        std::free(sik);
        xvq_ref_key_free(&key);
        return 0;
    }
    if (command == "lock-state") {
        if (get_xvq_client_connection() == 0)
            return fail(kXvqGeneralError);
        std::printf("connected\n");
        std::fflush(stdout);
        std::uint64_t state = 0;
        const int status = xvq_get_lock_state(0, &state);
        return status == kXvqSuccess ? 0 : fail(status);
    }
    if (command == "save" && argc == 4) {
        const auto bytes = fromHex(argv[3]);
        return _xvq_save_file(argv[2], bytes.data(), bytes.size()) == 1 ? 0 : 1;
    }
    if (command == "load" && argc == 3) {
        std::uint8_t* bytes = nullptr;
        std::size_t len = 0;
        if (_xvq_load_file(argv[2], &bytes, &len) != 1)
            return 1;
        printHex("data", bytes, len);
        std::free(bytes);
        return 0;
    }
    return 2;
}
