// Error records (domain, code, info dictionary) and Result<T>, the return of every fallible call.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/value.h"

namespace svx::platform {

// Info key under which an error carries its human-readable description.
inline constexpr const char* kErrorDescriptionKey = "SVXErrorDescription";
// Info key under which an error carries the error that caused it (a dictionary of the same shape).
inline constexpr const char* kErrorUnderlyingErrorKey = "SVXUnderlyingError";

class Error {
  public:
    Error() = default;
    Error(std::string domain, std::int64_t code, Value::Dict userInfo = {})
        : m_domain(std::move(domain)), m_code(code), m_userInfo(std::move(userInfo)) {}
    // Shorthand for an error whose info holds only a description.
    static Error withDescription(std::string domain, std::int64_t code, std::string description);

    const std::string& domain() const { return m_domain; }
    std::int64_t code() const { return m_code; }
    const Value::Dict& userInfo() const { return m_userInfo; }
    // The description in the info, or "<domain> error <code>" when there is none.
    std::string localizedDescription() const;
    // "Error Domain=<domain> Code=<code> \"<description>\" UserInfo={...}"
    std::string description() const;

    // The error as a dictionary {domain, code, userInfo}, for the wire and for storage, and back.
    Value toValue() const;
    static std::optional<Error> fromValue(const Value& v);

    friend bool operator==(const Error& a, const Error& b) {
        return a.m_domain == b.m_domain && a.m_code == b.m_code && Value(a.m_userInfo) == Value(b.m_userInfo);
    }

  private:
    std::string m_domain;
    std::int64_t m_code = 0;
    Value::Dict m_userInfo;
};

// A value or an error. Test with ok() or operator bool before reading value().
template <class T>
class [[nodiscard]] Result {
  public:
    Result(T value) : m_v(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_v(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & {
        assert(ok());
        return std::get<0>(m_v);
    }
    const T& value() const& {
        assert(ok());
        return std::get<0>(m_v);
    }
    T&& value() && {
        assert(ok());
        return std::get<0>(std::move(m_v));
    }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const {
        assert(!ok());
        return std::get<1>(m_v);
    }

    T valueOr(T fallback) const { return ok() ? std::get<0>(m_v) : std::move(fallback); }

  private:
    std::variant<T, Error> m_v;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : m_error(std::move(error)) {}

    bool ok() const { return !m_error.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const {
        assert(!ok());
        return *m_error;
    }

  private:
    std::optional<Error> m_error;
};

}  // namespace svx::platform
