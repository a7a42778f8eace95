// The builder of parameter dictionaries: a singly linked list of encoded entries (SEQUENCE { key,
// value }), newest first, turned into one dictionary in key order by encode_list_dict. Entries
// carry passcodes, key blobs and data to be signed, so every buffer a node releases is zeroed
// first. Operations answer 0, or -1 on failure, and leave the list as it was when they fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace svx::certcollect {

struct encode_list_node {
    encode_list_node* next;
    std::uint8_t* der;
    std::size_t der_len;
};
// The caller's head slot: null when the list is empty.
using encode_list = encode_list_node*;

// Keys are short-form UTF8String items (their end is their second byte plus 2).
int encode_list_add_der(encode_list* list, const std::uint8_t* key, const std::uint8_t* value,
                        const std::uint8_t* value_end);
int encode_list_add_key(encode_list* list, const std::uint8_t* key, const std::uint8_t* value_key);
int encode_list_add_data(encode_list* list, const std::uint8_t* key, const std::uint8_t* bytes,
                         std::size_t length);
int encode_list_add_bool(encode_list* list, const std::uint8_t* key, int value);
int encode_list_add_number(encode_list* list, const std::uint8_t* key, std::int64_t value);
int encode_list_add_string(encode_list* list, const std::uint8_t* key, const char* text);
// The other list encoded as a nested dictionary; it fails for an empty other list.
int encode_list_add_list(encode_list* list, const std::uint8_t* key, const encode_list* other);

// Removes the first (newest) entry with the key; 0 whether or not there was one.
int encode_list_remove_key(encode_list* list, const std::uint8_t* key);
// 1 when an entry has the key; the outs get its whole encoded entry when both are given.
int encode_list_has_key(const encode_list* list, const std::uint8_t* key, const std::uint8_t** start,
                        const std::uint8_t** end);
// Each entry of the dictionary, in stored order, replaces the list's entry with its key.
int encode_list_merge_dict(encode_list* list, const std::uint8_t* dict, const std::uint8_t* dict_end);
// Each entry of the other list, in its order, copied in and replacing the entry with its key.
int encode_list_merge_list(encode_list* list, const encode_list* other);

// A new buffer, exactly sized, holding the dictionary; the caller clears and releases it
// (operator delete[]).
int encode_list_dict(const encode_list* list, std::uint8_t** der, std::size_t* der_len);
int encode_list_sort(encode_list* list);
std::size_t encode_list_sizeof(const encode_list* list);
bool encode_list_is_empty(const encode_list* list);
int encode_list_free(encode_list* list);
// der_dump of each entry, newest first.
void encode_list_dump(const encode_list* list);

// Releases a buffer that held parameters, zeroed first (encode_list_dict's output among them).
void encode_list_release_buffer(std::uint8_t* der, std::size_t der_len);

// The dictionary as bytes (empty when it cannot be encoded); the list is freed either way.
std::vector<std::uint8_t> encode_list_take_dict(encode_list* list);

}  // namespace svx::certcollect
