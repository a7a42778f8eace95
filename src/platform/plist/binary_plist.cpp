// Binary property lists: "bplist00", the objects, an offset table and a 32-byte trailer.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/plist.h"
#include "platform/plist/binary_message.h"
#include "platform/plist/unicode.h"
#include "platform/value/payload_arena.h"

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

std::uint8_t* putBE(std::uint8_t* p, std::uint64_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;)
        *p++ = static_cast<std::uint8_t>(value >> (8 * i));
    return p;
}

std::uint8_t* putUnsignedInt(std::uint8_t* p, std::uint64_t value) {
    const unsigned width = widthFor(value);
    *p++ = static_cast<std::uint8_t>(kInt | std::countr_zero(width));
    return putBE(p, value, width);
}

std::uint8_t* putMarker(std::uint8_t* p, std::uint8_t marker, std::uint64_t count) {
    if (count < kExtendedCount) {
        *p++ = static_cast<std::uint8_t>(marker | count);
        return p;
    }
    *p++ = static_cast<std::uint8_t>(marker | kExtendedCount);
    return putUnsignedInt(p, count);
}

std::uint64_t markerSize(std::uint64_t count) {
    return count < kExtendedCount ? 1 : 2 + widthFor(count);
}

// UTF-16 units of UTF-8 text, or nothing for text that is not valid UTF-8.
std::optional<std::uint64_t> utf16Units(std::string_view s) {
    std::uint64_t units = 0;
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t c = 0;
        if (!unicode::nextScalar(s, pos, c))
            return std::nullopt;
        units += c < 0x10000 ? 1 : 2;
    }
    return units;
}

// Writes UTF-8 text already found valid as big-endian UTF-16 units.
std::uint8_t* putUTF16(std::uint8_t* p, std::string_view s) {
    for (std::size_t pos = 0; pos < s.size();) {
        char32_t c = 0;
        unicode::nextScalar(s, pos, c);
        if (c < 0x10000) {
            p = putBE(p, c, 2);
        } else {
            c -= 0x10000;
            p = putBE(p, 0xD800 | c >> 10, 2);
            p = putBE(p, 0xDC00 | (c & 0x3FF), 2);
        }
    }
    return p;
}

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDull;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53ull;
    x ^= x >> 33;
    return x;
}

// Every byte counts, eight at a time: most leaves are short keys and values, for which a call
// into the library's general string hash costs more than the rest of adding them.
std::uint64_t hashBytes(const char* p, std::size_t size) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ size;
    for (; size >= 8; p += 8, size -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    if (size != 0) {
        std::uint64_t word = 0;
        std::memcpy(&word, p, size);
        h = (h ^ word) * 0xC4CEB9FE1A85EC53ull;
        h ^= h >> 29;
    }
    return h;
}

// The working tables of one encode or decode, kept per thread between runs: a message-sized
// list is then coded without allocating them again. A run that finds its thread's tables in use
// works on tables of its own; tables a large list left large are given back at its end.
template <class Tables>
class TablesLease {
  public:
    TablesLease() {
        Slot& slot = threadSlot();
        if (!slot.busy) {
            slot.busy = true;
            m_tables = &slot.tables;
        } else {
            m_own = std::make_unique<Tables>();
            m_tables = m_own.get();
        }
    }
    ~TablesLease() {
        if (m_own == nullptr) {
            m_tables->reset();
            threadSlot().busy = false;
        }
    }
    TablesLease(const TablesLease&) = delete;
    TablesLease& operator=(const TablesLease&) = delete;

    Tables& tables() const { return *m_tables; }

  private:
    struct Slot {
        Tables tables;
        bool busy = false;
    };
    static Slot& threadSlot() {
        thread_local Slot slot;
        return slot;
    }

    Tables* m_tables = nullptr;
    std::unique_ptr<Tables> m_own;
};

// Empties `v` for the next run, keeping its room unless it grew past `keep` elements.
template <class T>
void resetKeeping(std::vector<T>& v, std::size_t keep) {
    if (v.capacity() > keep)
        std::vector<T>().swap(v);
    else
        v.clear();
}

// Two passes: add() flattens the value into numbered objects (equal leaves and shared containers
// once each), write() sizes them and writes them straight into the output. A leaf is described by
// what it points at in the value being encoded, which outlives the encoder, so nothing is copied
// before the final write.
class BinaryEncoder {
  public:
    enum class Sharing { Everything, SharedContainers };
    explicit BinaryEncoder(Sharing sharing = Sharing::Everything) : m_sharing(sharing) {}

    // Appends the encoded list to `out`.
    Result<void> run(const Value& top, Value::Data& out) {
        // Room for a typical message body, so that it is added without regrowing.
        m_objects.reserve(kTypicalObjects);
        m_refs.reserve(kTypicalObjects);
        m_pending.reserve(kTypicalObjects);
        std::uint64_t index = 0;
        int height = 0;
        if (!add(top, 0, index, height))
            return *m_error;
        write(out);
        return {};
    }

  private:
    enum class Type : std::uint8_t {
        Null,
        False,
        True,
        UInt,
        NegativeInt,
        BigUInt,
        Real,
        Date,
        Data,
        ASCII,
        UTF16,
        Array,
        Dict
    };
    struct Object {
        Type type = Type::Null;
        std::uint64_t bits = 0;       // number bits; UTF-16 units; a container's element count
        const char* bytes = nullptr;  // data and string contents, inside the value being encoded
        std::size_t size = 0;
        std::uint64_t hash = 0;  // leaves
        std::size_t refs = 0;    // containers: where their references start in m_refs
    };
    struct Shared {
        std::uint64_t index;
        int height;
    };
    static constexpr std::size_t kTypicalObjects = 64;
    static constexpr std::size_t kKeptObjects = 4096;

