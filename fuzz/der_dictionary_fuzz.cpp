// Parameter dictionaries from the key store: walked, looked up several keys at once and one by
// one, merged into a builder list and encoded again. Whatever the bytes, nothing reads outside them;
// a list that merged entries must encode to a dictionary that walks again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "certcollect/crypto/der.h"
#include "certcollect/crypto/der_keys.h"
#include "certcollect/crypto/encode_list.h"

using namespace svx::certcollect;

namespace {

// The context is the caller's int counter, raised by one for each entry visited.
int countEntry(const std::uint8_t*, const std::uint8_t*, const std::uint8_t*, void* context) {
    ++*static_cast<int*>(context);
    return 1;
}

// Reads every element as a number whatever its type. The result is dropped, as only the reading
// itself is under test.
int visitElement(const std::uint8_t* element, const std::uint8_t* element_end, void*) {
    (void)der_get_number(element, element_end);
    return 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* end = data + size;
    const std::uint8_t* keys[] = {der_key_ref_key, der_key_external_data, der_key_auth_data,
                                  der_key_type,    der_key_version,       der_key_crennet_class,
                                  der_key_uuid,    der_key_public_key};
    DictLookup lookups[8];
    // A null value marks a key as not found, and the check after the walk relies on that.
    for (int i = 0; i < 8; ++i)
        lookups[i] = {keys[i], nullptr, nullptr};
    // The 8 must match the lengths of both keys and lookups; change all three together.
    DictFindParams params{8, 0, 0, lookups};
    der_dict_iterate(data, end, dict_find_params_cb, &params);
    for (const auto& lookup : lookups) {
        // A value may be empty, with both pointers equal, but it must lie inside the input and not
        // end before it starts.
        if (lookup.value != nullptr &&
            (lookup.value < data || lookup.value_end > end || lookup.value > lookup.value_end))
            std::abort();
    }
    std::int64_t number = 0;
    (void)der_dict_get_number(der_key_type, data, end, &number);
    (void)der_dict_get_bool(der_key_flags, data, end);
    const std::uint8_t* content = nullptr;
    std::size_t length = 0;
    // With 10 input bytes, content at offset 4 may have a length of at most 6.
    if (der_dict_get_data(der_key_public_key, data, end, &content, &length) &&
        (content < data || content + length > end))
        std::abort();
    der_array_iterate(data, end, visitElement, nullptr);
    // The 9 passed to the decoder is the word count of each array, so it must not exceed their
    // size.
    bn_word r[9], s[9];
    (void)der_decode_seqii(9, r, s, data, end);

    encode_list list = nullptr;
    encode_list_merge_dict(&list, data, end);
    std::uint8_t* encoded = nullptr;
    std::size_t encoded_size = 0;
    // Only a result of 0 counts as encoded; input that gives no dictionary is skipped, not treated
    // as a failure.
    if (encode_list_dict(&list, &encoded, &encoded_size) == 0) {
        int entries = 0;
        // The walk must stop exactly at the end of the encoded bytes. An early stop or trailing
        // bytes would give another pointer.
        if (der_dict_iterate(encoded, encoded + encoded_size, countEntry, &entries) !=
                encoded + encoded_size ||
            entries == 0)
            std::abort();
        // The buffer exists only on this path, while the list is freed on both.
        encode_list_release_buffer(encoded, encoded_size);
    }
    encode_list_free(&list);
    return 0;
}
