// Property-list values: the one currency of requests, replies, stored records and wire messages.
//
// A Value is immutable and cheap to copy (its payload is shared). Build containers as plain
// Value::Array / Value::Dict and wrap them; to change a container, copy it out, edit, wrap again.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace svx::platform {

// Seconds since 2001-01-01 00:00:00 UTC, the device's reference date.
struct Date {
    static constexpr double kUnixOffset = 978307200.0;  // reference date as Unix time

    double secondsSinceReferenceDate = 0;

    static Date fromUnix(double unixSeconds) { return Date{unixSeconds - kUnixOffset}; }
    double unixTime() const { return secondsSinceReferenceDate + kUnixOffset; }
    // The current date comes from platform::Clock, so that tests can control it.

    friend bool operator==(const Date&, const Date&) = default;
    friend auto operator<=>(const Date&, const Date&) = default;
};

class UUID {
  public:
    using Bytes = std::array<std::uint8_t, 16>;

    UUID() = default;  // all zero
    explicit UUID(const Bytes& bytes) : m_bytes(bytes) {}

    static UUID random();  // version 4
    // Accepts the 8-4-4-4-12 hexadecimal form in either case.
    static std::optional<UUID> parse(std::string_view text);

    const Bytes& bytes() const { return m_bytes; }
    std::string string() const;  // upper-case 8-4-4-4-12
    bool isNull() const;

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;

  private:
    Bytes m_bytes{};
};

class Value {
  public:
    enum class Kind { Null, Bool, Int, UInt, Real, String, Data, Date, Array, Dict };

    using Data = std::vector<std::uint8_t>;
    using Array = std::vector<Value>;
    using Dict = std::map<std::string, Value, std::less<>>;

    Value();  // null
    Value(std::nullptr_t) : Value() {}
    Value(bool b);
    Value(int i) : Value(static_cast<long long>(i)) {}
    Value(long i) : Value(static_cast<long long>(i)) {}
    Value(long long i);
    Value(unsigned u) : Value(static_cast<unsigned long long>(u)) {}
    Value(unsigned long u) : Value(static_cast<unsigned long long>(u)) {}
    Value(unsigned long long u);
    Value(double d);
    Value(const char* s) : Value(std::string(s)) {}
    Value(std::string_view s) : Value(std::string(s)) {}
    Value(std::string s);
    Value(Data d);
    Value(Date d);
    Value(Array a);
    Value(Dict d);
    // Deliberately no constructor from other pointers: Value(ptr) would silently become a bool.
    template <class T>
    Value(T*) = delete;

    static Value data(const void* bytes, std::size_t size);
    static Value uuidString(const UUID& u) { return Value(u.string()); }

    Kind kind() const { return m_kind; }
    // The kind in a word for texts ("nil", "bool", "number", "string", "data", "date", "array",
    // "dictionary").
    const char* kindName() const;
    bool isNull() const { return m_kind == Kind::Null; }
    bool isNumber() const { return m_kind == Kind::Int || m_kind == Kind::UInt || m_kind == Kind::Real; }

    // Typed getters: nothing when the value is of another kind. Integer getters accept either
    // integer kind when the number fits; asReal accepts any number.
    std::optional<bool> asBool() const;
    std::optional<std::int64_t> asInt() const;
    std::optional<std::uint64_t> asUInt() const;
    std::optional<double> asReal() const;
    // A whole number as an integer: either integer kind when it fits, or a real with no fractional
    // part inside the 64-bit range (senders write whole numbers either way). Nothing for a
    // fractional, infinite or NaN real, a boolean or any other kind.
    std::optional<std::int64_t> asIntegral() const;
    std::optional<platform::Date> asDate() const;
    const std::string* asString() const;
    const Data* asData() const;
    const Array* asArray() const;
    const Dict* asDict() const;
    // The dictionary of a dictionary value, moved out when this value is its only holder (copied
    // otherwise), leaving this value null; nothing, and this value unchanged, for any other kind.
    std::optional<Dict> takeDict() &&;

    // Dictionary lookup: null when this is not a dictionary or the key is absent.
    const Value& operator[](std::string_view key) const;
    bool contains(std::string_view key) const;
    // Array element: null when this is not an array or the index is out of range.
    const Value& at(std::size_t index) const;
    // Element count of a string (bytes), data, array or dictionary; 0 otherwise.
    std::size_t size() const;

    // Deep equality; numbers compare by value across Int, UInt and Real.
    friend bool operator==(const Value& a, const Value& b);

    // A readable, multi-line description (what %@ prints). Strings print as themselves.
    std::string description() const;

    // Whether another value holds this one's payload too (copies share it): only a container for
    // which this is true can occur twice in one tree.
    bool sharesPayload() const { return m_payload.use_count() > 1; }

  private:
    struct Payload;
    Kind m_kind;
    union {
        bool m_bool;
        std::int64_t m_int;
        std::uint64_t m_uint;
        double m_real;
    };
    std::shared_ptr<const Payload> m_payload;  // strings, data, dates excluded, containers

    void describe(std::string& out, int indent) const;
};

}  // namespace svx::platform