    struct Tables {
        std::vector<Object> objects;
        std::vector<std::uint64_t> refs;
        std::vector<std::uint64_t> pending;
        std::vector<std::uint64_t> leafSlots;  // all zero between runs
        std::unordered_map<const void*, Shared> containers;

        void reset() {
            resetKeeping(objects, kKeptObjects);
            resetKeeping(refs, kKeptObjects);
            resetKeeping(pending, kKeptObjects);
            if (leafSlots.size() > kKeptObjects)
                std::vector<std::uint64_t>().swap(leafSlots);
            else
                std::fill(leafSlots.begin(), leafSlots.end(), 0);
            if (containers.bucket_count() > kKeptObjects)
                std::unordered_map<const void*, Shared>().swap(containers);
            else
                containers.clear();
        }
    };

    TablesLease<Tables> m_lease;
    std::vector<Object>& m_objects = m_lease.tables().objects;
    // The containers' references (dictionaries: keys, values).
    std::vector<std::uint64_t>& m_refs = m_lease.tables().refs;
    // References of the containers being added, innermost last.
    std::vector<std::uint64_t>& m_pending = m_lease.tables().pending;
    // Equal leaves are written once: an open-addressing table of object index + 1 (0: empty).
    std::vector<std::uint64_t>& m_leafSlots = m_lease.tables().leafSlots;
    std::size_t m_leafCount = 0;
    // Containers shared by payload (as decoding a binary list produces) are written once, which
    // keeps a value with many shared sub-trees linear in size.
    std::unordered_map<const void*, Shared>& m_containers = m_lease.tables().containers;
    std::optional<Error> m_error;
    const Sharing m_sharing;

    bool fail(PlistErrorCode code, std::string what) {
        m_error = plistError(code, std::move(what));
        return false;
    }

    static bool sameLeaf(const Object& a, const Object& b) {
        return a.hash == b.hash && a.type == b.type && a.bits == b.bits && a.size == b.size &&
               (a.size == 0 || std::memcmp(a.bytes, b.bytes, a.size) == 0);
    }

    void growLeafTable() {
        std::vector<std::uint64_t> slots(std::max<std::size_t>(64, 2 * m_leafSlots.size()), 0);
        const std::size_t mask = slots.size() - 1;
        for (std::uint64_t slot : m_leafSlots) {
            if (slot == 0)
                continue;
            std::size_t i = m_objects[slot - 1].hash & mask;
            while (slots[i] != 0)
                i = (i + 1) & mask;
            slots[i] = slot;
        }
        m_leafSlots = std::move(slots);
    }

    bool addLeaf(Object leaf, std::uint64_t& index) {
        if (m_sharing == Sharing::SharedContainers) {
            index = m_objects.size();
            m_objects.push_back(leaf);
            return true;
        }
        leaf.hash = mix((static_cast<std::uint64_t>(leaf.type) << 56) ^ leaf.bits ^
                        (leaf.size ? hashBytes(leaf.bytes, leaf.size) : 0));
        if (2 * (m_leafCount + 1) > m_leafSlots.size())
            growLeafTable();
        const std::size_t mask = m_leafSlots.size() - 1;
        for (std::size_t i = leaf.hash & mask;; i = (i + 1) & mask) {
            const std::uint64_t slot = m_leafSlots[i];
            if (slot == 0) {
                index = m_objects.size();
                m_leafSlots[i] = index + 1;
                m_objects.push_back(leaf);
                ++m_leafCount;
                return true;
            }
            if (sameLeaf(m_objects[slot - 1], leaf)) {
                index = slot - 1;
                return true;
            }
        }
    }

    bool addString(const std::string& s, std::uint64_t& index) {
        Object leaf{.type = Type::ASCII, .bytes = s.data(), .size = s.size()};
        if (!unicode::isASCII(s)) {
            const std::optional<std::uint64_t> units = utf16Units(s);
            if (!units)
                return fail(kPlistErrorNotEncodable, "string is not valid UTF-8");
            leaf.type = Type::UTF16;
            leaf.bits = *units;
        }
        return addLeaf(leaf, index);
    }

    bool addLeafValue(const Value& v, std::uint64_t& index) {
        switch (v.kind()) {
            case Value::Kind::Null:
                return addLeaf(Object{.type = Type::Null}, index);
            case Value::Kind::Bool:
                return addLeaf(Object{.type = *v.asBool() ? Type::True : Type::False}, index);
            case Value::Kind::Int: {
                const std::int64_t i = *v.asInt();
                return addLeaf(Object{.type = i >= 0 ? Type::UInt : Type::NegativeInt,
                                      .bits = static_cast<std::uint64_t>(i)},
                               index);
            }
            case Value::Kind::UInt: {
                // Eight-byte ints are signed, so larger values take the 128-bit form.
                const std::uint64_t u = *v.asUInt();
                const bool fits = u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
                return addLeaf(Object{.type = fits ? Type::UInt : Type::BigUInt, .bits = u}, index);
            }
            case Value::Kind::Real:
                return addLeaf(Object{.type = Type::Real, .bits = std::bit_cast<std::uint64_t>(*v.asReal())},
                               index);
            case Value::Kind::Date:
                return addLeaf(
                    Object{.type = Type::Date,
                           .bits = std::bit_cast<std::uint64_t>(v.asDate()->secondsSinceReferenceDate)},
                    index);
            case Value::Kind::Data: {
                const Value::Data& d = *v.asData();
                return addLeaf(Object{.type = Type::Data,
                                      .bytes = reinterpret_cast<const char*>(d.data()),
                                      .size = d.size()},
                               index);
            }
            case Value::Kind::String:
                return addString(*v.asString(), index);
            case Value::Kind::Array:
            case Value::Kind::Dict:
                break;
        }
        return fail(kPlistErrorNotEncodable, "unexpected value kind");
    }

