/*
 * Checks the keystream module from the outside and against values computed without it. Most tests
 * build a Pair, two ends set up from the same key material with crossed roles, and compare what
 * one end produces with the other end or with a reference block made directly with OpenSSL. Hooks
 * on OpenSSL's allocator, installed during static initialisation, count allocations and can make a
 * chosen one fail. The tests read and write the counters inside a direction, so they depend on its
 * fields as well as on the calls.
 */
#include "daemon/sessions/srtp/srtp.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/log.h"

namespace svx {
namespace {

// OpenSSL's allocations, counted from before its first one, so a test can tell whether a call
// allocates.
// While gFailOpenSSLAllocation is above 0, the allocation of that number (1 the next) fails.
std::atomic<long> gOpenSSLAllocations{0};
std::atomic<long> gFailOpenSSLAllocation{0};
// Counts each request, then counts the armed number down. With 3 armed, two requests pass and the
// third fails; the value then rests at 0, so later requests succeed until a test arms it again.
bool allocationFails() {
    ++gOpenSSLAllocations;
    return gFailOpenSSLAllocation > 0 && --gFailOpenSSLAllocation == 0;
}
// OpenSSL refuses new memory functions once it has allocated, so this runs as a static
// initialiser. If it came too late the value is false, and the tests that depend on counting skip
// themselves.
const bool gCountingOpenSSLAllocations =
    CRYPTO_set_mem_functions(
        [](std::size_t size, const char*, int) { return allocationFails() ? nullptr : std::malloc(size); },
        [](void* pointer, std::size_t size, const char*, int) {
            return allocationFails() ? nullptr : std::realloc(pointer, size);
        },
        [](void* pointer, const char*, int) { std::free(pointer); }) == 1;

// Reads two digits at a time; a single digit left at the end is ignored.
std::vector<std::uint8_t> fromHex(const std::string& hex) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The bytes are 3, 0x14, 0x25 and so on, cut to 8 bits. As 0x11 is odd, no value repeats within
// the 60 bytes, so the two halves differ and mixing them up would show.
std::vector<std::uint8_t> keyMaterial() {
    std::vector<std::uint8_t> bytes(kSRTPKeyMaterialLength);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(0x11 * i + 3);
    return bytes;
}

// Two ends of one session. The SSRC and start number that one end sends with are those the other
// receives with; the SSRC has to match because it enters the counter block.
struct Pair {
    SRTPEncryptionState initiator{};
    SRTPEncryptionState receiver{};

