#include "certcollect/crypto/der.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace svx::certcollect {

const std::uint8_t* der_decode_tag(der_tag* tag, const std::uint8_t* der, const std::uint8_t* der_end) {
    if (der == nullptr || der_end == nullptr || der >= der_end)
        return nullptr;
    const std::uint8_t first = *der++;
    const der_tag high = static_cast<der_tag>(first & 0xE0) << 24;
    der_tag number = first & 0x1F;
    if (number == 0x1F) {
        number = 0;
        for (;;) {
            if (der >= der_end || number >= (der_tag{1} << 25))
                return nullptr;
            const std::uint8_t digit = *der++;
            number = (number << 7) | (digit & 0x7F);
            if ((digit & 0x80) == 0)
                break;
        }
        if (number >= (der_tag{1} << 29))
            return nullptr;
    }
    if (tag != nullptr)
        *tag = high | number;
    return der;
}

const std::uint8_t* der_decode_len(std::size_t* length, const std::uint8_t* der,
                                   const std::uint8_t* der_end) {
    if (der == nullptr || der_end == nullptr || der >= der_end)
        return nullptr;
    const std::uint8_t first = *der++;
    std::size_t value = first;
    if (first >= 0x80) {
        const std::size_t count = first & 0x7F;
        // The indefinite form and lengths of four bytes or more are refused.
        if (count == 0 || count > 3 || static_cast<std::size_t>(der_end - der) < count)
            return nullptr;
        value = 0;
        for (std::size_t i = 0; i < count; ++i)
            value = (value << 8) | *der++;
    }
    if (value > static_cast<std::size_t>(der_end - der))
        return nullptr;
    if (length != nullptr)
        *length = value;
    return der;
}

const std::uint8_t* der_decode_any(der_tag* tag, std::size_t* length, const std::uint8_t* der,
                                   const std::uint8_t* der_end) {
    return der_decode_len(length, der_decode_tag(tag, der, der_end), der_end);
}

const std::uint8_t* der_decode_tl(der_tag expected, std::size_t* length, const std::uint8_t* der,
                                  const std::uint8_t* der_end) {
    der_tag tag = 0;
    const std::uint8_t* at = der_decode_tag(&tag, der, der_end);
    if (at == nullptr || tag != expected)
        return nullptr;
    return der_decode_len(length, at, der_end);
}

const std::uint8_t* der_decode_constructed_tl(der_tag expected, const std::uint8_t** content_end,
                                              const std::uint8_t* der, const std::uint8_t* der_end) {
    std::size_t length = 0;
    const std::uint8_t* content = der_decode_tl(expected, &length, der, der_end);
    if (content != nullptr && content_end != nullptr)
        *content_end = content + length;
    return content;
}

const std::uint8_t* der_decode_sequence_tl(const std::uint8_t** content_end, const std::uint8_t* der,
                                           const std::uint8_t* der_end) {
    return der_decode_constructed_tl(DER_SEQUENCE, content_end, der, der_end);
}

const std::uint8_t* der_decode_uint(std::size_t n, bn_word* r, const std::uint8_t* der,
                                    const std::uint8_t* der_end) {
    std::size_t length = 0;
    const std::uint8_t* content = der_decode_tl(DER_INTEGER, &length, der, der_end);
    if (content == nullptr)
        return nullptr;
    const std::uint8_t* end = content + length;
    if (length > 0 && (content[0] & 0x80) != 0)
        return nullptr;
    const std::uint8_t* at = content;
    for (int skipped = 0; at < end && *at == 0; ++skipped, ++at) {
        if (skipped == 8)
            return nullptr;
    }
    const std::size_t rest = static_cast<std::size_t>(end - at);
    if (rest > 4 * n)
        return nullptr;
    for (std::size_t i = 0; i < n; ++i)
        r[i] = 0;
    for (std::size_t i = 0; i < rest; ++i) {
        const std::size_t bit = 8 * (rest - 1 - i);
        r[bit / 32] |= static_cast<bn_word>(at[i]) << (bit % 32);
    }
    return end;
}

