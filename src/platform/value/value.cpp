#include "platform/value.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <mutex>
#include <new>
#include <utility>
#include <variant>

#include "platform/value/payload_arena.h"

namespace svx::platform {

UUID UUID::random() {
    // Straight from the kernel: the first UUID of a process would otherwise pay for setting up a
    // whole cryptographic library's generator (milliseconds at start-up).
    Bytes b{};
    std::size_t filled = 0;
    while (filled < b.size()) {
        const ssize_t n = ::getrandom(b.data() + filled, b.size() - filled, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            std::abort();  // no randomness at all: nothing safe to hand out
        filled += static_cast<std::size_t>(n);
    }
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
    return UUID(b);
}

std::optional<UUID> UUID::parse(std::string_view text) {
    if (text.size() != 36)
        return std::nullopt;
    Bytes b{};
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return std::nullopt;
            ++i;
            continue;
        }
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9')
                return c - '0';
            if (c >= 'a' && c <= 'f')
                return c - 'a' + 10;
            if (c >= 'A' && c <= 'F')
                return c - 'A' + 10;
            return -1;
        };
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        b[n++] = static_cast<std::uint8_t>(hi << 4 | lo);
        i += 2;
    }
    return UUID(b);
}

std::string UUID::string() const {
    char buf[37];
    std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  m_bytes[0], m_bytes[1], m_bytes[2], m_bytes[3], m_bytes[4], m_bytes[5], m_bytes[6],
                  m_bytes[7], m_bytes[8], m_bytes[9], m_bytes[10], m_bytes[11], m_bytes[12], m_bytes[13],
                  m_bytes[14], m_bytes[15]);
    return buf;
}

bool UUID::isNull() const {
    for (auto c : m_bytes)
        if (c != 0)
            return false;
    return true;
}

namespace detail {

// A block carved front to back into payloads; it counts the payloads it gave out (and the
// scope that fills it) and frees itself when the count reaches zero.
class PayloadArena {
  public:
    static PayloadArena* create(std::size_t bytes) {
        const std::size_t block = std::bit_ceil(std::max(header() + bytes, kSmallestBlock));
        void* memory = BlockCache::shared().take(block);
        if (memory == nullptr)
            memory = ::operator new(block);
        return ::new (memory) PayloadArena(block);
    }

    // Room for `size` bytes, or nothing when the block is full.
    void* allocate(std::size_t size, std::size_t align) {
        const std::size_t start = (m_used + align - 1) & ~(align - 1);
        if (align > kAlign || start > m_size || size > m_size - start)
            return nullptr;
        m_used = start + size;
        return bytes() + start;
    }
    bool owns(const void* p) const {
        const auto* c = static_cast<const unsigned char*>(p);
        return c >= bytes() && c < bytes() + m_size;
    }
    void retain() { m_live.fetch_add(1, std::memory_order_relaxed); }
    void release() {
        if (m_live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            const std::size_t block = m_block;
            this->~PayloadArena();
            BlockCache::shared().give(this, block);
        }
    }

  private:
    static constexpr std::size_t kAlign = alignof(std::max_align_t);
    static constexpr std::size_t kSmallestBlock = 2048;
    static constexpr std::size_t header() { return (sizeof(PayloadArena) + kAlign - 1) & ~(kAlign - 1); }

    // A few freed small blocks kept for the process: a block is as large as the allocator's large
    // requests, and taking one from it for every frame would have it sort its free lists each time.
    // One cache for all threads, because a frame's values are often freed on another thread than
    // the one that decoded it (the reader hands them to a queue).
    class BlockCache {
      public:
        static BlockCache& shared() {
            static BlockCache* cache = new BlockCache;  // never destroyed: values may die at exit
            return *cache;
        }
        void* take(std::size_t block) {
            std::lock_guard lock(m_mutex);
            for (Kept& kept : m_kept) {
                if (kept.memory != nullptr && kept.block == block)
                    return std::exchange(kept.memory, nullptr);
            }
            return nullptr;
        }
        void give(void* memory, std::size_t block) {
            if (block <= kLargestKept) {
                std::lock_guard lock(m_mutex);
                for (Kept& kept : m_kept) {
                    if (kept.memory == nullptr) {
                        kept = Kept{memory, block};
                        return;
                    }
                }
            }
            ::operator delete(memory);
        }