    // `level` is the number of containers enclosing `v`; `height` returns the nesting below it.
    bool add(const Value& v, int level, std::uint64_t& index, int& height) {
        const Value::Array* array = v.asArray();
        const Value::Dict* dict = v.asDict();
        height = 0;
        if (array == nullptr && dict == nullptr)
            return addLeafValue(v, index);
        const void* identity = array != nullptr ? static_cast<const void*>(array) : dict;
        // A container no other value holds can occur only once in the tree.
        const bool memo = m_sharing == Sharing::Everything || v.sharesPayload();
        if (auto it = memo ? m_containers.find(identity) : m_containers.end(); it != m_containers.end()) {
            if (level + it->second.height > kMaxDepth)
                return fail(kPlistErrorTooDeep, "nesting too deep");
            index = it->second.index;
            height = it->second.height;
            return true;
        }
        if (level + 1 > kMaxDepth)
            return fail(kPlistErrorTooDeep, "nesting too deep");

        index = m_objects.size();
        m_objects.push_back(Object{.type = array != nullptr ? Type::Array : Type::Dict,
                                   .bits = array != nullptr ? array->size() : dict->size()});
        const std::size_t base = m_pending.size();
        int childHeight = 0;
        std::uint64_t child = 0;
        if (array != nullptr) {
            for (const Value& element : *array) {
                int h = 0;
                if (!add(element, level + 1, child, h))
                    return false;
                m_pending.push_back(child);
                childHeight = std::max(childHeight, h);
            }
        } else {
            for (const auto& entry : *dict) {
                if (!addString(entry.first, child))
                    return false;
                m_pending.push_back(child);
            }
            for (const auto& entry : *dict) {
                int h = 0;
                if (!add(entry.second, level + 1, child, h))
                    return false;
                m_pending.push_back(child);
                childHeight = std::max(childHeight, h);
            }
        }
        m_objects[index].refs = m_refs.size();
        m_refs.insert(m_refs.end(), m_pending.begin() + static_cast<std::ptrdiff_t>(base), m_pending.end());
        m_pending.resize(base);
        height = childHeight + 1;
        if (memo)
            m_containers.emplace(identity, Shared{index, height});
        return true;
    }

    static std::uint64_t sizeOf(const Object& o, unsigned refSize) {
        switch (o.type) {
            case Type::Null:
            case Type::False:
            case Type::True:
                return 1;
            case Type::UInt:
                return 1 + widthFor(o.bits);
            case Type::NegativeInt:
            case Type::Real:
            case Type::Date:
                return 9;
            case Type::BigUInt:
                return 17;
            case Type::Data:
            case Type::ASCII:
                return markerSize(o.size) + o.size;
            case Type::UTF16:
                return markerSize(o.bits) + 2 * o.bits;
            case Type::Array:
                return markerSize(o.bits) + o.bits * refSize;
            case Type::Dict:
                return markerSize(o.bits) + 2 * o.bits * refSize;
        }
        return 0;
    }

    std::uint8_t* writeObject(std::uint8_t* p, const Object& o, unsigned refSize) const {
        switch (o.type) {
            case Type::Null:
                *p++ = kNull;
                return p;
            case Type::False:
                *p++ = kFalse;
                return p;
            case Type::True:
                *p++ = kTrue;
                return p;
            case Type::UInt:
                return putUnsignedInt(p, o.bits);
            case Type::NegativeInt:
                *p++ = kInt | 3;
                return putBE(p, o.bits, 8);
            case Type::BigUInt:
                *p++ = kInt | 4;
                return putBE(putBE(p, 0, 8), o.bits, 8);
            case Type::Real:
                *p++ = kReal | 3;
                return putBE(p, o.bits, 8);
            case Type::Date:
                *p++ = kDate;
                return putBE(p, o.bits, 8);
            case Type::Data:
            case Type::ASCII:
                p = putMarker(p, o.type == Type::Data ? kData : kASCII, o.size);
                if (o.size != 0)
                    std::memcpy(p, o.bytes, o.size);
                return p + o.size;
            case Type::UTF16: {
                p = putMarker(p, kUTF16, o.bits);
                return putUTF16(p, {o.bytes, o.size});  // checked when the string was added
            }
            case Type::Array:
            case Type::Dict: {
                const std::uint64_t refs = o.type == Type::Dict ? 2 * o.bits : o.bits;
                p = putMarker(p, o.type == Type::Dict ? kDict : kArray, o.bits);
                for (std::uint64_t i = 0; i < refs; ++i)
                    p = putBE(p, m_refs[o.refs + i], refSize);
                return p;
            }
        }
        return p;
    }