    explicit Pair(std::int32_t version = 1) {
        const auto key = keyMaterial();
        // EXPECT rather than ASSERT, because a fatal assertion returns from its function and
        // cannot be used in a constructor.
        EXPECT_EQ(
            SRTPSessionInit(initiator, key.data(), key.size(), true, 0xAABBCCDD, 7, 0x01020304, 9, version),
            0);
        EXPECT_EQ(
            SRTPSessionInit(receiver, key.data(), key.size(), false, 0x01020304, 9, 0xAABBCCDD, 7, version),
            0);
    }
    ~Pair() {
        SRTPSessionRelease(initiator);
        SRTPSessionRelease(receiver);
    }
};

// The first keystream block for rollover counter v and sequence s, made from the direction's
// session key and salt with OpenSSL alone.
std::array<std::uint8_t, 16> referenceKeyStreamBlock(const tagSRTPINFO& direction, std::uint32_t v,
                                                     std::uint16_t s) {
    // Builds the counter block by hand instead of calling the module, so a change of layout there
    // shows up as a mismatch. The session key and salt still come from the direction, so an error
    // in deriving them would not be noticed here.
    std::array<std::uint8_t, 16> block{};
    std::memcpy(block.data(), direction.SessionSalt, 14);
    for (int i = 0; i < 4; ++i) {
        block[4 + i] ^= static_cast<std::uint8_t>(direction.dwSSRC >> (24 - 8 * i));
        block[8 + i] ^= static_cast<std::uint8_t>(v >> (24 - 8 * i));
    }
    block[12] ^= direction.srtpProtocolVersion ? (s >> 8) : ((s >> 1) & 0xFF);
    block[13] ^= s & 0xFF;
    std::array<std::uint8_t, 16> out{};
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    EVP_EncryptInit_ex(context, EVP_aes_256_ecb(), nullptr, direction.SessionKey, nullptr);
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_EncryptUpdate(context, out.data(), &written, block.data(), 16);
    EVP_CIPHER_CTX_free(context);
    return out;
}

// The keystream a transform used: the XOR of an all-zero payload.
std::array<std::uint8_t, 16> keyStreamOf(tagSRTPINFO& direction, std::uint16_t s) {
    // This is a real transform, so it moves the direction's highest sequence number and rollover
    // counter like any packet.
    std::array<std::uint8_t, 16> zeros{};
    EXPECT_EQ(SRTPTransformPacket(direction, s, zeros.data(), 16), 0);
    return zeros;
}

TEST(SRTPTest, SessionKeysFollowTheReferenceDerivationWithTheSecondHalfChainedLikeCBC) {
    // Master key and salt of the AES-CM key derivation test vector of the SRTP standard (B.3).
    auto key = fromHex(
        "E1F97A0D3E018BE0D64FA32C06DE4139"
        "0EC675AD498AFEEBB6960B3AABE6");
    // The vector gives 30 bytes, the sending half for an initiator. The filler only brings the
    // material up to the required 60 and keys the receiving half.
    key.resize(kSRTPKeyMaterialLength, 0x5A);
    SRTPEncryptionState state{};
    ASSERT_EQ(SRTPSessionInit(state, key.data(), key.size(), true, 1, 0, 2, 0, 1), 0);
    const auto& send = state.SRTPSend;
    // With a zero IV the first CBC block equals a plain AES encryption, so this half matches the
    // standard vector. Chaining changes only the half checked next.
    EXPECT_EQ(std::vector<std::uint8_t>(send.SessionKey, send.SessionKey + 16),
              fromHex("C61E7A93744F39EE10734AFE3FF7A087"));
    // The second block as `openssl enc -aes-128-cbc -iv 0 -nopad` encrypts salt||0000 salt||0001.
    EXPECT_EQ(std::vector<std::uint8_t>(send.SessionKey + 16, send.SessionKey + 32),
              fromHex("6CD2D1277370949A20FEAB15C2DA4E14"));
    EXPECT_EQ(std::vector<std::uint8_t>(send.SessionSalt, send.SessionSalt + 14),
              fromHex("30CBBC08863D8C85D49DB34A9AE1"));
    EXPECT_EQ(send.fSRTPInitialized, kSRTPInitializedSend);
    EXPECT_EQ(state.SRTPRecv.fSRTPInitialized, kSRTPInitializedRecv);
    SRTPSessionRelease(state);
}

TEST(SRTPTest, EachSideDecryptsWhatTheOtherEncryptsAndTheSameTransformTwiceRestores) {
    // Must exist before the Pair, whose constructor causes the set-up line to be logged.
    platform::CapturedLog log;
    Pair pair;
    EXPECT_TRUE(
        log.contains("encryption setup (v1):\n\tsend ssrc:aabbccdd start-seq:0007\n\trecv ssrc:01020304 "
                     "start-seq:0009"));
    // 48 characters, which is three whole cipher blocks and leaves no tail.
    const std::string text = "a datagram of the session, longer than one block";
    std::vector<std::uint8_t> payload(text.begin(), text.end());
    for (auto [from, to] :
         {std::pair{&pair.initiator, &pair.receiver}, std::pair{&pair.receiver, &pair.initiator}}) {
        auto bytes = payload;
        ASSERT_EQ(SRTPTransformPacket(from->SRTPSend, 41, bytes.data(), static_cast<int>(bytes.size())), 0);
        EXPECT_NE(bytes, payload);
        ASSERT_EQ(SRTPTransformPacket(to->SRTPRecv, 41, bytes.data(), static_cast<int>(bytes.size())), 0);
        EXPECT_EQ(bytes, payload);
        // Sequence 41 again has distance 0 from the highest seen, so the rollover counter stays
        // and the same keystream comes out. The first call encrypts, the second restores.
        ASSERT_EQ(SRTPTransformPacket(from->SRTPSend, 41, bytes.data(), static_cast<int>(bytes.size())), 0);
        ASSERT_EQ(SRTPTransformPacket(from->SRTPSend, 41, bytes.data(), static_cast<int>(bytes.size())), 0);
        EXPECT_EQ(bytes, payload);
    }
}

TEST(SRTPTest, PacketIndexCountersAndLengths) {
    struct Case {
        const char* name;
        std::int32_t version;
        std::vector<std::uint16_t> sequences;  // transformed in order; the last one is checked
        std::uint32_t rolloverCounterOfLast;
        std::uint32_t storedRolloverCounter;
        std::uint16_t storedHighest;
    };
    // The sequences climb in steps below 32768, since a jump from 0 straight to 65535 would count
    // as behind. For {40000}, the highest is still 0, so the number is taken as late and the
    // counter used is 0 - 1 = 0xFFFFFFFF, while the stored values stay 0.
    const Case cases[] = {
        {"65535 then 0 rolls over", 1, {20000, 50000, 65535, 0}, 1, 1, 0},
        {"a late 65535 uses the old counter", 1, {20000, 50000, 65535, 0, 65535}, 0, 1, 0},
        {"a first number of 32768 or more counts as behind", 1, {40000}, 0xFFFFFFFF, 0, 0},
        {"numbers behind stay behind until they restart low", 1, {40000, 65535, 3}, 0, 0, 3},
        {"version 0 at sequence 2", 0, {2}, 0, 0, 2},
        {"version 1 at sequence 2", 1, {2}, 0, 0, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair pair(c.version);
        auto& send = pair.initiator.SRTPSend;
        auto& recv = pair.receiver.SRTPRecv;
        // Both ends see the earlier numbers, so each reaches the last one with the same counters.
        for (std::size_t i = 0; i + 1 < c.sequences.size(); ++i) {
            keyStreamOf(send, c.sequences[i]);
            keyStreamOf(recv, c.sequences[i]);
        }
        const std::uint16_t last = c.sequences.back();
        // The expected counter comes from the table, not from the direction: for a late packet the
        // counter used differs from the stored one.
        EXPECT_EQ(keyStreamOf(send, last), referenceKeyStreamBlock(send, c.rolloverCounterOfLast, last));
        EXPECT_EQ(keyStreamOf(recv, last), referenceKeyStreamBlock(recv, c.rolloverCounterOfLast, last));
        EXPECT_EQ(send.dwRTPROC, c.storedRolloverCounter);
        EXPECT_EQ(send.wHighestRTPSeq, c.storedHighest);
    }
    // The two versions differ at sequence 2 (bits 1 to 8 are 1, the high byte 0).
    Pair v0(0), v1(1);
    EXPECT_NE(keyStreamOf(v0.initiator.SRTPSend, 2), keyStreamOf(v1.initiator.SRTPSend, 2));

    Pair pair;
    std::vector<std::uint8_t> bytes(kSRTPMaxPayloadLength + 1, 0);
    // The payload is zero, so byte 16 shows keystream from the second block, while byte 17 shows
    // that nothing past the given length is written.
    EXPECT_EQ(SRTPTransformPacket(pair.initiator.SRTPSend, 5, bytes.data(), 17), 0);
    EXPECT_NE(bytes[16], 0);
    EXPECT_EQ(bytes[17], 0);
    // 17 bytes make two counter blocks; the second counts on from the first.
    const auto& stream = pair.initiator.SRTPSend.pbNextKeyStream;
    // Set-up cleared this buffer, so non-zero bytes here prove that the second block was generated
    // in full, beyond the one byte used.
    EXPECT_TRUE(std::any_of(stream + 17, stream + 32, [](std::uint8_t b) { return b != 0; }));
    EXPECT_EQ(SRTPTransformPacket(pair.initiator.SRTPSend, 6, bytes.data(), kSRTPMaxPayloadLength), 0);
    const auto before = bytes;
    // 1601 and -1 are refused and 0 succeeds without work; the comparison with `before` shows that
    // none of them touched the payload.
    EXPECT_EQ(SRTPTransformPacket(pair.initiator.SRTPSend, 7, bytes.data(), kSRTPMaxPayloadLength + 1),
              kSRTPErrorLength);
    EXPECT_EQ(SRTPTransformPacket(pair.initiator.SRTPSend, 7, bytes.data(), -1), kSRTPErrorLength);
    EXPECT_EQ(SRTPTransformPacket(pair.initiator.SRTPSend, 7, bytes.data(), 0), 0);
    EXPECT_EQ(bytes, before);
}

TEST(SRTPTest, ATransformAllocatesNothing) {
    if (!gCountingOpenSSLAllocations)
        GTEST_SKIP() << "OpenSSL allocated before its allocations could be counted";
    const long beforeSetUp = gOpenSSLAllocations.load();
    Pair pair;
    // Set-up does allocate (the encryptors), so the count is live.
    ASSERT_GT(gOpenSSLAllocations.load(), beforeSetUp);
    std::vector<std::uint8_t> payload(kSRTPMaxPayloadLength, 0x33);
    const long before = gOpenSSLAllocations.load();
    // Lengths run from 1600 down to 1501, so partial last blocks are covered too. Falling back to
    // a one-shot encryptor would allocate a context and raise the count.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(SRTPTransformPacket(pair.initiator.SRTPSend, static_cast<std::uint16_t>(i), payload.data(),
                                      kSRTPMaxPayloadLength - i),
                  0);
    EXPECT_EQ(gOpenSSLAllocations.load(), before);
}

// Each allocation of a set-up failing in turn: set-up fails and leaves nothing behind (the leak
// check of the test run sees what a failed set-up would keep).
TEST(SRTPTest, ASetUpThatFailsPartWayLeavesNothingBehind) {
    if (!gCountingOpenSSLAllocations)
        GTEST_SKIP() << "OpenSSL allocated before its allocations could be counted";
    const auto key = keyMaterial();
    // OpenSSL's own one-time initialisation is not what is tested: let it happen first.
    {
        SRTPEncryptionState warm{};
        ASSERT_EQ(SRTPSessionInit(warm, key.data(), key.size(), true, 1, 0, 2, 0, 1), 0);
        SRTPSessionRelease(warm);
    }
    long failures = 0;
    // Fails the first allocation, then the second, and so on until a set-up finishes before
    // reaching number n; 199 rounds is the upper limit.
    for (long n = 1; n < 200; ++n) {
        SRTPEncryptionState state{};
        gFailOpenSSLAllocation = n;
        const int result = SRTPSessionInit(state, key.data(), key.size(), true, 1, 0, 2, 0, 1);
        // The countdown reaches 0 only if the chosen allocation was requested. It has to be read
        // before the next line disarms the hook.
        const bool injected = gFailOpenSSLAllocation == 0;
        gFailOpenSSLAllocation = 0;
        if (!injected) {
            // Set-up made fewer allocations than n: every one has been failed once.
            EXPECT_EQ(result, 0);
            SRTPSessionRelease(state);
            break;
        }
        // A failed allocation need not fail the set-up, as OpenSSL may manage without it. Such a
        // state is live and has to be released like any other.
        if (result != 0) {
            ++failures;
            EXPECT_EQ(state.SRTPSend.fSRTPInitialized | state.SRTPRecv.fSRTPInitialized, 0);
            EXPECT_EQ(state.SRTPSend.cryptContext.key, nullptr);
            EXPECT_EQ(state.SRTPSend.cryptContext.cipher, nullptr);
        } else {
            SRTPSessionRelease(state);
        }
    }
    EXPECT_GT(failures, 1);
}

TEST(SRTPTest, ARolloverCounterAtItsEndStopsTheDirectionForGood) {
    platform::CapturedLog log;
    Pair pair;
    auto& send = pair.initiator.SRTPSend;
    // Puts the direction one packet before its end: sequence 0 after 65535 wraps, and the rollover
    // counter goes from 0xFFFFFFFF to 0.
    send.dwRTPROC = 0xFFFFFFFF;
    send.wHighestRTPSeq = 65535;
    std::array<std::uint8_t, 4> bytes{1, 2, 3, 4};
    EXPECT_EQ(SRTPTransformPacket(send, 0, bytes.data(), 4), kSRTPErrorKeyStream);
    EXPECT_EQ(bytes, (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
    // The packet that hits the end reports a keystream error; from the next one on, the ended flag
    // answers before any index is estimated.
    EXPECT_EQ(SRTPTransformPacket(send, 1, bytes.data(), 4), kSRTPErrorEnded);
    EXPECT_TRUE(log.contains("srtp rollover counter reached end - hard stop before reusing key"));
    // The other direction goes on.
    EXPECT_EQ(SRTPTransformPacket(pair.initiator.SRTPRecv, 1, bytes.data(), 4), 0);

    // Never set up, so its flags are zero and there is nothing to release.
    SRTPEncryptionState unset{};
    EXPECT_EQ(SRTPTransformPacket(unset.SRTPSend, 1, bytes.data(), 4), kSRTPErrorNotInitialized);
    EXPECT_TRUE(log.contains("srtp not initialized for transform"));
}

}  // namespace
}  // namespace svx