      private:
        struct Kept {
            void* memory = nullptr;
            std::size_t block = 0;
        };
        static constexpr std::size_t kLargestKept = 8192;
        std::mutex m_mutex;
        std::array<Kept, 16> m_kept{};
    };

    explicit PayloadArena(std::size_t block) : m_size(block - header()), m_block(block) {}
    unsigned char* bytes() { return reinterpret_cast<unsigned char*>(this) + header(); }
    const unsigned char* bytes() const { return reinterpret_cast<const unsigned char*>(this) + header(); }

    std::atomic<std::size_t> m_live{1};  // the scope's reference
    std::size_t m_size;
    std::size_t m_block;
    std::size_t m_used = 0;  // by the scope's thread only
};

// What one payload takes of an arena: the payload and its control block (vtable, counts, allocator).
constexpr std::size_t kArenaBytesPerPayload =
    (sizeof(std::variant<std::string, Value::Data, Value::Array, Value::Dict>) + 3 * sizeof(void*) + 15) &
    ~std::size_t{15};

namespace {
thread_local PayloadArena* t_arena = nullptr;

// Hands out room in the arena while there is some, and heap memory after; either way the
// payload holds the arena, whose address its control block keeps.
template <class T>
struct ArenaAllocator {
    using value_type = T;

    explicit ArenaAllocator(PayloadArena* a) : arena(a) {}
    template <class U>
    ArenaAllocator(const ArenaAllocator<U>& other) noexcept : arena(other.arena) {}

    T* allocate(std::size_t n) {
        void* p = arena->allocate(n * sizeof(T), alignof(T));
        T* out = p != nullptr ? static_cast<T*>(p) : std::allocator<T>().allocate(n);
        arena->retain();
        return out;
    }
    void deallocate(T* p, std::size_t n) {
        if (!arena->owns(p))
            std::allocator<T>().deallocate(p, n);
        arena->release();
    }
    template <class U>
    bool operator==(const ArenaAllocator<U>& other) const {
        return arena == other.arena;
    }

    PayloadArena* arena;
};
}  // namespace

}  // namespace detail

struct Value::Payload {
    // Built in place, so that making a value moves its contents once.
    template <class T>
    explicit Payload(T&& contents) : v(std::in_place_type<std::decay_t<T>>, std::forward<T>(contents)) {}

    // In the thread's open arena when there is one.
    template <class T>
    static std::shared_ptr<Payload> make(T&& contents) {
        if (detail::PayloadArena* arena = detail::t_arena)
            return std::allocate_shared<Payload>(detail::ArenaAllocator<Payload>(arena), std::forward<T>(contents));
        return std::make_shared<Payload>(std::forward<T>(contents));
    }

    std::variant<std::string, Data, Array, Dict> v;
};

namespace detail {

PayloadArenaScope::PayloadArenaScope(std::size_t payloads)
    : m_arena(payloads > 0 ? PayloadArena::create(payloads * kArenaBytesPerPayload) : nullptr),
      m_outer(std::exchange(t_arena, m_arena)) {}

PayloadArenaScope::~PayloadArenaScope() {
    t_arena = m_outer;
    if (m_arena != nullptr)
        m_arena->release();
}

}  // namespace detail

Value::Value() : m_kind(Kind::Null), m_int(0) {}
Value::Value(bool b) : m_kind(Kind::Bool), m_bool(b) {}
Value::Value(long long i) : m_kind(Kind::Int), m_int(i) {}
Value::Value(unsigned long long u) : m_kind(Kind::UInt), m_uint(u) {}
Value::Value(double d) : m_kind(Kind::Real), m_real(d) {}
Value::Value(platform::Date d) : m_kind(Kind::Date), m_real(d.secondsSinceReferenceDate) {}
Value::Value(std::string s) : m_kind(Kind::String), m_int(0), m_payload(Payload::make(std::move(s))) {}
Value::Value(Data d) : m_kind(Kind::Data), m_int(0), m_payload(Payload::make(std::move(d))) {}
Value::Value(Array a) : m_kind(Kind::Array), m_int(0), m_payload(Payload::make(std::move(a))) {}
// Made non-const (and only held as const), so that takeDict() may move out of a payload nobody else holds.
Value::Value(Dict d) : m_kind(Kind::Dict), m_int(0), m_payload(Payload::make(std::move(d))) {}