    void write(Value::Data& out) const {
        const unsigned refSize = widthFor(m_objects.size() - 1);
        std::uint64_t pos = kHeaderSize;
        std::uint64_t lastOffset = pos;
        for (const Object& o : m_objects) {
            lastOffset = pos;
            pos += sizeOf(o, refSize);
        }
        const std::uint64_t tableOffset = pos;
        const unsigned offsetSize = widthFor(lastOffset);

        const std::size_t start = out.size();
        out.resize(start + tableOffset + m_objects.size() * offsetSize + kTrailerSize);
        std::uint8_t* p = out.data() + start;
        std::memcpy(p, kMagic.data(), kMagic.size());
        p += kMagic.size();
        for (const Object& o : m_objects)
            p = writeObject(p, o, refSize);
        std::uint64_t offset = kHeaderSize;
        for (const Object& o : m_objects) {
            p = putBE(p, offset, offsetSize);
            offset += sizeOf(o, refSize);
        }
        p += 6;  // five unused bytes and the sort version, all zero
        *p++ = static_cast<std::uint8_t>(offsetSize);
        *p++ = static_cast<std::uint8_t>(refSize);
        p = putBE(p, m_objects.size(), 8);
        p = putBE(p, 0, 8);  // the top object is always written first
        putBE(p, tableOffset, 8);
    }
};

// A message body in two walks and no tables: the first sizes the tree, the second writes each
// object where it lands, so nothing is described before it is written. The bytes are those the
// encoder above writes for a message (the same objects in the same order, the same widths). It
// gives up, leaving `out` as it was, on anything the encoder would refuse and on a container met
// twice; the encoder then writes (or refuses) the value, so its bytes and errors stay the rule.
class MessageWriter {
  public:
    bool run(const Value::Dict& top, bool topShared, const void* topIdentity, Value::Data& out) {
        if (!measureDict(top, topShared, topIdentity, 0))
            return false;
        const unsigned refSize = widthFor(m_count - 1);
        const std::uint64_t tableOffset = kHeaderSize + m_bytes + m_refs * refSize;
        const std::size_t start = out.size();
        m_refSize = refSize;
        m_offsets.resize(m_count);
        // Room for all of it at once (the offsets are no wider than the table's own offset): a
        // second, larger allocation would have the allocator sort its free lists every frame.
        out.reserve(start + tableOffset + m_count * widthFor(tableOffset) + kTrailerSize);
        out.resize(start + tableOffset);
        m_base = out.data() + start;
        std::memcpy(m_base, kMagic.data(), kMagic.size());
        m_p = m_base + kHeaderSize;
        writeDict(top);
        const unsigned offsetSize = widthFor(m_offsets.back());
        out.resize(start + tableOffset + m_count * offsetSize + kTrailerSize);
        std::uint8_t* p = out.data() + start + tableOffset;
        for (std::uint64_t offset : m_offsets)
            p = putBE(p, offset, offsetSize);
        std::memset(p, 0, 6);  // five unused bytes and the sort version
        p += 6;
        *p++ = static_cast<std::uint8_t>(offsetSize);
        *p++ = static_cast<std::uint8_t>(refSize);
        p = putBE(p, m_count, 8);
        p = putBE(p, 0, 8);
        putBE(p, tableOffset, 8);
        return true;
    }

  private:
    struct Tables {
        std::vector<std::uint64_t> offsets;
        std::unordered_set<const void*> shared;
        void reset() {
            resetKeeping(offsets, 4096);
            if (shared.bucket_count() > 4096)
                std::unordered_set<const void*>().swap(shared);
            else
                shared.clear();
        }
    };
    TablesLease<Tables> m_lease;
    std::vector<std::uint64_t>& m_offsets = m_lease.tables().offsets;  // of each object, by number
    std::unordered_set<const void*>& m_shared = m_lease.tables().shared;
    std::uint64_t m_count = 0;  // objects
    std::uint64_t m_bytes = 0;  // of the objects, their references apart
    std::uint64_t m_refs = 0;
    unsigned m_refSize = 0;
    bool m_allASCII = true;  // then no string needs looking at again
    std::uint8_t* m_base = nullptr;
    std::uint8_t* m_p = nullptr;

    // Bytes of a string object, or nothing for one that is not UTF-8.
    std::optional<std::uint64_t> stringSize(const std::string& s) {
        if (unicode::isASCII(s))
            return markerSize(s.size()) + s.size();
        m_allASCII = false;
        const std::optional<std::uint64_t> units = utf16Units(s);
        if (!units)
            return std::nullopt;
        return markerSize(*units) + 2 * *units;
    }

    // A container other values hold too may occur twice in this tree, which only the encoder writes.
    bool firstMeeting(bool shared, const void* identity) { return !shared || m_shared.insert(identity).second; }

    bool measure(const Value& v, int level) {
        if (const Value::Dict* dict = v.asDict())
            return measureDict(*dict, v.sharesPayload(), dict, level);
        if (const Value::Array* array = v.asArray()) {
            if (level + 1 > kMaxDepth || !firstMeeting(v.sharesPayload(), array))
                return false;
            ++m_count;
            m_bytes += markerSize(array->size());
            m_refs += array->size();
            for (const Value& element : *array)
                if (!measure(element, level + 1))
                    return false;
            return true;
        }
        ++m_count;
        switch (v.kind()) {
            case Value::Kind::Null:
            case Value::Kind::Bool:
                m_bytes += 1;
                return true;
            case Value::Kind::Int: {
                const std::int64_t i = *v.asInt();
                m_bytes += i >= 0 ? 1 + widthFor(static_cast<std::uint64_t>(i)) : 9;
                return true;
            }
            case Value::Kind::UInt: {
                const std::uint64_t u = *v.asUInt();
                m_bytes += u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 1 + widthFor(u)
                                                                                                      : 17;
                return true;
            }
            case Value::Kind::Real:
            case Value::Kind::Date:
                m_bytes += 9;
                return true;
            case Value::Kind::Data:
                m_bytes += markerSize(v.asData()->size()) + v.asData()->size();
                return true;
            case Value::Kind::String: {
                const std::optional<std::uint64_t> size = stringSize(*v.asString());
                m_bytes += size.value_or(0);
                return size.has_value();
            }
            default:
                return false;
        }
    }

