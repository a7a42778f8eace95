// The key store as its clients use it: a key made by one service process signs in the next, on the
// same key directory, and the SIK stays the one it was; the keys are files of mode 0600.
#include "certcollect/keystore_service/key_store_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "certcollect/crypto/der.h"
#include "certcollect/crypto/der_keys.h"
#include "certcollect/crypto/encode_list.h"
#include "key_store_stand_in.h"
#include "platform/scoped_test_root.h"

namespace svx::certcollect {
namespace {

namespace fs = std::filesystem;
namespace fostrel = platform::fostrel;
using Bytes = std::vector<std::uint8_t>;

fostrel::Reply call(KeyStoreService& service, Bytes input) {
    fostrel::Request request;
    request.kind = fostrel::RequestKind::Call;
    request.selector = 43;
    request.structInput = std::move(input);
    request.structOutSize = 4096;
    return service.handle(request);
}

// A key operation on the key `blob` names (none for "oc").
fostrel::Reply operation(KeyStoreService& service, const std::uint8_t* op, const Bytes& blob = {},
                         const Bytes& data = {}) {
    encode_list list = nullptr;
    encode_list_add_key(&list, der_key_op, op);
    if (op == der_key_op_create) {
        encode_list_add_number(&list, der_key_crennet_class, 11);
        encode_list_add_number(&list, der_key_type, 4);
    }
    if (!blob.empty())
        encode_list_add_der(&list, der_key_ref_key, blob.data(), blob.data() + blob.size());
    if (!data.empty())
        encode_list_add_data(&list, der_key_data, data.data(), data.size());
    return call(service, encode_list_take_dict(&list));
}

Bytes dataIn(const Bytes& dict, const std::uint8_t* key) {
    const std::uint8_t* value = nullptr;
    std::size_t length = 0;
    if (!der_dict_get_data(key, dict.data(), dict.data() + dict.size(), &value, &length))
        return {};
    return Bytes(value, value + length);
}

TEST(KeyStoreServiceTest, AKeyMadeByOneProcessSignsInTheNextAndItsFilesAreItsUsersAlone) {
    platform::ScopedTestRoot root;
    const fs::path keys = root.path() / "keys";
    fs::create_directory(keys);
    fs::permissions(keys, fs::perms::owner_all);
    ASSERT_EQ(KeyStoreService::whyKeyDirectoryUnusable(keys), std::nullopt);

    Bytes blob, sik, pub;
    {
        KeyStoreService first(keys);
        const fostrel::Reply made = operation(first, der_key_op_create);
        ASSERT_EQ(made.status, fostrel::kKernSuccess);
        blob = made.structOutput;
        sik = first.sikPublicKey();
        const fostrel::Reply attested = operation(first, der_key_op_sik_attest, blob);
        ASSERT_EQ(attested.status, fostrel::kKernSuccess);
        pub = dataIn(attested.structOutput, der_key_public_key);
    }
    ASSERT_EQ(pub.size(), 65u);
    std::vector<std::string> files;
    for (const auto& entry : fs::directory_iterator(keys)) {
        files.push_back(entry.path().filename());
        struct stat st {};
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << entry.path();
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
    EXPECT_EQ(files.size(), 2u);  // the key and the SIK

    KeyStoreService next(keys);
    EXPECT_EQ(next.sikPublicKey(), sik);
    const Bytes digest(32, 0x5a);
    const fostrel::Reply signedDigest = operation(next, der_key_op_sign, blob, digest);
    ASSERT_EQ(signedDigest.status, fostrel::kKernSuccess);
    const Bytes& wrapped = signedDigest.structOutput;
    std::size_t length = 0;
    const std::uint8_t* sig =
        der_decode_tl(DER_OCTET_STRING, &length, wrapped.data(), wrapped.data() + wrapped.size());
    ASSERT_NE(sig, nullptr);
    EXPECT_TRUE(testing::opensslVerifiesP256(pub, digest, Bytes(sig, sig + length)));

    // A blob naming no key of this store, or a malformed request, is a bad argument.
    Bytes stranger = blob;
    stranger[stranger.size() / 2] ^= 0xff;
    EXPECT_NE(operation(next, der_key_op_sign, stranger, digest).status, fostrel::kKernSuccess);
    EXPECT_EQ(call(next, {0x30, 0x05}).status, fostrel::kKernBadArgument);
}

TEST(KeyStoreServiceTest, OnlyADirectoryOfItsOwnUserClosedToOthersHoldsKeys) {
    platform::ScopedTestRoot root;
    const fs::path dir = root.path() / "keys";
    EXPECT_NE(KeyStoreService::whyKeyDirectoryUnusable(dir), std::nullopt);  // missing
    fs::create_directory(dir);
    for (const auto& [mode, usable] :
         {std::pair{0700, true}, std::pair{0750, false}, std::pair{0755, false}}) {
        fs::permissions(dir, static_cast<fs::perms>(mode));
        EXPECT_EQ(KeyStoreService::whyKeyDirectoryUnusable(dir).has_value(), !usable) << std::oct << mode;
    }
    fs::remove(dir);
    std::ofstream(dir.string()) << "x";
    EXPECT_NE(KeyStoreService::whyKeyDirectoryUnusable(dir), std::nullopt);  // not a directory
}

}  // namespace
}  // namespace svx::certcollect