Value Value::data(const void* bytes, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    return Value(Data(p, p + size));
}

std::optional<bool> Value::asBool() const {
    if (m_kind == Kind::Bool)
        return m_bool;
    return std::nullopt;
}

std::optional<std::int64_t> Value::asInt() const {
    if (m_kind == Kind::Int)
        return m_int;
    if (m_kind == Kind::UInt &&
        m_uint <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(m_uint);
    return std::nullopt;
}

std::optional<std::uint64_t> Value::asUInt() const {
    if (m_kind == Kind::UInt)
        return m_uint;
    if (m_kind == Kind::Int && m_int >= 0)
        return static_cast<std::uint64_t>(m_int);
    return std::nullopt;
}

std::optional<double> Value::asReal() const {
    switch (m_kind) {
        case Kind::Real:
            return m_real;
        case Kind::Int:
            return static_cast<double>(m_int);
        case Kind::UInt:
            return static_cast<double>(m_uint);
        default:
            return std::nullopt;
    }
}

std::optional<std::int64_t> Value::asIntegral() const {
    if (m_kind != Kind::Real)
        return asInt();
    // -2^63 is exact as a double; 2^63 is the first value past the range.
    constexpr double kLow = -9223372036854775808.0;
    constexpr double kHigh = 9223372036854775808.0;
    if (!std::isfinite(m_real) || std::trunc(m_real) != m_real || m_real < kLow || m_real >= kHigh)
        return std::nullopt;
    return static_cast<std::int64_t>(m_real);
}

std::optional<platform::Date> Value::asDate() const {
    if (m_kind == Kind::Date)
        return platform::Date{m_real};
    return std::nullopt;
}

const std::string* Value::asString() const {
    return m_kind == Kind::String ? &std::get<std::string>(m_payload->v) : nullptr;
}
const Value::Data* Value::asData() const {
    return m_kind == Kind::Data ? &std::get<Data>(m_payload->v) : nullptr;
}
const Value::Array* Value::asArray() const {
    return m_kind == Kind::Array ? &std::get<Array>(m_payload->v) : nullptr;
}
const Value::Dict* Value::asDict() const {
    return m_kind == Kind::Dict ? &std::get<Dict>(m_payload->v) : nullptr;
}

std::optional<Value::Dict> Value::takeDict() && {
    if (m_kind != Kind::Dict) {
        return std::nullopt;
    }
    std::optional<Dict> out;
    if (m_payload.use_count() == 1) {
        out.emplace(std::move(std::get<Dict>(const_cast<Payload&>(*m_payload).v)));
    } else {
        out.emplace(std::get<Dict>(m_payload->v));
    }
    *this = Value();
    return out;
}

namespace {
const Value& nullValue() {
    static const Value v;
    return v;
}
}  // namespace

const Value& Value::operator[](std::string_view key) const {
    if (const Dict* d = asDict()) {
        auto it = d->find(key);
        if (it != d->end())
            return it->second;
    }
    return nullValue();
}

bool Value::contains(std::string_view key) const {
    const Dict* d = asDict();
    return d != nullptr && d->find(key) != d->end();
}

const Value& Value::at(std::size_t index) const {
    if (const Array* a = asArray(); a != nullptr && index < a->size())
        return (*a)[index];
    return nullValue();
}

const char* Value::kindName() const {
    switch (m_kind) {
        case Kind::Null:
            return "nil";
        case Kind::Bool:
            return "bool";
        case Kind::Int:
        case Kind::UInt:
        case Kind::Real:
            return "number";
        case Kind::String:
            return "string";
        case Kind::Data:
            return "data";
        case Kind::Date:
            return "date";
        case Kind::Array:
            return "array";
        case Kind::Dict:
            return "dictionary";
    }
    return "unknown";
}

std::size_t Value::size() const {
    switch (m_kind) {
        case Kind::String:
            return asString()->size();
        case Kind::Data:
            return asData()->size();
        case Kind::Array:
            return asArray()->size();
        case Kind::Dict:
            return asDict()->size();
        default:
            return 0;
    }
}

bool operator==(const Value& a, const Value& b) {
    using K = Value::Kind;
    if (a.isNumber() && b.isNumber()) {
        if (a.m_kind == K::Real || b.m_kind == K::Real)
            return *a.asReal() == *b.asReal();
        if (a.m_kind == b.m_kind)
            return a.m_kind == K::Int ? a.m_int == b.m_int : a.m_uint == b.m_uint;
        const auto ai = a.asInt(), bi = b.asInt();
        return ai && bi && *ai == *bi;
    }
    if (a.m_kind != b.m_kind)
        return false;
    switch (a.m_kind) {
        case K::Null:
            return true;
        case K::Bool:
            return a.m_bool == b.m_bool;
        case K::Date:
            return a.m_real == b.m_real;
        default:
            return a.m_payload == b.m_payload || a.m_payload->v == b.m_payload->v;
    }
}

namespace {
void appendQuoted(std::string& out, const std::string& s) {
    bool plain = !s.empty();
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '_' || c == '.' || c == '/' || c == '-' || c == ':' || c >= 0x80))
            plain = false;
    if (plain) {
        out += s;
        return;
    }
    out += '"';
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    out += '"';
}
}  // namespace