    bool measureDict(const Value::Dict& dict, bool shared, const void* identity, int level) {
        if (level + 1 > kMaxDepth || !firstMeeting(shared, identity))
            return false;
        m_count += 1 + dict.size();
        m_bytes += markerSize(dict.size());
        m_refs += 2 * dict.size();
        for (const auto& entry : dict) {
            const std::optional<std::uint64_t> size = stringSize(entry.first);
            if (!size)
                return false;
            m_bytes += *size;
        }
        for (const auto& entry : dict)
            if (!measure(entry.second, level + 1))
                return false;
        return true;
    }

    // Numbers the next object and records where it starts.
    std::uint64_t begin() {
        const std::uint64_t index = m_next++;
        m_offsets[index] = static_cast<std::uint64_t>(m_p - m_base);
        return index;
    }
    std::uint64_t m_next = 0;

    // Room for a container's `refs` references, filled as its elements are numbered.
    std::uint8_t* containerAt(std::uint8_t marker, std::uint64_t count, std::uint64_t refs) {
        begin();
        m_p = putMarker(m_p, marker, count);
        std::uint8_t* at = m_p;
        m_p += refs * m_refSize;
        return at;
    }

    void writeDict(const Value::Dict& dict) {
        std::uint8_t* refs = containerAt(kDict, dict.size(), 2 * dict.size());
        for (const auto& entry : dict) {
            refs = putRef(refs);
            writeString(entry.first);
        }
        for (const auto& entry : dict) {
            refs = putRef(refs);
            write(entry.second);
        }
    }

    std::uint8_t* putRef(std::uint8_t* at) {
        if (m_refSize == 1) {
            *at = static_cast<std::uint8_t>(m_next);
            return at + 1;
        }
        return putBE(at, m_next, m_refSize);
    }

    void writeString(const std::string& s) {
        begin();
        if (m_allASCII || unicode::isASCII(s)) {
            m_p = putMarker(m_p, kASCII, s.size());
            if (!s.empty())
                std::memcpy(m_p, s.data(), s.size());
            m_p += s.size();
            return;
        }
        m_p = putMarker(m_p, kUTF16, *utf16Units(s));  // checked when it was measured
        m_p = putUTF16(m_p, s);
    }

