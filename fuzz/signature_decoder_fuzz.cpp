// Signatures and public keys reach the crypto layer from the key store as any bytes. The ECDSA
// decoder reads the input as a DER signature under a fixed key, the key importers read it as a
// key, and Ed25519 reads it as key, signature and message. Nothing may crash or read past the
// input; a failure never leaves the valid flag set, and a key that imports exports as a point
// that imports again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "certcollect/crypto/digest.h"
#include "certcollect/crypto/ec.h"
#include "certcollect/crypto/ed25519.h"

namespace cc = svx::certcollect;

namespace {

void check(bool condition) {
    if (!condition)
        std::abort();
}

// The uncompressed base point: a key on the curve.
const std::uint8_t kKey[65] = {0x04, 0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5,
                               0x63, 0xa4, 0x40, 0xf2, 0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4,
                               0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96, 0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a,
                               0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a, 0x7c, 0x0f, 0x9e, 0x16, 0x2b, 0xce, 0x33,
                               0x57, 0x6b, 0x31, 0x5e, 0xce, 0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5};

void roundTrip(const cc::PublicKey& key) {
    std::uint8_t out[65], again[65];
    cc::ec_export_pub(&key, out);
    cc::PublicKey back;
    check(cc::ec_import_pub(cc::ec_cp_256(), sizeof out, out, &back) == 0);
    cc::ec_export_pub(&back, again);
    check(std::memcmp(out, again, sizeof out) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exact copy, so that a read past the input is a read past this allocation.
    std::vector<std::uint8_t> input(data, data + size);
    const std::uint8_t* bytes = input.empty() ? nullptr : input.data();
    cc::PublicKey key;
    check(cc::ec_import_pub(cc::ec_cp_256(), sizeof kKey, kKey, &key) == 0);
    std::uint8_t digest[32] = {0x5c};
    bool valid = true;
    int status = cc::ec_verify(&key, sizeof digest, digest, input.size(), bytes, &valid);
    check(status == 0 || !valid);

    cc::PublicKey imported;
    if (!input.empty() && cc::ec_import_pub(cc::ec_cp_256(), input.size(), bytes, &imported) == 0)
        roundTrip(imported);
    if (!input.empty() && cc::ec_compact_import_pub(cc::ec_cp_256(), input.size(), bytes, &imported) == 0)
        roundTrip(imported);

    if (input.size() >= 96) {
        int result = cc::ed25519_verify(cc::sha512_di(), input.size() - 96, bytes + 96, bytes + 32, bytes);
        check(result == 0 || result == -1);
    }
    return 0;
}
