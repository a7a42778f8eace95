#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "certcollect/crypto/der.h"
#include "certcollect/crypto/der_keys.h"
#include "certcollect/crypto/digest.h"
#include "certcollect/crypto/encode_list.h"
#include "certcollect/keystore/xvq_connection.h"
#include "certcollect/keystore/xvq_direct_calls.h"
#include "certcollect/keystore/xvq_files.h"
#include "certcollect/keystore/xvq_ref_key.h"
#include "key_store_stand_in.h"
#include "platform/fostrel.h"
#include "platform/log.h"
#include "platform/roots.h"
#include "platform/scoped_test_root.h"

namespace svx::certcollect {
namespace {

namespace fostrel = platform::fostrel;
using Bytes = std::vector<std::uint8_t>;

constexpr std::int32_t kBag = 0;
constexpr std::int32_t kClass = 11;
constexpr std::int32_t kCompactP256 = 4;

Bytes sha256(const Bytes& message) {
    Bytes out(32);
    digest(sha256_di(), message.size(), message.data(), out.data());
    return out;
}

// A buffer the library handed out, taken into a vector and freed.
Bytes taken(std::uint8_t* bytes, std::size_t len) {
    Bytes copy(bytes, bytes + len);
    std::free(bytes);
    return copy;
}

Bytes octetContent(const Bytes& item) {
    std::size_t len = 0;
    const std::uint8_t* content =
        der_decode_tl(DER_OCTET_STRING, &len, item.data(), item.data() + item.size());
    return content ? Bytes(content, content + len) : Bytes{};
}

Bytes dictData(const Bytes& dict, const std::uint8_t* key) {
    const std::uint8_t* content = nullptr;
    std::size_t len = 0;
    if (!der_dict_get_data(key, dict.data(), dict.data() + dict.size(), &content, &len))
        return {};
    return Bytes(content, content + len);
}

// The client's connection is the stand-in's, over a socket pair in this process.
class KeyStoreClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        m_serviceEnd = pair[1];
        m_server = std::thread([this] { m_standIn.serve(m_serviceEnd); });
        std::unique_ptr<fostrel::UserClient> client;
        ASSERT_EQ(fostrel::UserClient::openOnSocket(platform::qlm::UniqueFd(pair[0]), 0, &client),
                  fostrel::kKernSuccess);
        xvq_set_connection_for_testing(std::move(client));
    }
    void TearDown() override {
        xvq_set_connection_for_testing(nullptr);  // closes the client end: the server returns
        m_server.join();
        ::close(m_serviceEnd);
    }

    std::size_t callsSent() const { return m_standIn.requests().size(); }

    testing::KeyStoreStandIn m_standIn;
    int m_serviceEnd = -1;
    std::thread m_server;
};

