/*
 * Checks the AES helpers against the openssl command-line tool and passes envelopes from a phone
 * to a watch, including altered, malformed and repeated ones. The fixture builds two Device
 * objects that hold each other's public keys; sealAtPhone and openAtWatch drive the helpers
 * between them. The error slot tells failures apart: 200 for a failed public/private opening, 201
 * for failed signing, and an unchanged value for refusals outside those steps. The watch refuses
 * an envelope it has seen before, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "daemon/identity/encryption_helpers.h"
#include "daemon/identity/encryption_helpers_test_support.h"
#include "platform/crypto.h"
#include "platform/dictionary_encoding.h"
#include "platform/log.h"
#include "platform/manual_dispatcher.h"
#include "platform/message_conversions.h"
#include "platform/scoped_test_root.h"

namespace svx {
namespace {

using namespace testing_support;
using platform::Value;

constexpr const char* kPhoneID = "8D3C1E8A-0000-4000-8000-00000000A001";
constexpr const char* kWatchID = "8D3C1E8A-0000-4000-8000-00000000B002";
constexpr std::uint32_t kClassA = 1;
constexpr std::uint32_t kClassC = 0;
constexpr std::uint32_t kClassD = 2;

// A file that cannot be opened reads as empty Data, not as a failure.
Data readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Data(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The reference: the command-line tool's AES-128-CBC with the same key and an all-zero IV.
std::optional<Data> referenceCBC(const std::filesystem::path& dir, const Data& key, const Data& plain) {
    const auto in = dir / "plain.bin";
    const auto out = dir / "cipher.bin";
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // tool reads it. The next call overwrites it.
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(plain.data()), static_cast<std::streamsize>(plain.size()));
    // The cipher name is fixed to 128 bits, so key must be 16 bytes. The tool pads by PKCS#7 too,
    // which makes whole outputs comparable.
    const std::string command = "openssl enc -aes-128-cbc -K " + platform::VroHexStringFromData(key) +
                                " -iv 00000000000000000000000000000000 -in '" + in.string() + "' -out '" +
                                out.string() + "' 2>/dev/null";
    // If the tool is missing or fails, the caller compares a ciphertext with none, so the test
    // fails rather than skips.
    if (std::system(command.c_str()) != 0)
        return std::nullopt;
    return readFile(out);
}

TEST(EncryptionHelpersAESTest, LengthsAndBytesMatchTheReferenceTool) {
    platform::ScopedTestRoot root;
    const Data key{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                   0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
    struct Case {
        std::size_t payload;
        std::size_t cipher;
    };
    // Sizes around the block boundary: 15 is filled up to 16, while 16 gets a whole block of
    // padding and gives 32; 100 gives 16 * (6 + 1) = 112.
    for (const Case c :
         {Case{0, 16}, Case{1, 16}, Case{15, 16}, Case{16, 32}, Case{17, 32}, Case{100, 112}}) {
        SCOPED_TRACE(c.payload);
        Data plain(c.payload);
        // Multiples of 7, wrapped at 256 (index 37 gives 259 - 256 = 3), do not repeat within 100
        // bytes, so swapped or lost blocks would show.
        for (std::size_t i = 0; i < plain.size(); ++i)
            plain[i] = static_cast<std::uint8_t>(i * 7);
        auto cipher = SVXEncryptionHelpers::encryptDataWithAESKey(key, plain);
        ASSERT_TRUE(cipher);
        EXPECT_EQ(cipher->size(), c.cipher);
        EXPECT_EQ(cipher, referenceCBC(root.path(), key, plain));
        EXPECT_EQ(SVXEncryptionHelpers::decryptDataWithAESKey(key, cipher), plain);
    }
}

TEST(EncryptionHelpersAESTest, MissingKeyDataOrBadCiphertextGiveNone) {
    const Data key(16, 0x5a);
    const Data plain{1, 2, 3};
    EXPECT_EQ(SVXEncryptionHelpers::encryptDataWithAESKey(std::nullopt, plain), std::nullopt);
    EXPECT_EQ(SVXEncryptionHelpers::decryptDataWithAESKey(std::nullopt, plain), std::nullopt);
    EXPECT_EQ(SVXEncryptionHelpers::encryptDataWithAESKey(key, std::nullopt), std::nullopt);
    EXPECT_EQ(SVXEncryptionHelpers::encryptDataWithAESKey(Data(5, 1), plain), std::nullopt);
    // Not a whole block, and a block whose padding is wrong.
    EXPECT_EQ(SVXEncryptionHelpers::decryptDataWithAESKey(key, Data(15, 1)), std::nullopt);
    auto cipher = SVXEncryptionHelpers::encryptDataWithAESKey(key, plain);
    ASSERT_TRUE(cipher);
    // Compares with plain instead of none: a wrong key can by chance leave valid padding, about
    // once in 256, and other bytes would then come back.
    EXPECT_EQ(SVXEncryptionHelpers::decryptDataWithAESKey(Data(16, 0x5b), cipher) == plain, false);
}

// A phone and its watch, each holding the other's public keys of every class by pairing.
class EnvelopeTest : public ::testing::Test {
  protected:
    // Members are initialized before this body runs, so both devices have their identities when
    // they are paired. Log messages below Fault are held back until the destructor sets Default.
    EnvelopeTest() {
        platform::Log::setMinimumLevel(platform::LogLevel::Fault);
        pair(phone, watch, kWatchID);
        pair(watch, phone, kPhoneID);
    }
    // Stores the public keys as they are now. Replacing an identity of other later does not update
    // them, which FailuresOfSealingAndOpening relies on. The identities are dereferenced, so other
    // must have one for each of the three classes.
    static void pair(Device& device, const Device& other, const char* otherID) {
        device.pairedID = otherID;
        device.pairedClassAKey = publishedKey(*other.classA);
        device.pairedClassCKey = publishedKey(*other.classC);
        device.pairedClassDKey = publishedKey(*other.classD);
    }
    ~EnvelopeTest() override { platform::Log::setMinimumLevel(platform::LogLevel::Default); }

    std::optional<Data> sealAtPhone(const std::optional<Data>& payload, std::uint32_t dataProtectionClass,
                                    std::int32_t* error = nullptr, const char* to = kWatchID) {
        return phone.helpers().encryptLocalDeliveryPayload(payload, to, kTopic, dataProtectionClass, 1,
                                                           kPriority, error);
    }
    std::optional<Data> openAtWatch(const std::optional<Data>& envelope, std::uint32_t dataProtectionClass,
                                    std::int32_t* error = nullptr) {
        return watch.helpers().decryptLocalDeliveryPayload(envelope, kTopic, dataProtectionClass, kPhoneID, 1,
                                                           kPriority, error);
    }

    // Declared before the devices because they take their database paths from it; destruction runs
    // in reverse, so root outlives them.
    platform::ScopedTestRoot root;
    platform::ManualDispatcher dispatcher;
    Device phone{root.path() / "phone.db"};
    Device watch{root.path() / "watch.db"};
};

TEST_F(EnvelopeTest, RoundTripAndTheSecondOpeningIsRefused) {
    const Data payload(40, 0x33);
    std::int32_t error = 0;
    auto envelope = sealAtPhone(payload, kClassA, &error);
    ASSERT_TRUE(envelope);
    auto map = platform::ZqwDecodeDictionary(*envelope);
    ASSERT_TRUE(map);
    EXPECT_EQ(map->size(), 2u);
    ASSERT_TRUE(map->at("sed").asData());
    // The 40 bytes take two whole blocks and part of a third: 16 * (2 + 1) = 48.
    EXPECT_EQ(map->at("sed").asData()->size(), 48u);
    ASSERT_TRUE(map->at("ekd").asData());

    EXPECT_EQ(openAtWatch(envelope, kClassA, &error), payload);
    EXPECT_EQ(error, 0);
    // A marker value: finding 7 again shows that refusing a duplicate leaves the slot alone, which
    // a 0 could not tell from a written 0.
    error = 7;
    EXPECT_EQ(openAtWatch(envelope, kClassA, &error), std::nullopt);
    EXPECT_EQ(error, 7);
    // Every envelope has a fresh key, so the same payload sealed again opens again.
    EXPECT_EQ(openAtWatch(sealAtPhone(payload, kClassA), kClassA), payload);
    // An empty payload is sealed too.
    EXPECT_EQ(openAtWatch(sealAtPhone(Data(), kClassA), kClassA), Data());
}

// Both ends use the message's class: the sender signs with its identity of the class and seals for
// the paired device's key of the class, which opens it with its own identity of the class.
TEST_F(EnvelopeTest, EachClassIsSealedSignedAndOpenedWithThatClasssKeys) {
    // Records what the signing call was given. The phone's wrapper holds it by reference and
    // outlives it, so nothing may be sealed at the phone after the test body ends.
    struct Seen {
        const obrelle::FullIdentity* sender = nullptr;
        Data recipient;
        Data message;
        int calls = 0;
    } seen;
    // Stands in front of the real signing call and passes through to it, so the watch can still
    // open the envelopes.
    phone.wrappers[platform::kObrSignAndProtectMessageSymbol] =
        std::function<platform::weak_link::ObrSignAndProtectMessage>(
            [&seen](std::span<const std::uint8_t> message, const obrelle::FullIdentity& sender,
                    const obrelle::PublicIdentity& recipient) {
                ++seen.calls;
                seen.sender = &sender;
                seen.message.assign(message.begin(), message.end());
                // The serialization is appended to what is there, so the last round's bytes must
                // go first.
                seen.recipient.clear();
                EXPECT_TRUE(obrelle::appendPublicSerialization(recipient, seen.recipient));
                return obrelle::ObrSignAndProtectMessage(message, sender, recipient);
            });
    for (std::uint32_t dataProtectionClass : {kClassA, kClassC, kClassD}) {
        SCOPED_TRACE(dataProtectionClass);
        const Data payload(20, static_cast<std::uint8_t>(0x60 + dataProtectionClass));
        auto envelope = sealAtPhone(payload, dataProtectionClass);
        ASSERT_TRUE(envelope);
        // Compares addresses: the very identity object the phone holds for the class must have
        // signed.
        EXPECT_EQ(seen.sender, phone.forClass(dataProtectionClass).get());
        EXPECT_EQ(seen.recipient, publishedKey(*watch.forClass(dataProtectionClass)));
        // What is signed: the 16-byte key, then the SHA-256 of "sed".
        const auto map = platform::ZqwDecodeDictionary(*envelope);
        ASSERT_TRUE(map && map->at("sed").asData());
        ASSERT_EQ(seen.message.size(), 48u);
        EXPECT_EQ(Data(seen.message.begin() + 16, seen.message.end()),
                  platform::sha256(*map->at("sed").asData()));
        std::int32_t error = 0;
        EXPECT_EQ(openAtWatch(envelope, dataProtectionClass, &error), payload);
        EXPECT_EQ(error, 0);
        // Another class's keys open none.
        const std::uint32_t other = dataProtectionClass == kClassD ? kClassC : kClassD;
        // Sealed afresh, since the watch has already opened envelope and would refuse it as a
        // duplicate, with no 200 to see.
        EXPECT_EQ(openAtWatch(sealAtPhone(payload, dataProtectionClass), other, &error), std::nullopt);
        EXPECT_EQ(error, 200);
    }
    // An absent payload gives none at once.
    const int before = seen.calls;
    std::int32_t error = 0;
    EXPECT_EQ(sealAtPhone(std::nullopt, kClassA, &error), std::nullopt);
    EXPECT_EQ(seen.calls, before);
    EXPECT_EQ(error, 0);
}

// "sed" is covered by the signature: any change to either part fails with the envelope's error, and
// an altered copy that came first does not make the genuine envelope a duplicate.
TEST_F(EnvelopeTest, AlteredOrCutEnvelopesFailAndTheGenuineOneStillOpens) {
    const Data payload(40, 0x5c);  // three blocks of "sed"
    // Changes a decoded copy of one entry and encodes the map again, so the envelope passed in
    // stays as it was and can be altered anew for the next case.
    const auto alter = [](const Data& envelope, const char* key, const std::function<void(Data&)>& change) {
        auto map = *platform::ZqwDecodeDictionary(envelope);
        Data bytes = *map.at(key).asData();
        change(bytes);
        map[key] = Value(bytes);
        return *platform::ZqwEncodeDictionary(map);
    };
    struct Case {
        const char* name;
        const char* key;
        std::function<void(Data&)> change;
    };
    // The cuts and the extension take sed from 48 bytes to 32, 47 or 64; the swap keeps its
    // length. These changes to sed are caught by the signed hash, before padding is looked at.
    const std::vector<Case> cases = {
        {"a byte of sed's first block", "sed", [](Data& d) { d[3] ^= 0x01; }},
        {"a byte of sed's last block", "sed", [](Data& d) { d[d.size() - 1] ^= 0x80; }},
        {"a byte of ekd", "ekd", [](Data& d) { d[d.size() / 2] ^= 0x01; }},
        {"sed cut by a block", "sed", [](Data& d) { d.resize(d.size() - 16); }},
        {"sed cut by a byte", "sed", [](Data& d) { d.pop_back(); }},
        {"sed with a block more", "sed", [](Data& d) { d.insert(d.end(), 16, 0x10); }},
        {"sed's blocks swapped", "sed",
         [](Data& d) { std::swap_ranges(d.begin(), d.begin() + 16, d.begin() + 16); }},
    };
    for (std::uint32_t dataProtectionClass : {kClassA, kClassC, kClassD}) {
        const Data envelope = *sealAtPhone(payload, dataProtectionClass);
        // Seven altered copies per class come before the genuine envelope. The 200 shows that a
        // copy got as far as the signed part and was not taken for a duplicate, which would leave
        // 0.
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", class " + std::to_string(dataProtectionClass));
            std::int32_t error = 0;
            EXPECT_EQ(openAtWatch(alter(envelope, c.key, c.change), dataProtectionClass, &error),
                      std::nullopt);
            EXPECT_EQ(error, 200);
        }
        std::int32_t error = 0;
        // Has to come last: had an altered copy been recorded under the genuine fingerprint, this
        // would return none.
        EXPECT_EQ(openAtWatch(envelope, dataProtectionClass, &error), payload) << dataProtectionClass;
        EXPECT_EQ(error, 0);
    }
}

TEST_F(EnvelopeTest, MalformedEnvelopesAreRefusedWithTheSlotLeftAlone) {
    const Data some{1, 2, 3, 4};
    const auto encode = [](Value::Dict map) { return *platform::ZqwEncodeDictionary(map); };
    // These end at the check for two non-empty byte entries, ahead of the duplicate check, so the
    // same bytes can serve in several cases.
    const std::vector<std::pair<const char*, std::optional<Data>>> cases = {
        {"absent", std::nullopt},
        {"not a map", Data{0xff, 0x00, 0x13}},
        {"empty map", encode({})},
        {"no sed", encode({{"ekd", Value(some)}})},
        {"no ekd", encode({{"sed", Value(some)}})},
        {"empty sed", encode({{"ekd", Value(some)}, {"sed", Value(Data())}})},
        {"empty ekd", encode({{"ekd", Value(Data())}, {"sed", Value(some)}})},
        {"ekd a string", encode({{"ekd", Value(std::string("key"))}, {"sed", Value(some)}})},
        {"sed a number", encode({{"ekd", Value(some)}, {"sed", Value(std::int64_t{5})}})},
    };
    for (const auto& [name, envelope] : cases) {
        SCOPED_TRACE(name);
        std::int32_t error = 7;
        EXPECT_EQ(openAtWatch(envelope, kClassA, &error), std::nullopt);
        EXPECT_EQ(error, 7);
    }
    // Bytes that look like an envelope but whose key was never protected: an opening error, 200.
    std::int32_t error = 0;
    // Both entries are non-empty bytes, so this one passes the shape check and fails when the
    // signed part is exposed.
    EXPECT_EQ(openAtWatch(encode({{"ekd", Value(Data(64, 0x01))}, {"sed", Value(Data(16, 0x02))}}), kClassA,
                          &error),
              std::nullopt);
    EXPECT_EQ(error, 200);
}

TEST_F(EnvelopeTest, FailuresOfSealingAndOpening) {
    std::int32_t error = 0;
    // Unknown device, no identity of the class, no random bytes: none, slot untouched.
    EXPECT_EQ(sealAtPhone(Data{1}, kClassA, &error, "UNKNOWN"), std::nullopt);
    // The phone still holds the watch's class D key, so its own identity is the one thing missing.
    phone.classD = nullptr;
    EXPECT_EQ(sealAtPhone(Data{1}, kClassD, &error), std::nullopt);
    phone.randomFails = true;
    EXPECT_EQ(sealAtPhone(Data{1}, kClassA, &error), std::nullopt);
    // One check covers the three calls above, since error is not reset between them.
    EXPECT_EQ(error, 0);
    phone.randomFails = false;
    // The sealing call missing: 201.
    Device lacking{root.path() / "lacking.db"};
    lacking.pairedID = kWatchID;
    lacking.pairedClassAKey = publishedKey(*watch.classA);
    // With the symbol unbound, the helper still makes a key and encrypts, then reports 201 at the
    // signing step.
    lacking.unbound.insert(platform::kObrSignAndProtectMessageSymbol);
    EXPECT_EQ(lacking.helpers().encryptLocalDeliveryPayload(Data{1}, kWatchID, kTopic, kClassA, 1, kPriority,
                                                            &error),
              std::nullopt);
    EXPECT_EQ(error, 201);

    // The watch holds another identity than the one sealed for: 200.
    auto envelope = sealAtPhone(Data{1, 2}, kClassA);
    const auto right = watch.classA;
    // Replaced after sealing, so the envelope is still meant for the old identity. An identity is
    // found, and exposing the signed part is what fails; a missing one would leave the slot at 0.
    watch.classA = makeIdentity();
    error = 0;
    EXPECT_EQ(openAtWatch(envelope, kClassA, &error), std::nullopt);
    EXPECT_EQ(error, 200);
    // Opening failed, but the envelope counts as seen.
    watch.classA = right;
    error = 0;
    // Even with the right identity back, the duplicate check answers first and error stays 0.
    EXPECT_EQ(openAtWatch(envelope, kClassA, &error), std::nullopt);
    EXPECT_EQ(error, 0);
}

// Changes to phone add up and are not undone, so a check needs a class that earlier steps left
// intact; class A's key is therefore changed last.
TEST_F(EnvelopeTest, KeyAvailability) {
    EXPECT_TRUE(phone.helpers().areDataProtectionKeysAvailableForService(kTopic, kClassA, kWatchID));
    // Each class needs the paired device's key of that class.
    EXPECT_TRUE(phone.helpers().areDataProtectionKeysAvailableForService(kTopic, kClassD, kWatchID));
    phone.pairedClassDKey = std::nullopt;
    EXPECT_FALSE(phone.helpers().areDataProtectionKeysAvailableForService(kTopic, kClassD, kWatchID));
    EXPECT_FALSE(phone.helpers().areDataProtectionKeysAvailableForService(kTopic, kClassA, "UNKNOWN"));
    // The watch's class C key is still held, so this reaches the second condition, the phone's own
    // identity.
    phone.classC = nullptr;
    EXPECT_FALSE(phone.helpers().areDataProtectionKeysAvailableForService(kTopic, kClassC, kWatchID));
    // Empty bytes count as no key, the same as the absent one below.
    phone.pairedClassAKey = Data();
    EXPECT_FALSE(phone.helpers().areDataProtectionKeysAvailableForService(kTopic, kClassA, kWatchID));
    phone.pairedClassAKey = std::nullopt;
    EXPECT_FALSE(phone.helpers().areDataProtectionKeysAvailableForService(kTopic, kClassA, kWatchID));
}

}  // namespace
}  // namespace svx