    void write(const Value& v) {
        if (const Value::Dict* dict = v.asDict()) {
            writeDict(*dict);
            return;
        }
        if (const Value::Array* array = v.asArray()) {
            std::uint8_t* refs = containerAt(kArray, array->size(), array->size());
            for (const Value& element : *array) {
                refs = putRef(refs);
                write(element);
            }
            return;
        }
        if (v.kind() == Value::Kind::String) {
            writeString(*v.asString());
            return;
        }
        begin();
        switch (v.kind()) {
            case Value::Kind::Null:
                *m_p++ = kNull;
                return;
            case Value::Kind::Bool:
                *m_p++ = *v.asBool() ? kTrue : kFalse;
                return;
            case Value::Kind::Int: {
                const std::int64_t i = *v.asInt();
                if (i >= 0) {
                    m_p = putUnsignedInt(m_p, static_cast<std::uint64_t>(i));
                } else {
                    *m_p++ = kInt | 3;
                    m_p = putBE(m_p, static_cast<std::uint64_t>(i), 8);
                }
                return;
            }
            case Value::Kind::UInt: {
                const std::uint64_t u = *v.asUInt();
                if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    m_p = putUnsignedInt(m_p, u);
                } else {
                    *m_p++ = kInt | 4;
                    m_p = putBE(putBE(m_p, 0, 8), u, 8);
                }
                return;
            }
            case Value::Kind::Real:
                *m_p++ = kReal | 3;
                m_p = putBE(m_p, std::bit_cast<std::uint64_t>(*v.asReal()), 8);
                return;
            case Value::Kind::Date:
                *m_p++ = kDate;
                m_p = putBE(m_p, std::bit_cast<std::uint64_t>(v.asDate()->secondsSinceReferenceDate), 8);
                return;
            case Value::Kind::Data: {
                const Value::Data& d = *v.asData();
                m_p = putMarker(m_p, kData, d.size());
                if (!d.empty())
                    std::memcpy(m_p, d.data(), d.size());
                m_p += d.size();
                return;
            }
            default:
                return;  // measured: no other kind gets here
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Decoder

class BinaryDecoder {
  public:
    // `treeFirst`: try the walk that remembers nothing first (off only to check it against the
    // general way).
    explicit BinaryDecoder(std::span<const std::uint8_t> bytes, bool treeFirst = true)
        : m_bytes(bytes), m_treeFirst(treeFirst) {}

    Result<Value> run() {
        if (!readTrailer())
            return *m_error;
        // A message-sized list decodes into one block. Room for about half its objects: keys and
        // numbers make no payload, and what does not fit goes to the heap. Larger lists allocate
        // each value, so that a value kept from a large document does not hold a large block.
        detail::PayloadArenaScope arena(m_numObjects <= kArenaObjects ? m_numObjects / 2 + 2 : 0);
        Value top;
        if (m_treeFirst && !m_entryOf.empty() && countsMakeATree()) {
            // First as a tree whose every object is met once (what a writer that shares nothing
            // makes), remembering nothing per object. An object met twice, or anything amiss,
            // starts again the general way below, whose values and errors are the rule.
            std::uint64_t made = 0;
            if (treeObject(m_top, 0, top, made))
                return top;
            top = Value();
            m_error.reset();
            m_unclaimed = m_tableOffset - kHeaderSize;
            std::fill(m_entryOf.begin(), m_entryOf.end(), 0);
        }
        int height = 0;
        std::uint64_t expanded = 0;
        if (!objectFor(m_top, 0, top, height, expanded))
            return *m_error;
        return top;
    }

  private:
    static constexpr std::uint64_t kArenaObjects = 128;
    static constexpr int kNotStarted = -2;
    static constexpr int kInProgress = -1;  // its elements are being decoded: meeting it again is a cycle

    struct Entry {
        std::uint64_t offset = 0;
        int height = kNotStarted;  // once decoded: container nesting at and below this object
        Value value;
        std::uint64_t expanded = 0;  // once decoded: values it stands for, itself included
        // An ASCII string first met as a dictionary key: decoded (and claimed) straight into the
        // key, its value made only when another reference asks for it.
        bool valueDeferred = false;
    };

    std::span<const std::uint8_t> m_bytes;
    const bool m_treeFirst;
    unsigned m_offsetSize = 0;
    unsigned m_refSize = 0;
    std::uint64_t m_numObjects = 0;
    std::uint64_t m_top = 0;
    std::uint64_t m_tableOffset = 0;
    // Bytes of the object area not yet claimed by a decoded object. Objects of a well-formed list
    // never overlap; hostile ones could overlap to make a small file decode to a huge value.
    std::uint64_t m_unclaimed = 0;
    // Decoded objects, so that shared sub-objects decode once and a list whose levels each refer
    // to the one below twice stays linear: the entry of object number n is m_entries[entry - 1]
    // with entry = m_entryOf[n] (0: not met yet), four bytes per object number. A table with more
    // numbers than the object area has bytes (so most can never be met) is kept sparse instead.
    static constexpr std::size_t kKeptEntries = 4096;
    struct Tables {
        std::vector<std::uint32_t> entryOf;
        std::vector<Entry> entries;
        std::vector<std::uint64_t> started;

        void reset() {
            resetKeeping(entryOf, kKeptEntries);
            resetKeeping(entries, kKeptEntries);  // lets go of the decoded values
            resetKeeping(started, kKeptEntries);
        }
    };
    TablesLease<Tables> m_lease;
    std::vector<std::uint32_t>& m_entryOf = m_lease.tables().entryOf;
    std::unordered_map<std::uint64_t, std::uint32_t> m_sparseEntryOf;
    std::vector<Entry>& m_entries = m_lease.tables().entries;
    // One bit per byte of the object area: an entry starts there. Two object numbers whose table
    // entries give one offset are one object; this is how the second is told apart from a new one.
    std::vector<std::uint64_t>& m_started = m_lease.tables().started;
    // Entries by offset, made only once a list with such shared offsets turns up.
    std::unordered_map<std::uint64_t, std::uint32_t> m_entryAt;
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
        if (m_unclaimed >= std::numeric_limits<std::uint32_t>::max())
            return fail(kPlistErrorUnsupported, "object area larger than 4 GB");
        if (m_numObjects <= m_unclaimed)
            m_entryOf.assign(m_numObjects, 0);
        m_started.assign(m_unclaimed / 64 + 1, 0);
        // Room for the objects a typical list has, without trusting a hostile count for more.
        m_entries.reserve(std::min<std::uint64_t>({m_numObjects, m_unclaimed, 4096}));
        return true;
    }

    // The entry of the object at `offset`, made when none starts there yet.
    std::uint32_t entryAt(std::uint64_t offset) {
        const std::uint64_t bit = offset - kHeaderSize;
        std::uint64_t& word = m_started[bit / 64];
        const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
        if ((word & mask) == 0) {
            word |= mask;
            m_entries.push_back(Entry{offset, kNotStarted, {}});
            const auto entry = static_cast<std::uint32_t>(m_entries.size());
            if (!m_entryAt.empty())
                m_entryAt.emplace(offset, entry);
            return entry;
        }
        if (m_entryAt.empty()) {
            for (std::size_t i = 0; i < m_entries.size(); ++i)
                m_entryAt.emplace(m_entries[i].offset, static_cast<std::uint32_t>(i + 1));
        }
        return m_entryAt.at(offset);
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

    // Adds `more` to `total`, refusing a document that stands for too many values. The count
    // stops at the limit, so sums of counts never overflow.
    bool addExpanded(std::uint64_t& total, std::uint64_t more) {
        total = std::min(total + more, kMaxExpandedValues + 1);
        if (total > kMaxExpandedValues)
            return fail(kPlistErrorTooLarge, "document stands for too many values");
        return true;
    }

    // The index in m_entries of object number `ref`. By index: decoding adds entries, which may
    // move the vector.
    bool entryFor(std::uint64_t ref, std::size_t& index) {
        if (ref >= m_numObjects)
            return fail(kPlistErrorCorrupt, "reference out of range");
        std::uint32_t& entry = m_entryOf.empty() ? m_sparseEntryOf[ref] : m_entryOf[ref];
        if (entry == 0) {
            const std::uint64_t offset = readBE(m_tableOffset + ref * m_offsetSize, m_offsetSize);
            if (offset < kHeaderSize || offset >= m_tableOffset)
                return fail(kPlistErrorCorrupt, "offset out of range");
            entry = entryAt(offset);
        }
        index = entry - 1;
        return true;
    }

    bool objectFor(std::uint64_t ref, int level, Value& out, int& height, std::uint64_t& expanded) {
        std::size_t index = 0;
        if (!entryFor(ref, index))
            return false;
        if (Entry& e = m_entries[index]; e.height >= 0) {
            if (level + e.height > kMaxDepth)
                return fail(kPlistErrorTooDeep, "nesting too deep");
            if (e.valueDeferred) {
                // Checked and claimed when it was read as a key: only the value is made now.
                std::uint64_t pos = e.offset + 1, count = 0;
                readCount(m_bytes[e.offset] & 0x0F, pos, count);
                e.value = Value(std::string(reinterpret_cast<const char*>(m_bytes.data() + pos), count));
                e.valueDeferred = false;
            }
            out = e.value;
            height = e.height;
            expanded = e.expanded;
            return true;
        } else if (e.height == kInProgress) {
            return fail(kPlistErrorTooDeep, "reference cycle");
        }
        m_entries[index].height = kInProgress;
        if (!decodeAt(m_entries[index].offset, level, out, height, expanded))
            return false;
        m_entries[index].height = height;
        m_entries[index].value = out;
        m_entries[index].expanded = expanded;
        return true;
    }

    // A dictionary key: like objectFor(), but an ASCII string not met before goes straight into
    // `key`, which saves making (and keeping) a value that only the dictionary's key would copy.
    bool keyFor(std::uint64_t ref, int level, std::string& key, std::uint64_t& expanded) {
        std::size_t index = 0;
        if (!entryFor(ref, index))
            return false;
        if (Entry& e = m_entries[index]; e.height == kNotStarted && m_bytes[e.offset] >> 4 == 0x5) {
            const std::uint8_t* p = nullptr;
            std::uint64_t count = 0;
            if (!stringBytes(e.offset, 1, p, count) || !checkASCII(p, count))
                return false;
            key.assign(reinterpret_cast<const char*>(p), count);
            e.height = 0;
            e.expanded = expanded = 1;
            e.valueDeferred = true;
            return true;
        }
        Value element;
        int height = 0;
        if (!objectFor(ref, level, element, height, expanded))
            return false;
        const std::string* s = element.asString();
        if (s == nullptr)
            return fail(kPlistErrorCorrupt, "dictionary key is not a string");
        key = *s;
        return true;
    }

    // Whether the containers' counts come to one reference for each object but the top, as in a
    // tree. A list that shares objects (a writer that writes equal values once makes such lists)
    // goes the general way at once, rather than after a walk stopped at its first shared object.
    bool countsMakeATree() {
        std::uint64_t refs = 0;
        for (std::uint64_t ref = 0; ref < m_numObjects; ++ref) {
            const std::uint64_t offset = readBE(m_tableOffset + ref * m_offsetSize, m_offsetSize);
            if (offset < kHeaderSize || offset >= m_tableOffset)
                return false;
            const std::uint8_t kind = m_bytes[offset] >> 4;
            if (kind != 0xA && kind != 0xD)
                continue;
            std::uint64_t pos = offset + 1;
            std::uint64_t count = 0;
            if (!readCount(m_bytes[offset] & 0x0F, pos, count)) {
                m_error.reset();  // the general way finds it again and says so
                return false;
            }
            if (count >= m_numObjects)
                return false;
            refs += kind == 0xD ? 2 * count : count;
            if (refs >= m_numObjects)
                return false;
        }
        return refs == m_numObjects - 1;
    }

    // The offset of object number `ref` the first time it is met in a tree walk; false for a
    // second meeting, a bad reference, or more values than a document may stand for. Marks in
    // m_entryOf, which the general way refills.
    bool treeOffset(std::uint64_t ref, std::uint64_t& made, std::uint64_t& offset) {
        if (ref >= m_numObjects || m_entryOf[ref] != 0 || ++made > kMaxExpandedValues)
            return false;
        m_entryOf[ref] = 1;
        offset = readBE(m_tableOffset + ref * m_offsetSize, m_offsetSize);
        return offset >= kHeaderSize && offset < m_tableOffset;
    }

    bool treeObject(std::uint64_t ref, int level, Value& out, std::uint64_t& made) {
        std::uint64_t offset = 0;
        if (!treeOffset(ref, made, offset))
            return false;
        const std::uint8_t marker = m_bytes[offset];
        const bool isDict = marker >> 4 == 0xD;
        if (!isDict && marker >> 4 != 0xA) {
            int height = 0;
            std::uint64_t expanded = 0;
            return decodeAt(offset, level, out, height, expanded);
        }
        std::uint64_t pos = offset + 1;
        std::uint64_t count = 0;
        if (level + 1 > kMaxDepth || !readCount(marker & 0x0F, pos, count))
            return false;
        const std::uint64_t perEntry = isDict ? 2 * m_refSize : m_refSize;
        if (count > (m_tableOffset - pos) / perEntry || !claim(offset, pos + count * perEntry))
            return false;
        auto refAt = [&](std::uint64_t i) { return readBE(pos + i * m_refSize, m_refSize); };
        Value element;
        if (!isDict) {
            Value::Array items;
            items.reserve(count);
            for (std::uint64_t i = 0; i < count; ++i) {
                if (!treeObject(refAt(i), level + 1, element, made))
                    return false;
                items.push_back(std::move(element));
            }
            out = Value(std::move(items));
            return true;
        }
        Value::Dict items;
        std::string key;
        for (std::uint64_t i = 0; i < count; ++i) {
            if (!treeKey(refAt(i), key, made) || !treeObject(refAt(count + i), level + 1, element, made))
                return false;
            // Keys mostly come sorted: then each goes at the end, compared once. A key given
            // twice leaves the size as it was.
            const std::size_t before = items.size();
            items.emplace_hint(items.end(), std::move(key), std::move(element));
            if (items.size() == before)
                return false;
        }
        out = Value(std::move(items));
        return true;
    }

    // An ASCII key, straight into `key`; any other kind of key is left to the general way.
    bool treeKey(std::uint64_t ref, std::string& key, std::uint64_t& made) {
        std::uint64_t offset = 0;
        if (!treeOffset(ref, made, offset) || m_bytes[offset] >> 4 != 0x5)
            return false;
        const std::uint8_t* p = nullptr;
        std::uint64_t count = 0;
        if (!stringBytes(offset, 1, p, count) || !checkASCII(p, count))
            return false;
        key.assign(reinterpret_cast<const char*>(p), count);
        return true;
    }

    // The contents of the data or string object at `offset`, `unit` bytes per element, claimed.
    bool stringBytes(std::uint64_t offset, std::uint64_t unit, const std::uint8_t*& p, std::uint64_t& count) {
        std::uint64_t pos = offset + 1;
        if (!readCount(m_bytes[offset] & 0x0F, pos, count))
            return false;
        if (count > (m_tableOffset - pos) / unit)
            return fail(kPlistErrorCorrupt, "length past end");
        if (!claim(offset, pos + count * unit))
            return false;
        p = m_bytes.data() + pos;
        return true;
    }

    bool decodeAt(std::uint64_t offset, int level, Value& out, int& height, std::uint64_t& expanded) {
        std::uint64_t pos = offset;
        const std::uint8_t marker = m_bytes[pos++];
        const std::uint8_t nibble = marker & 0x0F;
        const std::uint64_t room = m_tableOffset - pos;
        height = 0;
        expanded = 1;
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
                const std::uint8_t* p = nullptr;
                if (!stringBytes(offset, marker >> 4 == 0x6 ? 2 : 1, p, count))
                    return false;
                if (marker >> 4 == 0x4) {
                    out = Value(Value::Data(p, p + count));
                    return true;
                }
                return marker >> 4 == 0x5 ? decodeASCII(p, count, out) : decodeUTF16(p, count, out);
            }
            case 0xA:
            case 0xD:
                return decodeContainer(offset, marker, level, out, height, expanded);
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

    bool checkASCII(const std::uint8_t* p, std::uint64_t count) {
        if (!unicode::isASCII({reinterpret_cast<const char*>(p), count}))
            return fail(kPlistErrorCorrupt, "non-ASCII byte in an ASCII string");
        return true;
    }

    bool decodeASCII(const std::uint8_t* p, std::uint64_t count, Value& out) {
        if (!checkASCII(p, count))
            return false;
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

    bool decodeContainer(std::uint64_t offset, std::uint8_t marker, int level, Value& out, int& height,
                         std::uint64_t& expanded) {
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
        std::uint64_t e = 0;
        expanded = 1;
        Value element;
        if (!isDict) {
            Value::Array items;
            items.reserve(count);
            for (std::uint64_t i = 0; i < count; ++i) {
                if (!objectFor(refAt(i), level + 1, element, h, e) || !addExpanded(expanded, e))
                    return false;
                items.push_back(std::move(element));
                childHeight = std::max(childHeight, h);
            }
            out = Value(std::move(items));
        } else {
            Value::Dict items;
            std::string key;
            for (std::uint64_t i = 0; i < count; ++i) {
                if (!keyFor(refAt(i), level + 1, key, e) || !addExpanded(expanded, e))
                    return false;
                if (!objectFor(refAt(count + i), level + 1, element, h, e) || !addExpanded(expanded, e))
                    return false;
                // Keys mostly come sorted (as we write them): then each goes at the end, unsearched.
                // A key given twice is ambiguous (readers disagree on which one wins), so refuse it.
                if (items.empty() || items.rbegin()->first < key)
                    items.emplace_hint(items.end(), std::move(key), std::move(element));
                else if (!items.try_emplace(std::move(key), std::move(element)).second)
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
    Value::Data out;
    Result<void> encoded = BinaryEncoder().run(value, out);
    if (!encoded)
        return encoded.error();
    return out;
}

namespace {
Result<void> appendWith(BinaryEncoder::Sharing sharing, const Value& value, Value::Data& out) {
    const std::size_t before = out.size();
    Result<void> encoded = BinaryEncoder(sharing).run(value, out);
    if (!encoded)
        out.resize(before);
    return encoded;
}
}  // namespace

Result<void> appendBinary(const Value& value, Value::Data& out) {
    return appendWith(BinaryEncoder::Sharing::Everything, value, out);
}

Result<void> appendBinaryMessage(const Value& value, Value::Data& out) {
    if (const Value::Dict* dict = value.asDict(); dict != nullptr && MessageWriter().run(*dict, value.sharesPayload(), dict, out))
        return {};
    return appendWith(BinaryEncoder::Sharing::SharedContainers, value, out);
}

Result<void> appendBinaryMessage(const Value::Dict& body, Value::Data& out) {
    if (MessageWriter().run(body, false, &body, out))
        return {};
    return appendWith(BinaryEncoder::Sharing::SharedContainers, Value(body), out);
}

Result<Value> decodeBinary(std::span<const std::uint8_t> bytes) {
    return BinaryDecoder(bytes).run();
}

Result<Value> decodeBinaryWithTables(std::span<const std::uint8_t> bytes) {
    return BinaryDecoder(bytes, false).run();
}

Result<void> appendBinaryMessageWithTables(const Value& value, Value::Data& out) {
    return appendWith(BinaryEncoder::Sharing::SharedContainers, value, out);
}

}  // namespace svx::platform::plist