TEST_F(KeyStoreClientTest, CreatesSignsAndExportsAKeyOpenSSLChecks) {
    xvq_ref_key_t key = nullptr;
    ASSERT_EQ(xvq_ref_key_create(kBag, kClass, kCompactP256, nullptr, 0, &key), kXvqSuccess);
    EXPECT_EQ(xvq_ref_key_get_type(key), kCompactP256);
    EXPECT_EQ(xvq_ref_key_get_key_class(key), kClass);
    std::size_t uuid_len = 0;
    EXPECT_NE(xvq_ref_key_get_uuid(key, &uuid_len), nullptr);
    EXPECT_EQ(uuid_len, 16u);

    std::size_t pub_len = 0;
    const std::uint8_t* pub = xvq_ref_key_get_public_key(key, &pub_len);
    ASSERT_NE(pub, nullptr);
    EXPECT_EQ(pub_len, 65u);
    EXPECT_EQ(xvq_ref_key_get_public_key(key, nullptr), pub);  // made once, kept by the key

    const Bytes digest = sha256({'b', 'o', 'd', 'y'});
    std::uint8_t* sig = nullptr;
    std::size_t sig_len = 0;
    ASSERT_EQ(xvq_ref_key_sign(key, nullptr, 0, digest.data(), digest.size(), &sig, &sig_len), kXvqSuccess);
    const Bytes wrapped = taken(sig, sig_len);
    EXPECT_TRUE(testing::opensslVerifiesP256(Bytes(pub, pub + pub_len), digest, octetContent(wrapped)));
    // The client's own check agrees, and refuses a flipped digest.
    EXPECT_EQ(
        xvq_ref_key_verify_sig(key, nullptr, 0, digest.data(), digest.size(), wrapped.data(), wrapped.size()),
        kXvqSuccess);
    Bytes other = digest;
    other[0] ^= 1;
    EXPECT_EQ(
        xvq_ref_key_verify_sig(key, nullptr, 0, other.data(), other.size(), wrapped.data(), wrapped.size()),
        kXvqErrorVerify);

    // The request named the key by its whole blob, and carried no external data.
    const Bytes request = m_standIn.requests().back().structInput;
    const std::uint8_t* rk = nullptr;
    ASSERT_EQ(der_dict_find_value(der_key_ref_key, &rk, request.data(), request.data() + request.size()), 1);
    std::size_t blob_len = 0;
    const std::uint8_t* blob = xvq_ref_key_get_blob(key, &blob_len);
    EXPECT_EQ(Bytes(rk, rk + blob_len), Bytes(blob, blob + blob_len));
    EXPECT_EQ(
        der_dict_find_value(der_key_external_data, nullptr, request.data(), request.data() + request.size()),
        0);

    EXPECT_EQ(xvq_ref_key_free(&key), kXvqSuccess);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(xvq_ref_key_free(&key), kXvqErrorParameters);
}

TEST_F(KeyStoreClientTest, CollectsTheSIKBlobAndAttestsAKey) {
    const Bytes salt(32, 0x5A), data = {1, 2, 3};
    std::uint8_t* params = nullptr;
    std::size_t params_len = 0;
    const Bytes longSalt(33, 0);
    EXPECT_EQ(xvq_sik_optional_params(longSalt.data(), longSalt.size(), nullptr, 0, &params, &params_len),
              kXvqErrorParameters);
    ASSERT_EQ(
        xvq_sik_optional_params(salt.data(), salt.size(), data.data(), data.size(), &params, &params_len),
        kXvqSuccess);
    const Bytes optional = taken(params, params_len);
    EXPECT_EQ(dictData(optional, der_key_salt), salt);

    std::uint8_t* blob = nullptr;
    std::size_t blob_len = 0;
    ASSERT_EQ(xvq_sik_collection(optional.data(), optional.size(), &blob, &blob_len), kXvqSuccess);
    const Bytes collection = taken(blob, blob_len);
    EXPECT_EQ(dictData(collection, der_key_sik_pub), m_standIn.sikPublicKey());
    EXPECT_EQ(dictData(collection, der_key_salt), salt);
    // The collection belongs to no key bag.
    EXPECT_EQ(m_standIn.requests().back().scalars, std::vector<std::uint64_t>{~std::uint64_t{0}});

    xvq_ref_key_t key = nullptr;
    ASSERT_EQ(xvq_ref_key_create(kBag, kClass, kCompactP256, nullptr, 0, &key), kXvqSuccess);
    const std::size_t before = callsSent();
    EXPECT_EQ(xvq_sik_attest(key, nullptr, 0, nullptr, nullptr), kXvqErrorParameters);
    EXPECT_EQ(callsSent(), before);  // nothing was sent
    ASSERT_EQ(xvq_sik_attest(key, nullptr, 0, &blob, &blob_len), kXvqSuccess);
    const Bytes attestation = taken(blob, blob_len);
    std::size_t pub_len = 0;
    const std::uint8_t* pub = xvq_ref_key_get_public_key(key, &pub_len);
    EXPECT_TRUE(testing::opensslVerifiesP256(dictData(collection, der_key_sik_pub),
                                             sha256(Bytes(pub, pub + pub_len)),
                                             dictData(attestation, der_key_data)));

    ASSERT_EQ(xvq_get_sik_status(nullptr, 0, &blob, &blob_len), kXvqSuccess);
    const Bytes status = taken(blob, blob_len);
    EXPECT_EQ(der_dict_get_number(der_key_flags, status.data(), status.data() + status.size(), nullptr), 1);
    xvq_ref_key_free(&key);
}