const std::uint8_t* der_decode_seqii(std::size_t n, bn_word* r, bn_word* s, const std::uint8_t* der,
                                     const std::uint8_t* der_end) {
    const std::uint8_t* content_end = nullptr;
    const std::uint8_t* at = der_decode_sequence_tl(&content_end, der, der_end);
    at = at ? der_decode_uint(n, r, at, content_end) : nullptr;
    at = at ? der_decode_uint(n, s, at, content_end) : nullptr;
    return at == content_end ? at : nullptr;
}

std::uint8_t* der_encode_body(std::size_t length, const std::uint8_t* source, const std::uint8_t* der,
                              std::uint8_t* der_end) {
    if (der == nullptr || der_end == nullptr || length > static_cast<std::size_t>(der_end - der))
        return nullptr;
    if (length > 0)
        std::memmove(der_end - length, source, length);
    return der_end - length;
}

std::size_t der_sizeof_len(std::size_t length) {
    if (length < 0x80)
        return 1;
    if (length < 0x100)
        return 2;
    if (length < 0x10000)
        return 3;
    if (length < 0x1000000)
        return 4;
    return 5;
}

std::uint8_t* der_encode_len(std::size_t length, const std::uint8_t* der, std::uint8_t* der_end) {
    const std::size_t size = der_sizeof_len(length);
    if (der == nullptr || der_end == nullptr || size > static_cast<std::size_t>(der_end - der))
        return nullptr;
    std::uint8_t* start = der_end - size;
    if (size == 1) {
        start[0] = static_cast<std::uint8_t>(length);
        return start;
    }
    start[0] = static_cast<std::uint8_t>(0x80 | (size - 1));
    for (std::size_t i = 1; i < size; ++i)
        start[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(length) >> (8 * (size - 1 - i)));
    return start;
}

std::size_t der_sizeof_tag(der_tag tag) {
    const der_tag number = tag & 0x1FFFFFFF;
    if (number <= 30)
        return 1;
    if (number < (1u << 7))
        return 2;
    if (number < (1u << 14))
        return 3;
    if (number < (1u << 21))
        return 4;
    if (number < (1u << 28))
        return 5;
    return 6;
}

std::uint8_t* der_encode_tag(der_tag tag, const std::uint8_t* der, std::uint8_t* der_end) {
    const std::size_t size = der_sizeof_tag(tag);
    if (der == nullptr || der_end == nullptr || size > static_cast<std::size_t>(der_end - der))
        return nullptr;
    std::uint8_t* start = der_end - size;
    const auto high = static_cast<std::uint8_t>(tag >> 24) & 0xE0;
    const der_tag number = tag & 0x1FFFFFFF;
    if (size == 1) {
        start[0] = static_cast<std::uint8_t>(high | number);
        return start;
    }
    start[0] = high | 0x1F;
    for (std::size_t i = 1; i < size; ++i) {
        const auto digit = static_cast<std::uint8_t>((number >> (7 * (size - 1 - i))) & 0x7F);
        start[i] = i + 1 < size ? (digit | 0x80) : digit;
    }
    return start;
}

std::uint8_t* der_encode_tl(der_tag tag, std::size_t length, const std::uint8_t* der, std::uint8_t* der_end) {
    return der_encode_tag(tag, der, der_encode_len(length, der, der_end));
}

std::uint8_t* der_encode_constructed_tl(der_tag tag, const std::uint8_t* content_end, const std::uint8_t* der,
                                        std::uint8_t* der_end) {
    if (der_end == nullptr || content_end == nullptr || content_end < der_end)
        return nullptr;
    return der_encode_tl(tag, static_cast<std::size_t>(content_end - der_end), der, der_end);
}

std::size_t der_sizeof(der_tag tag, std::size_t length) {
    return der_sizeof_tag(tag) + der_sizeof_len(length) + length;
}

const std::uint8_t* der_skip_any(const std::uint8_t* der, const std::uint8_t* der_end) {
    std::size_t length = 0;
    const std::uint8_t* content = der_decode_any(nullptr, &length, der, der_end);
    return content ? content + length : nullptr;
}

