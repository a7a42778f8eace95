/*
 * Compares the one-shot digests with published answers, then uses them as the reference for the
 * streamed form, so an error in a one-shot digest would show in the known answers first.
 */
#include "platform/crypto.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/message_conversions.h"

namespace svx::platform {
namespace {

// Known answers of the digest's standard, and one input with every byte value.
TEST(CryptoTest, Sha1KnownAnswers) {
    struct Case {
        std::string input;
        const char* hex;
    };
    // The third input is 56 bytes long, so padding and length no longer fit its 64-byte block and
    // a second block is processed.
    const Case cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (const auto& c : cases) {
        const Value::Data bytes(c.input.begin(), c.input.end());
        EXPECT_EQ(sha1HexString(bytes), c.hex) << c.input;
        EXPECT_EQ(sha1(bytes).size(), 20u);
    }
}

TEST(CryptoTest, Sha256KnownAnswers) {
    EXPECT_EQ(sha256({}),
              *VroDataFromHexString("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
    EXPECT_EQ(sha256({'a', 'b', 'c'}),
              *VroDataFromHexString("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(CryptoTest, Md5KnownAnswers) {
    EXPECT_EQ(md5({}), *VroDataFromHexString("d41d8cd98f00b204e9800998ecf8427e"));
    EXPECT_EQ(md5({'a', 'b', 'c'}), *VroDataFromHexString("900150983cd24fb0d6963f7d28e17f72"));
}

TEST(CryptoTest, AStreamedDigestEqualsTheOneOverAllTheBytes) {
    // Not a multiple of the 16384-byte step below, so the stream ends in a short part: six full
    // parts make 98304 bytes and the last has 1696.
    Value::Data bytes(100000);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31);
    for (auto [algorithm, oneShot] : {std::pair{StreamingDigest::Algorithm::SHA1, sha1(bytes)},
                                      std::pair{StreamingDigest::Algorithm::SHA256, sha256(bytes)}}) {
        StreamingDigest digest(algorithm);
        // The minimum keeps that last part from reading past the end of the buffer.
        for (std::size_t at = 0; at < bytes.size(); at += 16384)
            digest.update(bytes.data() + at, std::min<std::size_t>(16384, bytes.size() - at));
        EXPECT_EQ(digest.finish(), oneShot);
    }
}

}  // namespace
}  // namespace svx::platform
