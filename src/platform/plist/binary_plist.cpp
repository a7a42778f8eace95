// Binary property lists: "bplist00", the objects, an offset table and a 32-byte trailer.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/plist.h"
#include "platform/plist/unicode.h"

namespace svx::platform::plist {
namespace {

constexpr std::string_view kMagic = "bplist00";
constexpr std::uint64_t kHeaderSize = 8;
constexpr std::uint64_t kTrailerSize = 32;

// Object markers (high nibble; the low nibble is a size or a count).
constexpr std::uint8_t kNull = 0x00, kFalse = 0x08, kTrue = 0x09;
constexpr std::uint8_t kInt = 0x10, kReal = 0x20, kDate = 0x33, kData = 0x40, kASCII = 0x50, kUTF16 = 0x60;
constexpr std::uint8_t kArray = 0xA0, kDict = 0xD0;
constexpr std::uint8_t kExtendedCount = 0x0F;  // the count follows as an int object

Error plistError(PlistErrorCode code, std::string what) {
    return Error::withDescription(kPlistErrorDomain, code, "Binary property list: " + std::move(what));
}

// ---------------------------------------------------------------------------------------------
// Encoder

// The smallest of the widths every reader handles (1, 2, 4, 8 bytes) that holds `value`.
unsigned widthFor(std::uint64_t value) {
    if (value <= 0xFF)
        return 1;
    if (value <= 0xFFFF)
        return 2;
    if (value <= 0xFFFFFFFF)
        return 4;
    return 8;
}

void appendBE(std::string& out, std::uint64_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;)
        out += static_cast<char>(value >> (8 * i) & 0xFF);
}

void appendUnsignedInt(std::string& out, std::uint64_t value) {
    const unsigned width = widthFor(value);
    out += static_cast<char>(kInt | std::countr_zero(width));
    appendBE(out, value, width);
}

void appendMarker(std::string& out, std::uint8_t marker, std::uint64_t count) {
    if (count < kExtendedCount) {
        out += static_cast<char>(marker | count);
        return;
    }
    out += static_cast<char>(marker | kExtendedCount);
    appendUnsignedInt(out, count);
}

class BinaryEncoder {
  public:
    Result<Value::Data> run(const Value& top) {
        std::uint64_t index = 0;
        int height = 0;
        if (!add(top, 0, index, height))
            return *m_error;
        return write();
    }

  private:
    // A leaf holds its whole encoding in `head`; a container holds its marker there and its
    // element references (dictionaries: keys, then values) in `refs`.
    struct Object {
        std::string head;
        std::vector<std::uint64_t> refs;
    };
    struct Shared {
        std::uint64_t index;
        int height;
    };

    std::vector<Object> m_objects;
    std::unordered_map<std::string, std::uint64_t> m_leaves;  // equal leaves are written once
    // Containers shared by payload (as decoding a binary list produces) are written once, which
    // keeps a value with many shared sub-trees linear in size.
    std::unordered_map<const void*, Shared> m_containers;
    std::optional<Error> m_error;

    bool fail(PlistErrorCode code, std::string what) {
        m_error = plistError(code, std::move(what));
        return false;
    }

    bool encodeString(const std::string& s, std::string& out) {
        if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            appendMarker(out, kASCII, s.size());
            out += s;
            return true;
        }
        std::u16string units;
        for (std::size_t pos = 0; pos < s.size();) {
            char32_t c = 0;
            if (!unicode::nextScalar(s, pos, c))
                return fail(kPlistErrorNotEncodable, "string is not valid UTF-8");
            if (c < 0x10000) {
                units += static_cast<char16_t>(c);
            } else {
                c -= 0x10000;
                units += static_cast<char16_t>(0xD800 | c >> 10);
                units += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
            }
        }
        appendMarker(out, kUTF16, units.size());
        for (char16_t u : units)
            appendBE(out, u, 2);
        return true;
    }