int der_equal(const std::uint8_t* a, const std::uint8_t* a_end, const std::uint8_t* b,
              const std::uint8_t* b_end) {
    const std::uint8_t* a_item_end = der_skip_any(a, a_end);
    const std::uint8_t* b_item_end = der_skip_any(b, b_end);
    if (a_item_end == nullptr || b_item_end == nullptr)
        return 0;
    const auto size = a_item_end - a;
    return size == b_item_end - b && std::memcmp(a, b, static_cast<std::size_t>(size)) == 0 ? 1 : 0;
}

int der_key_equal(const std::uint8_t* a, const std::uint8_t* b) {
    if (a == nullptr || b == nullptr)
        return 0;
    return der_equal(a, a + a[1] + 2, b, b + b[1] + 2);
}

int der_compare(const std::uint8_t* a, const std::uint8_t* a_end, const std::uint8_t* b,
                const std::uint8_t* b_end) {
    der_tag a_tag = 0, b_tag = 0;
    std::size_t a_length = 0, b_length = 0;
    const std::uint8_t* a_content = der_decode_any(&a_tag, &a_length, a, a_end);
    const std::uint8_t* b_content = der_decode_any(&b_tag, &b_length, b, b_end);
    if (a_content == nullptr || b_content == nullptr)
        return -3;
    if (a_tag != b_tag)
        return a_tag > b_tag ? 1 : -1;
    const std::size_t shorter = a_length < b_length ? a_length : b_length;
    for (std::size_t i = 0; i < shorter; ++i) {
        if (a_content[i] != b_content[i])
            return a_content[i] > b_content[i] ? 1 : -1;
    }
    if (a_length == b_length)
        return 0;
    return a_length > b_length ? 1 : -1;
}

const std::uint8_t* der_dict_iterate(const std::uint8_t* dict, const std::uint8_t* dict_end,
                                     der_dict_callback callback, void* context) {
    const std::uint8_t* content_end = nullptr;
    const std::uint8_t* at = der_decode_constructed_tl(DER_SET, &content_end, dict, dict_end);
    if (at == nullptr)
        return nullptr;
    while (at < content_end) {
        const std::uint8_t* entry_end = nullptr;
        const std::uint8_t* key = der_decode_sequence_tl(&entry_end, at, content_end);
        if (key == nullptr)
            break;
        const std::uint8_t* value = der_skip_any(key, entry_end);
        if (value == nullptr)
            break;
        if (callback(key, value, entry_end, context) != 1)
            break;
        at = entry_end;
    }
    return content_end;
}

namespace {

struct FindOne {
    const std::uint8_t* wanted;
    const std::uint8_t* wanted_end;
    const std::uint8_t* value;
};

int findOneCallback(const std::uint8_t* key, const std::uint8_t* value, const std::uint8_t*, void* context) {
    auto* find = static_cast<FindOne*>(context);
    // The entry's key ends where its value starts: a key whose length byte lies is not read past.
    if (der_equal(find->wanted, find->wanted_end, key, value)) {
        find->value = value;
        return 0;
    }
    return 1;
}

}  // namespace

int der_dict_find_value(const std::uint8_t* key, const std::uint8_t** value, const std::uint8_t* dict,
                        const std::uint8_t* dict_end) {
    if (key == nullptr)
        return 0;
    FindOne find{key, key + key[1] + 2, nullptr};
    der_dict_iterate(dict, dict_end, findOneCallback, &find);
    if (value != nullptr)
        *value = find.value;
    return find.value != nullptr ? 1 : 0;
}

namespace {

// The content of an INTEGER of 1 to 8 bytes, sign-extended; false for anything else.
bool readNumber(const std::uint8_t* der, const std::uint8_t* der_end, std::int64_t* out) {
    std::size_t length = 0;
    const std::uint8_t* content = der_decode_tl(DER_INTEGER, &length, der, der_end);
    if (content == nullptr || length < 1 || length > 8)
        return false;
    std::uint64_t value = (content[0] & 0x80) ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 0; i < length; ++i)
        value = (value << 8) | content[i];
    *out = static_cast<std::int64_t>(value);
    return true;
}

}  // namespace

std::int64_t der_get_number(const std::uint8_t* der, const std::uint8_t* der_end) {
    std::int64_t value = 0;
    return readNumber(der, der_end, &value) ? value : 0;
}

