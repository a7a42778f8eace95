#include "certcollect/crypto/encode_list.h"

#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "certcollect/crypto/der.h"
#include "certcollect/crypto/digest.h"

namespace svx::certcollect {

namespace {

std::size_t keySize(const std::uint8_t* key) {
    return static_cast<std::size_t>(key[1]) + 2;
}

std::uint8_t* allocateZeroed(std::size_t size) {
    auto* buffer = new (std::nothrow) std::uint8_t[size > 0 ? size : 1];
    if (buffer != nullptr)
        std::memset(buffer, 0, size > 0 ? size : 1);
    return buffer;
}

// Puts a node that owns `der` at the front; on failure releases the buffer, zeroed.
int pushFront(encode_list* list, std::uint8_t* der, std::size_t der_len) {
    auto* node = new (std::nothrow) encode_list_node{*list, der, der_len};
    if (node == nullptr) {
        encode_list_release_buffer(der, der_len);
        return -1;
    }
    *list = node;
    return 0;
}

// Adds one entry: the key, then a value of `value_size` bytes that `writeValue` puts in front of
// the end it is given (answering the new start, or null).
template <class WriteValue>
int addEntry(encode_list* list, const std::uint8_t* key, std::size_t value_size, WriteValue writeValue) {
    if (list == nullptr || key == nullptr)
        return -1;
    const std::size_t content = keySize(key) + value_size;
    const std::size_t size = der_sizeof(DER_SEQUENCE, content);
    std::uint8_t* der = allocateZeroed(size);
    if (der == nullptr)
        return -1;
    std::uint8_t* end = der + size;
    std::uint8_t* at = writeValue(der, end);
    at = der_encode_body(keySize(key), key, der, at);
    at = der_encode_constructed_tl(DER_SEQUENCE, end, der, at);
    if (at != der) {
        encode_list_release_buffer(der, size);
        return -1;
    }
    return pushFront(list, der, size);
}

int addTyped(encode_list* list, const std::uint8_t* key, der_tag tag, std::size_t length,
             const std::uint8_t* body) {
    if (body == nullptr && length > 0)
        return -1;
    return addEntry(list, key, der_sizeof(tag, length), [&](const std::uint8_t* der, std::uint8_t* end) {
        return der_encode_tl(tag, length, der, der_encode_body(length, body, der, end));
    });
}

struct Entry {
    const std::uint8_t* der;
    std::size_t der_len;
};

// The key item of an encoded entry, with its end.
const std::uint8_t* entryKey(const Entry& entry, const std::uint8_t** key_end) {
    const std::uint8_t* content_end = nullptr;
    const std::uint8_t* key = der_decode_sequence_tl(&content_end, entry.der, entry.der + entry.der_len);
    *key_end = key ? der_skip_any(key, content_end) : nullptr;
    return key;
}

bool entryHasKey(const Entry& entry, const std::uint8_t* key) {
    const std::uint8_t* entry_key_end = nullptr;
    const std::uint8_t* entry_key = entryKey(entry, &entry_key_end);
    return entry_key != nullptr && der_equal(key, key + keySize(key), entry_key, entry_key_end) == 1;
}

int compareKeys(const Entry& a, const Entry& b) {
    const std::uint8_t *a_end = nullptr, *b_end = nullptr;
    const std::uint8_t* a_key = entryKey(a, &a_end);
    const std::uint8_t* b_key = entryKey(b, &b_end);
    return der_compare(a_key, a_end, b_key, b_end);
}

// Quicksort on (encoding, length) pairs; the entry bytes never move.
void sortEntries(Entry* entries, long n) {
    if (n < 2)
        return;
    const Entry pivot = entries[n / 2];
    long i = 0;
    long j = n - 1;
    while (i <= j) {
        if (compareKeys(entries[i], pivot) < 0) {
            ++i;
        } else {
            if (compareKeys(entries[j], pivot) <= 0) {
                std::swap(entries[i], entries[j]);
                ++i;
            }
            --j;
        }
    }
    sortEntries(entries, j + 1);
    sortEntries(entries + i, n - i);
}

std::vector<Entry> entriesOf(const encode_list* list) {
    std::vector<Entry> entries;
    for (const encode_list_node* node = *list; node != nullptr; node = node->next)
        entries.push_back({node->der, node->der_len});
    return entries;
}

struct MergeContext {
    encode_list* list;
};

int mergeEntry(const std::uint8_t* key, const std::uint8_t* value, const std::uint8_t* entry_end,
               void* context) {
    auto* merge = static_cast<MergeContext*>(context);
    // Only a short-form key can be carried: the list reads every key's end from its length byte.
    if (key[0] != 0x0C || key[1] >= 0x80 || key + keySize(key) != value)
        return 1;
    encode_list_remove_key(merge->list, key);
    (void)encode_list_add_der(merge->list, key, value, entry_end);
    return 1;
}

}  // namespace

void encode_list_release_buffer(std::uint8_t* der, std::size_t der_len) {
    if (der == nullptr)
        return;
    secure_clear(der_len, der);
    delete[] der;
}

int encode_list_add_der(encode_list* list, const std::uint8_t* key, const std::uint8_t* value,
                        const std::uint8_t* value_end) {
    if (value == nullptr)
        return -1;
    const std::uint8_t* item_end = der_skip_any(value, value_end);
    const std::size_t value_size = item_end ? static_cast<std::size_t>(item_end - value) : 0;
    return addEntry(list, key, value_size, [&](const std::uint8_t* der, std::uint8_t* end) {
        return der_encode_body(value_size, value, der, end);
    });
}

int encode_list_add_key(encode_list* list, const std::uint8_t* key, const std::uint8_t* value_key) {
    if (value_key == nullptr)
        return -1;
    return encode_list_add_der(list, key, value_key, value_key + keySize(value_key));
}

int encode_list_add_data(encode_list* list, const std::uint8_t* key, const std::uint8_t* bytes,
                         std::size_t length) {
    return addTyped(list, key, DER_OCTET_STRING, length, bytes);
}

int encode_list_add_bool(encode_list* list, const std::uint8_t* key, int value) {
    const auto byte = static_cast<std::uint8_t>(value);
    return addTyped(list, key, DER_BOOLEAN, 1, &byte);
}

int encode_list_add_number(encode_list* list, const std::uint8_t* key, std::int64_t value) {
    std::uint8_t bytes[8];
    const auto bits = static_cast<std::uint64_t>(value);
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    // The fewest two's-complement bytes: a leading byte goes when the next carries the same sign.
    std::size_t first = 0;
    while (first < 7 && ((bytes[first] == 0x00 && (bytes[first + 1] & 0x80) == 0) ||
                         (bytes[first] == 0xFF && (bytes[first + 1] & 0x80) != 0)))
        ++first;
    return addTyped(list, key, DER_INTEGER, 8 - first, bytes + first);
}

int encode_list_add_string(encode_list* list, const std::uint8_t* key, const char* text) {
    if (text == nullptr)
        return -1;
    return addTyped(list, key, DER_UTF8_STRING, std::strlen(text),
                    reinterpret_cast<const std::uint8_t*>(text));
}

int encode_list_add_list(encode_list* list, const std::uint8_t* key, const encode_list* other) {
    std::uint8_t* der = nullptr;
    std::size_t der_len = 0;
    if (list == nullptr || encode_list_dict(other, &der, &der_len) != 0)
        return -1;
    const int result = encode_list_add_der(list, key, der, der + der_len);
    encode_list_release_buffer(der, der_len);
    return result;
}

int encode_list_remove_key(encode_list* list, const std::uint8_t* key) {
    if (list == nullptr)
        return -1;
    if (key == nullptr)
        return 0;
    for (encode_list* slot = list; *slot != nullptr; slot = &(*slot)->next) {
        encode_list_node* node = *slot;
        if (entryHasKey({node->der, node->der_len}, key)) {
            *slot = node->next;
            encode_list_release_buffer(node->der, node->der_len);
            delete node;
            break;
        }
    }
    return 0;
}

int encode_list_has_key(const encode_list* list, const std::uint8_t* key, const std::uint8_t** start,
                        const std::uint8_t** end) {
    if (list == nullptr || key == nullptr)
        return 0;
    for (const encode_list_node* node = *list; node != nullptr; node = node->next) {
        if (entryHasKey({node->der, node->der_len}, key)) {
            if (start != nullptr && end != nullptr) {
                *start = node->der;
                *end = node->der + node->der_len;
            }
            return 1;
        }
    }
    return 0;
}

int encode_list_merge_dict(encode_list* list, const std::uint8_t* dict, const std::uint8_t* dict_end) {
    if (list == nullptr)
        return -1;
    MergeContext merge{list};
    der_dict_iterate(dict, dict_end, mergeEntry, &merge);
    return 0;
}

int encode_list_merge_list(encode_list* list, const encode_list* other) {
    if (list == nullptr || other == nullptr)
        return -1;
    for (const encode_list_node* node = *other; node != nullptr; node = node->next) {
        std::uint8_t* copy = allocateZeroed(node->der_len);
        if (copy == nullptr)
            return -1;
        std::memcpy(copy, node->der, node->der_len);
        const std::uint8_t* key_end = nullptr;
        const std::uint8_t* key = entryKey({copy, node->der_len}, &key_end);
        if (key != nullptr)
            encode_list_remove_key(list, key);
        if (pushFront(list, copy, node->der_len) != 0)
            return -1;
    }
    return 0;
}

std::size_t encode_list_sizeof(const encode_list* list) {
    if (list == nullptr)
        return 0;
    std::size_t content = 0;
    for (const encode_list_node* node = *list; node != nullptr; node = node->next)
        content += node->der_len;
    return der_sizeof(DER_SET, content);
}

int encode_list_dict(const encode_list* list, std::uint8_t** der, std::size_t* der_len) {
    if (list == nullptr || der == nullptr || der_len == nullptr || *list == nullptr)
        return -1;
    std::vector<Entry> entries = entriesOf(list);
    sortEntries(entries.data(), static_cast<long>(entries.size()));
    const std::size_t size = encode_list_sizeof(list);
    std::uint8_t* buffer = allocateZeroed(size);
    if (buffer == nullptr)
        return -1;
    std::uint8_t* end = buffer + size;
    std::uint8_t* at = end;
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry)
        at = der_encode_body(entry->der_len, entry->der, buffer, at);
    at = der_encode_constructed_tl(DER_SET, end, buffer, at);
    if (at != buffer) {
        encode_list_release_buffer(buffer, size);
        return -1;
    }
    *der = buffer;
    *der_len = size;
    return 0;
}

