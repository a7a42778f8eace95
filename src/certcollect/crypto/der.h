// DER tag and length coding (distinguished rules for identifiers and lengths) and the read side of
// the key store's parameter dictionary: a SET of SEQUENCE { UTF8String key, value } in ascending
// key order.
//
// Decoders take a position and an end (one past the last usable byte) and answer the position
// after what they read, or null; they never read at or past the end. Encoders work backwards:
// given the buffer start and the end of what is already written, they write in front of it and
// answer the new start, or null when it does not fit (a null end gives null, so a chain of calls
// needs one check).
#pragma once

#include <cstddef>
#include <cstdint>

#include "certcollect/crypto/bn.h"

namespace svx::certcollect {

// Bits 31-30 the class, bit 29 the constructed flag, bits 28-0 the tag number.
using der_tag = std::uint32_t;

inline constexpr der_tag DER_BOOLEAN = 1;
inline constexpr der_tag DER_INTEGER = 2;
inline constexpr der_tag DER_OCTET_STRING = 4;
inline constexpr der_tag DER_NULL = 5;
inline constexpr der_tag DER_UTF8_STRING = 12;
inline constexpr der_tag DER_GENERALIZED_TIME = 24;
inline constexpr der_tag DER_SEQUENCE = 0x20000010;
inline constexpr der_tag DER_SET = 0x20000011;

const std::uint8_t* der_decode_tag(der_tag* tag, const std::uint8_t* der, const std::uint8_t* der_end);
const std::uint8_t* der_decode_len(std::size_t* length, const std::uint8_t* der, const std::uint8_t* der_end);
const std::uint8_t* der_decode_tl(der_tag expected, std::size_t* length, const std::uint8_t* der,
                                  const std::uint8_t* der_end);
// The content end is valid only with a non-null result.
const std::uint8_t* der_decode_constructed_tl(der_tag expected, const std::uint8_t** content_end,
                                              const std::uint8_t* der, const std::uint8_t* der_end);
const std::uint8_t* der_decode_sequence_tl(const std::uint8_t** content_end, const std::uint8_t* der,
                                           const std::uint8_t* der_end);
// A non-negative INTEGER into n words.
const std::uint8_t* der_decode_uint(std::size_t n, bn_word* r, const std::uint8_t* der,
                                    const std::uint8_t* der_end);
// SEQUENCE { INTEGER, INTEGER } and nothing else.
const std::uint8_t* der_decode_seqii(std::size_t n, bn_word* r, bn_word* s, const std::uint8_t* der,
                                     const std::uint8_t* der_end);

std::uint8_t* der_encode_body(std::size_t length, const std::uint8_t* source, const std::uint8_t* der,
                              std::uint8_t* der_end);
std::uint8_t* der_encode_len(std::size_t length, const std::uint8_t* der, std::uint8_t* der_end);
std::uint8_t* der_encode_tag(der_tag tag, const std::uint8_t* der, std::uint8_t* der_end);
std::uint8_t* der_encode_tl(der_tag tag, std::size_t length, const std::uint8_t* der, std::uint8_t* der_end);
// Tag and length for the content from der_end to content_end.
std::uint8_t* der_encode_constructed_tl(der_tag tag, const std::uint8_t* content_end, const std::uint8_t* der,
                                        std::uint8_t* der_end);

std::size_t der_sizeof_tag(der_tag tag);
std::size_t der_sizeof_len(std::size_t length);
std::size_t der_sizeof(der_tag tag, std::size_t length);

// Reading items and dictionaries.
const std::uint8_t* der_decode_any(der_tag* tag, std::size_t* length, const std::uint8_t* der,
                                   const std::uint8_t* der_end);
const std::uint8_t* der_skip_any(const std::uint8_t* der, const std::uint8_t* der_end);
int der_equal(const std::uint8_t* a, const std::uint8_t* a_end, const std::uint8_t* b,
              const std::uint8_t* b_end);
// Two short-form keys, each item's end taken from its length byte.
int der_key_equal(const std::uint8_t* a, const std::uint8_t* b);
// -3 when a header does not decode; else by tag, then content bytes (unsigned), then length.
int der_compare(const std::uint8_t* a, const std::uint8_t* a_end, const std::uint8_t* b,
                const std::uint8_t* b_end);

// Called with the key item, the value start (the key's end) and the entry end; the walk goes on
// only while it answers exactly 1.
using der_dict_callback = int (*)(const std::uint8_t* key, const std::uint8_t* value,
                                  const std::uint8_t* entry_end, void* context);
const std::uint8_t* der_dict_iterate(const std::uint8_t* dict, const std::uint8_t* dict_end,
                                     der_dict_callback callback, void* context);
int der_dict_find_value(const std::uint8_t* key, const std::uint8_t** value, const std::uint8_t* dict,
                        const std::uint8_t* dict_end);
int der_dict_get_number(const std::uint8_t* key, const std::uint8_t* dict, const std::uint8_t* dict_end,
                        std::int64_t* out);
std::int64_t der_get_number(const std::uint8_t* der, const std::uint8_t* der_end);
int der_dict_get_bool(const std::uint8_t* key, const std::uint8_t* dict, const std::uint8_t* dict_end);
int der_get_bool(const std::uint8_t* der, const std::uint8_t* der_end);
int der_dict_get_data(const std::uint8_t* key, const std::uint8_t* dict, const std::uint8_t* dict_end,
                      const std::uint8_t** content, std::size_t* length);

// Called with each element and its end; the walk stops when it answers 0.
using der_array_callback = int (*)(const std::uint8_t* element, const std::uint8_t* element_end,
                                   void* context);
const std::uint8_t* der_array_iterate(const std::uint8_t* sequence, const std::uint8_t* sequence_end,
                                      der_array_callback callback, void* context);

// Several keys looked up in one walk of a dictionary (dict_find_params_cb as the callback).
struct DictLookup {
    const std::uint8_t* key;
    const std::uint8_t* value;      // null until found
    const std::uint8_t* value_end;  // the end of the entry that holds it
};
struct DictFindParams {
    std::uint32_t count;
    std::uint32_t found;
    std::uint8_t repeated_key;  // set when a wanted key stands twice; the walk stops there
    DictLookup* lookups;
};
int dict_find_params_cb(const std::uint8_t* key, const std::uint8_t* value, const std::uint8_t* entry_end,
                        void* context);

const std::uint8_t* decode_implicit_raw_octet_string(der_tag tag, std::size_t* length,
                                                     const std::uint8_t** content, const std::uint8_t* der,
                                                     const std::uint8_t* der_end);
const std::uint8_t* decode_implicit_raw_octet_string_copy(der_tag tag, std::uint8_t* destination,
                                                          std::size_t expected_length,
                                                          const std::uint8_t* der,
                                                          const std::uint8_t* der_end);

// Prints the item tree to standard output, nine levels deep at most; answers the item's end.
// A diagnostic for the developer: it shows secrets, so no production road calls it.
const std::uint8_t* der_dump(const std::uint8_t* der, const std::uint8_t* der_end);

}  // namespace svx::certcollect