int der_dict_get_number(const std::uint8_t* key, const std::uint8_t* dict, const std::uint8_t* dict_end,
                        std::int64_t* out) {
    const std::uint8_t* value = nullptr;
    std::int64_t number = 0;
    if (!der_dict_find_value(key, &value, dict, dict_end) || !readNumber(value, dict_end, &number))
        return 0;
    if (out != nullptr)
        *out = number;
    return 1;
}

int der_get_bool(const std::uint8_t* der, const std::uint8_t* der_end) {
    std::size_t length = 0;
    const std::uint8_t* content = der_decode_tl(DER_BOOLEAN, &length, der, der_end);
    return content != nullptr && length == 1 && content[0] != 0 ? 1 : 0;
}

int der_dict_get_bool(const std::uint8_t* key, const std::uint8_t* dict, const std::uint8_t* dict_end) {
    const std::uint8_t* value = nullptr;
    return der_dict_find_value(key, &value, dict, dict_end) ? der_get_bool(value, dict_end) : 0;
}

int der_dict_get_data(const std::uint8_t* key, const std::uint8_t* dict, const std::uint8_t* dict_end,
                      const std::uint8_t** content, std::size_t* length) {
    const std::uint8_t* value = nullptr;
    if (!der_dict_find_value(key, &value, dict, dict_end))
        return 0;
    std::size_t size = 0;
    const std::uint8_t* data = der_decode_tl(DER_OCTET_STRING, &size, value, dict_end);
    if (data == nullptr)
        return 0;
    if (content != nullptr && length != nullptr) {
        *content = data;
        *length = size;
    }
    return 1;
}

const std::uint8_t* der_array_iterate(const std::uint8_t* sequence, const std::uint8_t* sequence_end,
                                      der_array_callback callback, void* context) {
    const std::uint8_t* content_end = nullptr;
    const std::uint8_t* at = der_decode_sequence_tl(&content_end, sequence, sequence_end);
    if (at == nullptr)
        return nullptr;
    while (at < content_end) {
        const std::uint8_t* element_end = der_skip_any(at, content_end);
        if (element_end == nullptr || callback(at, element_end, context) == 0)
            break;
        at = element_end;
    }
    return content_end;
}

int dict_find_params_cb(const std::uint8_t* key, const std::uint8_t* value, const std::uint8_t* entry_end,
                        void* context) {
    auto* params = static_cast<DictFindParams*>(context);
    if (params->found >= params->count)
        return 0;
    for (std::uint32_t i = 0; i < params->count; ++i) {
        DictLookup& lookup = params->lookups[i];
        if (lookup.key == nullptr || !der_equal(lookup.key, lookup.key + lookup.key[1] + 2, key, value))
            continue;
        if (lookup.value != nullptr) {
            params->repeated_key = 1;
            return 0;
        }
        lookup.value = value;
        lookup.value_end = entry_end;
        ++params->found;
        break;
    }
    return 1;
}

const std::uint8_t* decode_implicit_raw_octet_string(der_tag tag, std::size_t* length,
                                                     const std::uint8_t** content, const std::uint8_t* der,
                                                     const std::uint8_t* der_end) {
    std::size_t size = 0;
    const std::uint8_t* data = der_decode_tl(tag, &size, der, der_end);
    if (data == nullptr)
        return nullptr;
    if (length != nullptr)
        *length = size;
    if (content != nullptr)
        *content = data;
    return data + size;
}

const std::uint8_t* decode_implicit_raw_octet_string_copy(der_tag tag, std::uint8_t* destination,
                                                          std::size_t expected_length,
                                                          const std::uint8_t* der,
                                                          const std::uint8_t* der_end) {
    std::size_t size = 0;
    const std::uint8_t* data = der_decode_tl(tag, &size, der, der_end);
    if (data == nullptr)
        return nullptr;
    if (destination != nullptr && size == expected_length && size > 0)
        std::memcpy(destination, data, size);
    return data + size;
}