    bool encodeLeaf(const Value& v, std::string& out) {
        switch (v.kind()) {
            case Value::Kind::Null:
                out += static_cast<char>(kNull);
                return true;
            case Value::Kind::Bool:
                out += static_cast<char>(*v.asBool() ? kTrue : kFalse);
                return true;
            case Value::Kind::Int: {
                const std::int64_t i = *v.asInt();
                if (i >= 0) {
                    appendUnsignedInt(out, static_cast<std::uint64_t>(i));
                } else {
                    out += static_cast<char>(kInt | 3);
                    appendBE(out, static_cast<std::uint64_t>(i), 8);
                }
                return true;
            }
            case Value::Kind::UInt: {
                const std::uint64_t u = *v.asUInt();
                if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    appendUnsignedInt(out, u);
                } else {
                    // Eight-byte ints are signed, so larger values take the 128-bit form.
                    out += static_cast<char>(kInt | 4);
                    appendBE(out, 0, 8);
                    appendBE(out, u, 8);
                }
                return true;
            }
            case Value::Kind::Real:
                out += static_cast<char>(kReal | 3);
                appendBE(out, std::bit_cast<std::uint64_t>(*v.asReal()), 8);
                return true;
            case Value::Kind::Date:
                out += static_cast<char>(kDate);
                appendBE(out, std::bit_cast<std::uint64_t>(v.asDate()->secondsSinceReferenceDate), 8);
                return true;
            case Value::Kind::Data: {
                const Value::Data& d = *v.asData();
                appendMarker(out, kData, d.size());
                out.append(reinterpret_cast<const char*>(d.data()), d.size());
                return true;
            }
            case Value::Kind::String:
                return encodeString(*v.asString(), out);
            case Value::Kind::Array:
            case Value::Kind::Dict:
                break;
        }
        return fail(kPlistErrorNotEncodable, "unexpected value kind");
    }

    bool addLeaf(std::string encoded, std::uint64_t& index) {
        auto [it, inserted] = m_leaves.try_emplace(std::move(encoded), m_objects.size());
        if (inserted)
            m_objects.push_back(Object{it->first, {}});
        index = it->second;
        return true;
    }

    bool addString(const std::string& s, std::uint64_t& index) {
        std::string encoded;
        return encodeString(s, encoded) && addLeaf(std::move(encoded), index);
    }

    // `level` is the number of containers enclosing `v`; `height` returns the nesting below it.
    bool add(const Value& v, int level, std::uint64_t& index, int& height) {
        const Value::Array* array = v.asArray();
        const Value::Dict* dict = v.asDict();
        height = 0;
        if (array == nullptr && dict == nullptr) {
            std::string encoded;
            return encodeLeaf(v, encoded) && addLeaf(std::move(encoded), index);
        }
        const void* identity = array != nullptr ? static_cast<const void*>(array) : dict;
        if (auto it = m_containers.find(identity); it != m_containers.end()) {
            if (level + it->second.height > kMaxDepth)
                return fail(kPlistErrorTooDeep, "nesting too deep");
            index = it->second.index;
            height = it->second.height;
            return true;
        }
        if (level + 1 > kMaxDepth)
            return fail(kPlistErrorTooDeep, "nesting too deep");

        index = m_objects.size();
        m_objects.emplace_back();
        std::vector<std::uint64_t> refs;
        int childHeight = 0;
        std::uint64_t child = 0;
        if (array != nullptr) {
            appendMarker(m_objects[index].head, kArray, array->size());
            refs.reserve(array->size());
            for (const Value& element : *array) {
                int h = 0;
                if (!add(element, level + 1, child, h))
                    return false;
                refs.push_back(child);
                childHeight = std::max(childHeight, h);
            }
        } else {
            appendMarker(m_objects[index].head, kDict, dict->size());
            refs.reserve(2 * dict->size());
            for (const auto& entry : *dict) {
                if (!addString(entry.first, child))
                    return false;
                refs.push_back(child);
            }
            for (const auto& entry : *dict) {
                int h = 0;
                if (!add(entry.second, level + 1, child, h))
                    return false;
                refs.push_back(child);
                childHeight = std::max(childHeight, h);
            }
        }
        m_objects[index].refs = std::move(refs);
        height = childHeight + 1;
        m_containers.emplace(identity, Shared{index, height});
        return true;
    }

    Value::Data write() const {
        const unsigned refSize = widthFor(m_objects.size() - 1);
        std::vector<std::uint64_t> offsets;
        offsets.reserve(m_objects.size());
        std::uint64_t pos = kHeaderSize;
        for (const Object& o : m_objects) {
            offsets.push_back(pos);
            pos += o.head.size() + o.refs.size() * refSize;
        }
        const std::uint64_t tableOffset = pos;
        const unsigned offsetSize = widthFor(offsets.back());

        std::string out;
        out.reserve(tableOffset + offsets.size() * offsetSize + kTrailerSize);
        out += kMagic;
        for (const Object& o : m_objects) {
            out += o.head;
            for (std::uint64_t ref : o.refs)
                appendBE(out, ref, refSize);
        }
        for (std::uint64_t offset : offsets)
            appendBE(out, offset, offsetSize);
        out.append(6, '\0');
        out += '\0';  // sort version
        out += static_cast<char>(offsetSize);
        out += static_cast<char>(refSize);
        appendBE(out, m_objects.size(), 8);
        appendBE(out, 0, 8);  // the top object is always written first
        appendBE(out, tableOffset, 8);
        return Value::Data(out.begin(), out.end());
    }
};