// What is not exactly one DER item is refused before anything is sent.
TEST_F(KeyStoreClientTest, RefusesAnythingButOneDerItemBeforeSending) {
    encode_list list = nullptr;
    ASSERT_EQ(encode_list_add_bool(&list, der_key_flags, 1), 0);
    std::uint8_t* der = nullptr;
    std::size_t der_len = 0;
    ASSERT_EQ(encode_list_dict(&list, &der, &der_len), 0);
    encode_list_free(&list);
    Bytes trailing(der, der + der_len);
    encode_list_release_buffer(der, der_len);
    trailing.push_back(0x00);
    Bytes truncated(trailing.begin(), trailing.end() - 2);

    const std::size_t before = callsSent();
    xvq_ref_key_t key = nullptr;
    for (const Bytes& bad : {trailing, truncated}) {
        EXPECT_EQ(xvq_key_operation(kBag, bad.data(), bad.size(), nullptr, nullptr), kXvqBadArgument);
        EXPECT_EQ(xvq_ref_key_create(kBag, kClass, kCompactP256, bad.data(), bad.size(), &key),
                  kXvqErrorParameters);
        EXPECT_EQ(xvq_ref_key_create_with_blob(kBag, bad.data(), bad.size(), &key), kXvqErrorParameters);
        EXPECT_EQ(xvq_decrypt(kBag, bad.data(), bad.size(), nullptr, 0, &der, &der_len), kXvqErrorParameters);
        std::uint8_t* out = nullptr;
        std::size_t out_len = 0;
        EXPECT_EQ(xvq_sik_collection(bad.data(), bad.size(), &out, &out_len), kXvqErrorParameters);
    }
    EXPECT_EQ(callsSent(), before);
}

// Answers are outside input: sizes are held to the buffers the calls give.
TEST_F(KeyStoreClientTest, DirectCallsCheckTheirAnswers) {
    fostrel::Reply state;
    state.structOutput = Bytes(40, 7);
    m_standIn.setAnswer(17, state);
    std::uint8_t device[kXvqDeviceStateSize] = {};
    EXPECT_EQ(xvq_get_device_state(kBag, device), kXvqGeneralError);
    state.structOutput = Bytes(42, 7);
    m_standIn.setAnswer(17, state);
    EXPECT_EQ(xvq_get_device_state(kBag, device), kXvqSuccess);
    EXPECT_EQ(device[41], 7);

    fostrel::Reply tooLarge;
    tooLarge.structOutput = Bytes(kXvqSmallReceiveSize + 1, 1);
    m_standIn.setAnswer(49, tooLarge);
    std::uint8_t* out = nullptr;
    std::size_t out_len = 0;
    EXPECT_EQ(xvq_create_signing_key(kBag, 0, &out, &out_len), kXvqGeneralError);

    fostrel::Reply lockState;
    lockState.scalars = {3};
    m_standIn.setAnswer(7, lockState);
    std::uint64_t value = 0;
    EXPECT_EQ(xvq_get_lock_state(5, &value), kXvqSuccess);
    EXPECT_EQ(value, 3u);
    EXPECT_EQ(m_standIn.requests().back().scalars, std::vector<std::uint64_t>{5});
    EXPECT_EQ(xvq_get_lock_state(5, nullptr), kXvqBadArgument);

    // A passcode travels packed: count, length, bytes padded to 4.
    EXPECT_EQ(xvq_verify_password(kBag, {reinterpret_cast<const std::uint8_t*>("12345"), 5}, {nullptr, 0}),
              kXvqGeneralError);  // no answer set: the stand-in's error passes through
    const Bytes packed = m_standIn.requests().back().structInput;
    const std::uint32_t words[] = {2, 5};
    EXPECT_EQ(packed.size(), 4u + 4 + 8 + 4);
    EXPECT_EQ(std::memcmp(packed.data(), &words[0], 4), 0);
    EXPECT_EQ(std::memcmp(packed.data() + 4, &words[1], 4), 0);
    EXPECT_EQ(packed[8 + 5], 0);

    platform::Value::Dict configuration{{"GracePeriod", platform::Value(60)}};
    fostrel::Reply none;
    m_standIn.setAnswer(30, none);
    EXPECT_EQ(xvq_set_configuration(kBag, configuration, nullptr, 0), kXvqSuccess);
    EXPECT_EQ(xvq_set_configuration(kBag, {{"GracePeriod", platform::Value("soon")}}, nullptr, 0),
              kXvqBadArgument);
    EXPECT_EQ(xvq_set_configuration(kBag, {}, nullptr, 0), kXvqBadArgument);
    fostrel::Reply stored;
    stored.structOutput = m_standIn.requests().back().structInput;
    m_standIn.setAnswer(31, stored);
    platform::Value::Dict back;
    ASSERT_EQ(xvq_get_configuration(kBag, &back), kXvqSuccess);
    EXPECT_EQ(platform::Value(back), platform::Value(configuration));
}