namespace {

const std::uint8_t* dumpItem(const std::uint8_t* der, const std::uint8_t* der_end, int indent, int level);

void printBytes(const std::uint8_t* content, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        std::printf("%02x", content[i]);
    std::printf("\n");
}

struct DumpLevel {
    int indent;
    int level;
};

int dumpElement(const std::uint8_t* element, const std::uint8_t* element_end, void* context) {
    const auto* at = static_cast<const DumpLevel*>(context);
    dumpItem(element, element_end, at->indent + 1, at->level - 1);
    return 1;
}

int dumpEntry(const std::uint8_t* key, const std::uint8_t* value, const std::uint8_t* entry_end,
              void* context) {
    const auto* at = static_cast<const DumpLevel*>(context);
    std::size_t key_length = 0;
    const std::uint8_t* text = der_decode_any(nullptr, &key_length, key, value);
    const int shown = text ? static_cast<int>(key_length) : 0;
    std::printf("%*.*s%d Key: %*.*s\n", at->indent, at->indent, "", at->level, shown, shown,
                text ? reinterpret_cast<const char*>(text) : "");
    dumpItem(value, entry_end, at->indent + 1, at->level - 1);
    return 1;
}

const std::uint8_t* dumpItem(const std::uint8_t* der, const std::uint8_t* der_end, int indent, int level) {
    if (level <= 0 || der == nullptr || der_end == nullptr)
        return nullptr;
    der_tag tag = 0;
    std::size_t length = 0;
    const std::uint8_t* after_tag = der_decode_tag(&tag, der, der_end);
    if (after_tag == nullptr) {
        std::printf("%*.*s%d UNKNOWN TAG %lx(%zu) \n", indent, indent, "", level, 0ul, std::size_t{0});
        return nullptr;
    }
    const std::uint8_t* content = der_decode_len(&length, after_tag, der_end);
    if (content == nullptr) {
        // Only the length failed: the line of the tag with length 0 and nothing inside.
        content = after_tag;
        length = 0;
    }
    const std::uint8_t* end = content + length;
    switch (tag) {
        case DER_BOOLEAN:
            std::printf("%*.*s%d BOOLEAN(%zu) %i\n", indent, indent, "", level, length,
                        der_get_bool(der, der_end));
            break;
        case DER_INTEGER:
            std::printf("%*.*s%d INTEGER(%zu) %lli\n", indent, indent, "", level, length,
                        static_cast<long long>(der_get_number(der, der_end)));
            break;
        case DER_OCTET_STRING:
            std::printf("%*.*s%d DATA(%zu) ", indent, indent, "", level, length);
            printBytes(content, length);
            break;
        case DER_NULL:
            std::printf("%*.*s%d NULL(%zu)\n", indent, indent, "", level, length);
            break;
        case DER_UTF8_STRING:
            std::printf("%*.*s%d STRING(%zu) %*.*s\n", indent, indent, "", level, length,
                        static_cast<int>(length), static_cast<int>(length),
                        reinterpret_cast<const char*>(content));
            break;
        case DER_GENERALIZED_TIME:
            std::printf("%*.*s%d TIME(%zu)\n", indent, indent, "", level, length);
            break;
        case DER_SEQUENCE: {
            std::printf("%*.*s%d ARRAY(%zu)\n", indent, indent, "", level, length);
            DumpLevel at{indent, level};
            if (length > 0)
                der_array_iterate(der, der_end, dumpElement, &at);
            break;
        }
        case DER_SET: {
            std::printf("%*.*s%d DICTIONARY(%zu)\n", indent, indent, "", level, length);
            DumpLevel at{indent, level};
            if (length > 0)
                der_dict_iterate(der, der_end, dumpEntry, &at);
            break;
        }
        default:
            std::printf("%*.*s%d UNKNOWN TAG %lx(%zu) ", indent, indent, "", level,
                        static_cast<unsigned long>(tag), length);
            printBytes(content, length);
            break;
    }
    return end;
}

}  // namespace

const std::uint8_t* der_dump(const std::uint8_t* der, const std::uint8_t* der_end) {
    const std::uint8_t* end = dumpItem(der, der_end, 0, 9);
    std::fflush(stdout);
    return end;
}

}  // namespace svx::certcollect