// ---------------------------------------------------------------------------------------------
// Decoder

class BinaryDecoder {
  public:
    explicit BinaryDecoder(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    Result<Value> run() {
        if (!readTrailer())
            return *m_error;
        Value top;
        int height = 0;
        if (!objectFor(m_top, 0, top, height))
            return *m_error;
        return top;
    }

  private:
    struct Entry {
        bool done = false;  // false while its elements are being decoded: meeting it again is a cycle
        int height = 0;     // container nesting at and below this object
        Value value;
    };

    std::span<const std::uint8_t> m_bytes;
    unsigned m_offsetSize = 0;
    unsigned m_refSize = 0;
    std::uint64_t m_numObjects = 0;
    std::uint64_t m_top = 0;
    std::uint64_t m_tableOffset = 0;
    // Bytes of the object area not yet claimed by a decoded object. Objects of a well-formed list
    // never overlap; hostile ones could overlap to make a small file decode to a huge value.
    std::uint64_t m_unclaimed = 0;
    // Decoded objects by offset: shared sub-objects decode once, so a list whose levels each
    // refer to the one below twice stays linear.
    std::unordered_map<std::uint64_t, Entry> m_objects;
    std::optional<Error> m_error;

    bool fail(PlistErrorCode code, std::string what) {
        m_error = plistError(code, std::move(what));
        return false;
    }

    // Callers have checked that [pos, pos + width) lies inside the input.
    std::uint64_t readBE(std::uint64_t pos, unsigned width) const {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < width; ++i)
            value = value << 8 | m_bytes[pos + i];
        return value;
    }