// A connected socket whose peer runs as another user: as root, a child that drops to "nobody"
// connects; otherwise this process counts itself as another user than it is.
platform::qlm::UniqueFd socketOfAnotherUser(pid_t* child) {
    *child = -1;
    if (::geteuid() != 0) {
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return {};
        fostrel::setOwnUserForTesting(::geteuid() + 1);
        ::close(pair[1]);
        return platform::qlm::UniqueFd(pair[0]);
    }
    platform::qlm::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (platform::Roots::runtimeDir() / "other.sock").string();
    std::filesystem::create_directories(platform::Roots::runtimeDir());
    std::filesystem::permissions(platform::Roots::root(), std::filesystem::perms::all);
    std::filesystem::permissions(platform::Roots::runtimeDir(), std::filesystem::perms::all);
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0777) != 0 || ::listen(listener.get(), 1) != 0)
        return {};
    *child = ::fork();
    if (*child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(1);
        char byte;
        while (::read(fd, &byte, 1) > 0) {
        }
        ::_exit(0);
    }
    return platform::qlm::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

TEST(KeyStoreServiceTest, PeersOfAnotherUserAreNotServices) {
    platform::ScopedTestRoot root;
    pid_t child = -1;
    platform::qlm::UniqueFd socket = socketOfAnotherUser(&child);
    ASSERT_TRUE(socket.valid());
    std::unique_ptr<fostrel::UserClient> client;
    const auto status = fostrel::UserClient::openOnSocket(std::move(socket), 0, &client);
    fostrel::setOwnUserForTesting(std::nullopt);
    EXPECT_EQ(status, fostrel::kKernNotPermitted);
    EXPECT_EQ(client, nullptr);
    if (child > 0) {
        int exitStatus = 0;
        ::waitpid(child, &exitStatus, 0);
        EXPECT_EQ(exitStatus, 0);
    }
}

// The service found through the runtime directory, and what makes it not count.
class KeyStoreDirectoryTest : public ::testing::Test {
  protected:
    void TearDown() override {
        xvq_set_connection_for_testing(nullptr);
        xvq_set_service_wait(nullptr);
        if (m_server.joinable())
            m_server.join();
    }