void Value::describe(std::string& out, int indent) const {
    const std::string pad(static_cast<std::size_t>(indent) * 4, ' ');
    const std::string inner(static_cast<std::size_t>(indent + 1) * 4, ' ');
    char buf[64];
    switch (m_kind) {
        case Kind::Null:
            out += "<null>";
            break;
        case Kind::Bool:
            out += m_bool ? "1" : "0";
            break;
        case Kind::Int:
            out += std::to_string(m_int);
            break;
        case Kind::UInt:
            out += std::to_string(m_uint);
            break;
        case Kind::Real: {
            // Shortest text that reads back as the same double: 0.1 prints as 0.1.
            const auto r = std::to_chars(buf, buf + sizeof buf, m_real);
            out.append(buf, r.ptr);
            break;
        }
        case Kind::Date: {
            // A date comes from outside (a peer, a file) and may lie anywhere a double reaches: only
            // one inside the years 1 to 9999 prints as a calendar date, any other as its raw number
            // of seconds, because casting it to time_t would be undefined.
            constexpr double kFirstUnixSecond = -62135596800.0;  // 0001-01-01 00:00:00
            constexpr double kLastUnixSecond = 253402300799.0;   // 9999-12-31 23:59:59
            const double unix = std::floor(Date{m_real}.unixTime());
            std::tm tm{};
            if (unix >= kFirstUnixSecond && unix <= kLastUnixSecond) {  // false for NaN
                const auto t = static_cast<std::time_t>(unix);
                if (gmtime_r(&t, &tm) != nullptr) {
                    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d +0000", tm.tm_year + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
                    out += buf;
                    break;
                }
            }
            const auto r = std::to_chars(buf, buf + sizeof buf, m_real);
            out.append(buf, r.ptr);
            break;
        }
        case Kind::String:
            out += *asString();
            break;
        case Kind::Data: {
            out += '{';
            const Data& d = *asData();
            std::snprintf(buf, sizeof buf, "length = %zu, bytes = 0x", d.size());
            out += buf;
            const std::size_t shown = d.size() <= 24 ? d.size() : 8;
            for (std::size_t i = 0; i < shown; ++i) {
                std::snprintf(buf, sizeof buf, "%02x", d[i]);
                out += buf;
            }
            if (shown < d.size()) {
                out += " ... ";
                for (std::size_t i = d.size() - 4; i < d.size(); ++i) {
                    std::snprintf(buf, sizeof buf, "%02x", d[i]);
                    out += buf;
                }
            }
            out += '}';
            break;
        }
        case Kind::Array: {
            out += "(\n";
            const Array& a = *asArray();
            for (std::size_t i = 0; i < a.size(); ++i) {
                out += inner;
                if (const std::string* s = a[i].asString())
                    appendQuoted(out, *s);
                else
                    a[i].describe(out, indent + 1);
                out += i + 1 < a.size() ? ",\n" : "\n";
            }
            out += pad + ")";
            break;
        }
        case Kind::Dict: {
            out += "{\n";
            for (const auto& [k, v] : *asDict()) {
                out += inner;
                appendQuoted(out, k);
                out += " = ";
                if (const std::string* s = v.asString())
                    appendQuoted(out, *s);
                else
                    v.describe(out, indent + 1);
                out += ";\n";
            }
            out += pad + "}";
            break;
        }
    }
}

std::string Value::description() const {
    std::string out;
    describe(out, 0);
    return out;
}

}  // namespace svx::platform