    bool readTrailer() {
        const std::uint64_t size = m_bytes.size();
        if (size < kHeaderSize + kTrailerSize ||
            std::memcmp(m_bytes.data(), kMagic.data(), kMagic.size()) != 0)
            return fail(kPlistErrorCorrupt, "too short or bad magic");
        const std::uint64_t trailer = size - kTrailerSize;
        m_offsetSize = m_bytes[trailer + 6];
        m_refSize = m_bytes[trailer + 7];
        m_numObjects = readBE(trailer + 8, 8);
        m_top = readBE(trailer + 16, 8);
        m_tableOffset = readBE(trailer + 24, 8);
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8)
            return fail(kPlistErrorCorrupt, "bad offset or reference size");
        if (m_numObjects == 0 || m_top >= m_numObjects)
            return fail(kPlistErrorCorrupt, "bad object count");
        if (m_tableOffset <= kHeaderSize || m_tableOffset > trailer ||
            m_numObjects > (trailer - m_tableOffset) / m_offsetSize)
            return fail(kPlistErrorCorrupt, "offset table outside the file");
        m_unclaimed = m_tableOffset - kHeaderSize;
        return true;
    }

    bool claim(std::uint64_t offset, std::uint64_t end) {
        if (end - offset > m_unclaimed)
            return fail(kPlistErrorCorrupt, "objects overlap");
        m_unclaimed -= end - offset;
        return true;
    }

    // Reads the count in a marker's low nibble, or the int object that follows it.
    bool readCount(std::uint8_t nibble, std::uint64_t& pos, std::uint64_t& count) {
        if (nibble != kExtendedCount) {
            count = nibble;
            return true;
        }
        if (pos >= m_tableOffset)
            return fail(kPlistErrorCorrupt, "truncated count");
        const std::uint8_t marker = m_bytes[pos++];
        if ((marker & 0xF0) != kInt || (marker & 0x0F) > 3)
            return fail(kPlistErrorCorrupt, "bad count");
        const unsigned width = 1u << (marker & 0x0F);
        if (width > m_tableOffset - pos)
            return fail(kPlistErrorCorrupt, "truncated count");
        count = readBE(pos, width);
        pos += width;
        if (width == 8 && count >> 63 != 0)
            return fail(kPlistErrorCorrupt, "negative count");
        return true;
    }

    bool objectFor(std::uint64_t ref, int level, Value& out, int& height) {
        if (ref >= m_numObjects)
            return fail(kPlistErrorCorrupt, "reference out of range");
        const std::uint64_t offset = readBE(m_tableOffset + ref * m_offsetSize, m_offsetSize);
        if (offset < kHeaderSize || offset >= m_tableOffset)
            return fail(kPlistErrorCorrupt, "offset out of range");
        Entry& entry = m_objects[offset];  // node-based map: the reference survives later inserts
        if (entry.done) {
            if (level + entry.height > kMaxDepth)
                return fail(kPlistErrorTooDeep, "nesting too deep");
            out = entry.value;
            height = entry.height;
            return true;
        }
        if (entry.height < 0)
            return fail(kPlistErrorTooDeep, "reference cycle");
        entry.height = -1;  // in progress
        if (!decodeAt(offset, level, out, height))
            return false;
        entry.done = true;
        entry.height = height;
        entry.value = out;
        return true;
    }

    bool decodeAt(std::uint64_t offset, int level, Value& out, int& height) {
        std::uint64_t pos = offset;
        const std::uint8_t marker = m_bytes[pos++];
        const std::uint8_t nibble = marker & 0x0F;
        const std::uint64_t room = m_tableOffset - pos;
        height = 0;
        switch (marker >> 4) {
            case 0x0:
                if (marker == kNull || marker == kFalse || marker == kTrue) {
                    if (!claim(offset, pos))
                        return false;
                    out = marker == kNull ? Value() : Value(marker == kTrue);
                    return true;
                }
                if (marker >= 0x0C)
                    return fail(kPlistErrorUnsupported, "unsupported object");
                return fail(kPlistErrorCorrupt, "unknown object marker");
            case 0x1:
                return decodeInt(offset, nibble, out);
            case 0x2:
            case 0x3: {
                if (marker != kDate && marker != (kReal | 2) && marker != (kReal | 3))
                    return fail(kPlistErrorCorrupt, "bad real or date");
                const unsigned width = marker == (kReal | 2) ? 4 : 8;
                if (width > room)
                    return fail(kPlistErrorCorrupt, "truncated number");
                if (!claim(offset, pos + width))
                    return false;
                const std::uint64_t bits = readBE(pos, width);
                const double d = width == 4 ? std::bit_cast<float>(static_cast<std::uint32_t>(bits))
                                            : std::bit_cast<double>(bits);
                out = marker == kDate ? Value(Date{d}) : Value(d);
                return true;
            }
            case 0x4:
            case 0x5:
            case 0x6: {
                std::uint64_t count = 0;
                if (!readCount(nibble, pos, count))
                    return false;
                const std::uint64_t unit = marker >> 4 == 0x6 ? 2 : 1;
                if (count > (m_tableOffset - pos) / unit)
                    return fail(kPlistErrorCorrupt, "length past end");
                if (!claim(offset, pos + count * unit))
                    return false;
                const std::uint8_t* p = m_bytes.data() + pos;
                if (marker >> 4 == 0x4) {
                    out = Value(Value::Data(p, p + count));
                    return true;
                }
                return marker >> 4 == 0x5 ? decodeASCII(p, count, out) : decodeUTF16(p, count, out);
            }
            case 0xA:
            case 0xD:
                return decodeContainer(offset, marker, level, out, height);
            case 0x8:
            case 0xB:
            case 0xC:
                return fail(kPlistErrorUnsupported, "unsupported object");
            default:
                return fail(kPlistErrorCorrupt, "unknown object marker");
        }
    }

    bool decodeInt(std::uint64_t offset, std::uint8_t nibble, Value& out) {
        const std::uint64_t pos = offset + 1;
        if (nibble > 4)
            return fail(kPlistErrorUnsupported, "integer wider than 128 bits");
        const unsigned width = 1u << nibble;
        if (width > m_tableOffset - pos)
            return fail(kPlistErrorCorrupt, "truncated integer");
        if (!claim(offset, pos + width))
            return false;
        if (width < 8) {
            out = Value(static_cast<long long>(readBE(pos, width)));
        } else if (width == 8) {
            out = Value(static_cast<long long>(readBE(pos, 8)));  // eight-byte ints are signed
        } else {
            const std::uint64_t high = readBE(pos, 8), low = readBE(pos + 8, 8);
            if (high == 0)
                out = Value(static_cast<unsigned long long>(low));
            else if (high == ~0ull && low >> 63 != 0)
                out = Value(static_cast<long long>(low));
            else
                return fail(kPlistErrorUnsupported, "integer out of 64-bit range");
        }
        return true;
    }

    bool decodeASCII(const std::uint8_t* p, std::uint64_t count, Value& out) {
        if (std::any_of(p, p + count, [](std::uint8_t c) { return c >= 0x80; }))
            return fail(kPlistErrorCorrupt, "non-ASCII byte in an ASCII string");
        out = Value(std::string(reinterpret_cast<const char*>(p), count));
        return true;
    }

    bool decodeUTF16(const std::uint8_t* p, std::uint64_t units, Value& out) {
        std::string s;
        s.reserve(units);
        for (std::uint64_t i = 0; i < units; ++i) {
            char32_t c = static_cast<char32_t>(p[2 * i] << 8 | p[2 * i + 1]);
            if (c >= 0xDC00 && c <= 0xDFFF)
                return fail(kPlistErrorCorrupt, "unpaired surrogate");
            if (c >= 0xD800 && c <= 0xDBFF) {
                const char32_t low =
                    i + 1 < units ? static_cast<char32_t>(p[2 * i + 2] << 8 | p[2 * i + 3]) : 0;
                if (low < 0xDC00 || low > 0xDFFF)
                    return fail(kPlistErrorCorrupt, "unpaired surrogate");
                c = 0x10000 + ((c - 0xD800) << 10 | (low - 0xDC00));
                ++i;
            }
            unicode::appendUTF8(s, c);
        }
        out = Value(std::move(s));
        return true;
    }

    bool decodeContainer(std::uint64_t offset, std::uint8_t marker, int level, Value& out, int& height) {
        if (level + 1 > kMaxDepth)
            return fail(kPlistErrorTooDeep, "nesting too deep");
        const bool isDict = (marker & 0xF0) == kDict;
        std::uint64_t pos = offset + 1;
        std::uint64_t count = 0;
        if (!readCount(marker & 0x0F, pos, count))
            return false;
        const std::uint64_t perEntry = isDict ? 2 * m_refSize : m_refSize;
        if (count > (m_tableOffset - pos) / perEntry)
            return fail(kPlistErrorCorrupt, "count past end");
        if (!claim(offset, pos + count * perEntry))
            return false;

        auto refAt = [&](std::uint64_t i) { return readBE(pos + i * m_refSize, m_refSize); };
        int childHeight = 0;
        int h = 0;
        Value element;
        if (!isDict) {
            Value::Array items;
            items.reserve(count);
            for (std::uint64_t i = 0; i < count; ++i) {
                if (!objectFor(refAt(i), level + 1, element, h))
                    return false;
                items.push_back(std::move(element));
                childHeight = std::max(childHeight, h);
            }
            out = Value(std::move(items));
        } else {
            Value::Dict items;
            for (std::uint64_t i = 0; i < count; ++i) {
                if (!objectFor(refAt(i), level + 1, element, h))
                    return false;
                const std::string* key = element.asString();
                if (key == nullptr)
                    return fail(kPlistErrorCorrupt, "dictionary key is not a string");
                Value value;
                if (!objectFor(refAt(count + i), level + 1, value, h))
                    return false;
                // A key given twice is ambiguous (readers disagree on which one wins), so refuse it.
                if (!items.try_emplace(*key, std::move(value)).second)
                    return fail(kPlistErrorCorrupt, "duplicate dictionary key");
                childHeight = std::max(childHeight, h);
            }
            out = Value(std::move(items));
        }
        height = childHeight + 1;
        return true;
    }
};

}  // namespace

Result<Value::Data> encodeBinary(const Value& value) {
    return BinaryEncoder().run(value);
}

Result<Value> decodeBinary(std::span<const std::uint8_t> bytes) {
    return BinaryDecoder(bytes).run();
}

}  // namespace svx::platform::plist