    // Listens as the key store and serves the first connection.
    void startService() {
        auto listener = fostrel::listenAsService(kXvqServiceName);
        ASSERT_TRUE(listener.ok());
        m_server = std::thread([this, fd = listener->release()] {
            const int connection = ::accept(fd, nullptr, nullptr);
            ::close(fd);
            if (connection >= 0) {
                m_standIn.serve(connection);
                ::close(connection);
            }
        });
    }

    platform::ScopedTestRoot m_root;
    testing::KeyStoreStandIn m_standIn;
    std::thread m_server;
};

TEST_F(KeyStoreDirectoryTest, ServiceAppearingDuringTheWaitIsOpened) {
    std::vector<double> waits;
    xvq_set_service_wait([&](fostrel::MatchNotification& notification, double seconds) {
        waits.push_back(seconds);
        startService();  // appears while the client waits
        return notification.wait(seconds);
    });
    EXPECT_NE(get_xvq_client_connection(), 0u);
    EXPECT_EQ(waits, std::vector<double>{30});
    xvq_ref_key_t key = nullptr;
    ASSERT_EQ(xvq_ref_key_create(kBag, kClass, kCompactP256, nullptr, 0, &key), kXvqSuccess);
    xvq_ref_key_free(&key);
    // The check call came first.
    EXPECT_EQ(m_standIn.requests().at(1).selector, 0u);
}

TEST_F(KeyStoreDirectoryTest, NoServiceFailsAfterTheWait) {
    std::vector<double> waits;
    // The manual clock's 30 seconds pass without a match.
    xvq_set_service_wait([&](fostrel::MatchNotification&, double seconds) {
        waits.push_back(seconds);
        return false;
    });
    platform::CapturedLog log;
    EXPECT_EQ(get_xvq_client_connection(), 0u);
    xvq_ref_key_t key = nullptr;
    EXPECT_EQ(xvq_ref_key_create(kBag, kClass, kCompactP256, nullptr, 0, &key), kXvqGeneralError);
    std::uint64_t state = 0;
    EXPECT_EQ(xvq_get_lock_state(kBag, &state), kXvqGeneralError);
    EXPECT_EQ(xvq_get_lock_state(kBag, nullptr), kXvqGeneralError);  // the connection is asked first
    EXPECT_EQ(waits, (std::vector<double>{30, 30, 30, 30}));         // each call tries again
    EXPECT_TRUE(log.contains("failed to open connection to OrvaleKeyStore"));
}

TEST_F(KeyStoreDirectoryTest, ServiceInAWritableDirectoryIsIgnored) {
    startService();
    ASSERT_TRUE(fostrel::firstMatchingService(kXvqServiceName).has_value());
    ASSERT_EQ(::chmod(fostrel::serviceDirectory().c_str(), 0777), 0);
    EXPECT_FALSE(fostrel::firstMatchingService(kXvqServiceName).has_value());
    EXPECT_FALSE(fostrel::serviceAtPath(kXvqServicePath).has_value());
    xvq_set_service_wait([](fostrel::MatchNotification&, double) { return false; });
    EXPECT_EQ(get_xvq_client_connection(), 0u);
    // Let the server thread go: connect once with the directory made safe again.
    ASSERT_EQ(::chmod(fostrel::serviceDirectory().c_str(), 0755), 0);
    EXPECT_NE(get_xvq_client_connection(), 0u);
}

// A key blob made here: {"rk": {"kt": type, "pub": pub}}.
Bytes keyBlob(std::int64_t type, const Bytes& pub) {
    encode_list inner = nullptr, outer = nullptr;
    encode_list_add_number(&inner, der_key_type, type);
    encode_list_add_data(&inner, der_key_public_key, pub.data(), pub.size());
    encode_list_add_list(&outer, der_key_ref_key, &inner);
    std::uint8_t* der = nullptr;
    std::size_t len = 0;
    encode_list_dict(&outer, &der, &len);
    Bytes blob(der, der + len);
    encode_list_release_buffer(der, len);
    encode_list_free(&inner);
    encode_list_free(&outer);
    return blob;
}