int encode_list_sort(encode_list* list) {
    if (list == nullptr)
        return -1;
    std::vector<Entry> entries = entriesOf(list);
    sortEntries(entries.data(), static_cast<long>(entries.size()));
    encode_list_node* node = *list;
    for (const Entry& entry : entries) {
        node->der = const_cast<std::uint8_t*>(entry.der);
        node->der_len = entry.der_len;
        node = node->next;
    }
    return 0;
}

bool encode_list_is_empty(const encode_list* list) {
    return list == nullptr || *list == nullptr;
}

int encode_list_free(encode_list* list) {
    if (list == nullptr)
        return -1;
    while (*list != nullptr) {
        encode_list_node* node = *list;
        *list = node->next;
        encode_list_release_buffer(node->der, node->der_len);
        delete node;
    }
    return 0;
}

void encode_list_dump(const encode_list* list) {
    if (list == nullptr)
        return;
    for (const encode_list_node* node = *list; node != nullptr; node = node->next)
        der_dump(node->der, node->der + node->der_len);
}

std::vector<std::uint8_t> encode_list_take_dict(encode_list* list) {
    std::uint8_t* der = nullptr;
    std::size_t size = 0;
    std::vector<std::uint8_t> bytes;
    if (encode_list_dict(list, &der, &size) == 0)
        bytes.assign(der, der + size);
    encode_list_release_buffer(der, size);
    encode_list_free(list);
    return bytes;
}

}  // namespace svx::certcollect