// Ed25519 signatures of the message itself, checked without the key store.
TEST(KeyStoreVerifyTest, ChecksEd25519SignaturesLocally) {
    EVP_PKEY_CTX* gen = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* pkey = nullptr;
    ASSERT_EQ(EVP_PKEY_keygen_init(gen), 1);
    ASSERT_EQ(EVP_PKEY_keygen(gen, &pkey), 1);
    EVP_PKEY_CTX_free(gen);
    Bytes pub(32);
    std::size_t pub_len = pub.size();
    EVP_PKEY_get_raw_public_key(pkey, pub.data(), &pub_len);
    const Bytes message = {'s', 'i', 'g', 'n', 'e', 'd'};
    Bytes sig(64);
    std::size_t sig_len = sig.size();
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, pkey), 1);
    ASSERT_EQ(EVP_DigestSign(md, sig.data(), &sig_len, message.data(), message.size()), 1);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(pkey);

    const Bytes blob = keyBlob(3, pub);
    xvq_ref_key_t key = nullptr;
    ASSERT_EQ(xvq_ref_key_create_with_blob(kBag, blob.data(), blob.size(), &key), kXvqSuccess);
    const Bytes good = testing::derOctetString(sig);
    EXPECT_EQ(
        xvq_ref_key_verify_sig(key, nullptr, 0, message.data(), message.size(), good.data(), good.size()),
        kXvqSuccess);
    Bytes flipped = sig;
    flipped[10] ^= 0x20;
    const Bytes bad = testing::derOctetString(flipped);
    EXPECT_EQ(xvq_ref_key_verify_sig(key, nullptr, 0, message.data(), message.size(), bad.data(), bad.size()),
              kXvqErrorVerify);
    const Bytes shortSig = testing::derOctetString(Bytes(sig.begin(), sig.end() - 1));
    EXPECT_EQ(xvq_ref_key_verify_sig(key, nullptr, 0, message.data(), message.size(), shortSig.data(),
                                     shortSig.size()),
              kXvqErrorVerify);
    xvq_ref_key_free(&key);

    const Bytes other = keyBlob(7, pub);
    ASSERT_EQ(xvq_ref_key_create_with_blob(kBag, other.data(), other.size(), &key), kXvqSuccess);
    EXPECT_EQ(
        xvq_ref_key_verify_sig(key, nullptr, 0, message.data(), message.size(), good.data(), good.size()),
        kXvqErrorParameters);
    xvq_ref_key_free(&key);
}

TEST(KeyStoreFileTest, SavesPrivatelyWithoutFollowingALink) {
    platform::ScopedTestRoot root;
    const std::string path = (root.path() / "bag").string();
    const Bytes bag = {9, 8, 7};
    ASSERT_EQ(_xvq_save_file(path.c_str(), bag.data(), bag.size()), 1);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::uint8_t* out = nullptr;
    std::size_t out_len = 0;
    ASSERT_EQ(_xvq_load_file(path.c_str(), &out, &out_len), 1);
    EXPECT_EQ(taken(out, out_len), bag);

    // A link at the path is replaced, its target left alone.
    const std::string target = (root.path() / "target").string();
    std::ofstream(target) << "keep";
    const std::string link = (root.path() / "link").string();
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(_xvq_save_file(link.c_str(), bag.data(), bag.size()), 1);
    std::ifstream kept(target);
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::directory_iterator(root.path())->path().string().find(".tmp-"),
              std::string::npos);

    platform::CapturedLog log;
    EXPECT_EQ(_xvq_load_file((root.path() / "missing").c_str(), &out, &out_len), 0);
    EXPECT_TRUE(log.contains("could not open file: "));
    EXPECT_EQ(_xvq_save_file((root.path() / "no/such/dir/bag").c_str(), bag.data(), bag.size()), 0);
    EXPECT_TRUE(log.contains("could not create file: "));
}

}  // namespace
}  // namespace svx::certcollect
