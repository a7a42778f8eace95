// printf-style formatting with the conversions our log lines and error descriptions use, plus %@
// for objects. A literal format is checked against its arguments at compile time:
//
//     format("%@ sent %zu bytes to %s", uuid, size, host)    // fine
//     format("%d", "text")                                   // does not compile
//
// Conversions: d i u x X o c (any integer, enum or bool), f F e E g G a A (floating point or
// integer), s (const char*, char array, std::string, std::string_view), p (any pointer, shared_ptr,
// unique_ptr), @ (Value, Error, UUID, Date, strings, numbers, anything with a description() member,
// and pointers, smart pointers and optionals of those), and %%. Flags, width and precision behave as
// in C. Length modifiers (hh h l ll q j z t L) are accepted but each argument is printed at its own
// width, as if the matching modifier had been written: a %d given an int64_t prints all 64 bits, a
// %x given int(-1) prints ffffffff, a %d given an unsigned reads its bits as signed as C would. Width
// and precision apply to %s and %@ alike, in bytes. '*' widths and %n are rejected.
//
// %@ prints: the description of a Value, Error or object (a Value's for a Date, an array or a
// dictionary), a UUID's string, strings as themselves, numbers as a Value of that number would
// describe them (so a bool prints 1 or 0), and "(null)" for a null pointer or an empty optional.
// %p prints 0x followed by the address in lower-case hexadecimal (0x0 for null).
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/error.h"
#include "platform/value.h"

namespace svx::platform {

inline constexpr const char* kSVXFormatErrorDomain = "SVXFormatErrorDomain";

enum class FormatErrorCode : std::int64_t {
    InvalidFormat = 1,  // unknown conversion, '*' width, %n, a lone '%' or an absurd width
    TooFewArguments = 2,
    TooManyArguments = 3,
    ArgumentTypeMismatch = 4,
};

template <class... Args>
class FormatString;

// Formats a literal whose conversions were checked against Args at compile time.
template <class... Args>
std::string format(FormatString<std::type_identity_t<Args>...> fmt, const Args&... args);

// Formats a format that is only known at run time (a stored template, say): the conversions are
// checked against the values, and a mismatch gives an error in kSVXFormatErrorDomain.
Result<std::string> formatRuntime(std::string_view fmt, std::span<const Value> args);

// ---------------------------------------------------------------------------------------------
// Implementation details.

namespace detail {

// What a conversion asks of its argument; an argument type accepts a set of these.
enum ArgClass : unsigned {
    kIntegerArg = 1,
    kRealArg = 2,
    kStringArg = 4,
    kPointerArg = 8,
    kObjectArg = 16,
};

enum FormatFlag : unsigned {
    kFlagMinus = 1,
    kFlagPlus = 2,
    kFlagSpace = 4,
    kFlagHash = 8,
    kFlagZero = 16,
};

// Larger widths or precisions are a mistake (or a hostile template), not a layout.
inline constexpr int kMaxFormatWidth = 1024;

struct Conversion {
    unsigned flags = 0;
    int width = -1;      // -1: none
    int precision = -1;  // -1: none
    char conversion = 0;
    unsigned argClass = 0;
};

enum class FormatProblem {
    None,
    LonePercent,
    UnknownConversion,
    StarWidth,
    PercentN,
    WidthTooLarge,
    TooFewArguments,
    TooManyArguments,
    ArgumentTypeMismatch,
};

struct FormatCheck {
    FormatProblem problem = FormatProblem::None;
    std::size_t offset = 0;    // of the '%' that went wrong
    std::size_t argument = 0;  // index of the argument that went wrong
};

constexpr unsigned argClassOfConversion(char c) {
    const auto in = [c](std::string_view set) { return set.find(c) != std::string_view::npos; };
    return in("diuxXoc")    ? kIntegerArg
           : in("fFeEgGaA") ? kRealArg
           : c == 's'       ? kStringArg
           : c == 'p'       ? kPointerArg
           : c == '@'       ? kObjectArg
                            : 0u;
}

// Walks fmt, handing literal runs to onText and each conversion to onConversion (which returns
// FormatProblem::None to go on). `offset` is left at the '%' of a failing conversion.
template <class OnText, class OnConversion>
constexpr FormatProblem parseFormat(std::string_view fmt, std::size_t& offset, OnText&& onText,
                                    OnConversion&& onConversion) {
    std::size_t i = 0;
    while (i < fmt.size()) {
        const std::size_t percent = fmt.find('%', i);
        if (percent == std::string_view::npos) {
            onText(fmt.substr(i));
            break;
        }
        if (percent > i)
            onText(fmt.substr(i, percent - i));
        offset = percent;
        i = percent + 1;
        if (i == fmt.size())
            return FormatProblem::LonePercent;
        if (fmt[i] == '%') {
            onText(fmt.substr(i, 1));
            ++i;
            continue;
        }
        Conversion c;
        for (;; ++i) {
            if (i == fmt.size())
                return FormatProblem::LonePercent;
            const char f = fmt[i];
            const unsigned flag = f == '-'   ? kFlagMinus
                                  : f == '+' ? kFlagPlus
                                  : f == ' ' ? kFlagSpace
                                  : f == '#' ? kFlagHash
                                  : f == '0' ? kFlagZero
                                             : 0u;
            if (!flag)
                break;
            c.flags |= flag;
        }
        const auto number = [&](int& out) {
            out = 0;
            while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
                out = out * 10 + (fmt[i] - '0');
                if (out > kMaxFormatWidth)
                    return false;
                ++i;
            }
            return true;
        };
        if (i < fmt.size() && fmt[i] == '*')
            return FormatProblem::StarWidth;
        if (i < fmt.size() && fmt[i] >= '1' && fmt[i] <= '9' && !number(c.width))
            return FormatProblem::WidthTooLarge;
        if (i < fmt.size() && fmt[i] == '.') {
            ++i;
            if (i < fmt.size() && fmt[i] == '*')
                return FormatProblem::StarWidth;
            if (!number(c.precision))
                return FormatProblem::WidthTooLarge;
        }
        // Length modifiers: accepted and otherwise ignored (see the top of this file).
        if (i < fmt.size() && (fmt[i] == 'h' || fmt[i] == 'l') && i + 1 < fmt.size() && fmt[i + 1] == fmt[i])
            i += 2;
        else if (i < fmt.size() && std::string_view("hlqjztL").find(fmt[i]) != std::string_view::npos)
            ++i;
        if (i == fmt.size())
            return FormatProblem::LonePercent;
        c.conversion = fmt[i++];
        if (c.conversion == 'n')
            return FormatProblem::PercentN;
        c.argClass = argClassOfConversion(c.conversion);
        if (!c.argClass)
            return FormatProblem::UnknownConversion;
        if (const FormatProblem p = onConversion(c); p != FormatProblem::None)
            return p;
    }
    return FormatProblem::None;
}

// Checks fmt against the classes each argument accepts.
constexpr FormatCheck checkFormat(std::string_view fmt, std::span<const unsigned> argClasses) {
    FormatCheck check;
    std::size_t next = 0;
    check.problem = parseFormat(
        fmt, check.offset, [](std::string_view) {},
        [&](const Conversion& c) {
            if (next == argClasses.size())
                return FormatProblem::TooFewArguments;
            if (!(argClasses[next] & c.argClass))
                return FormatProblem::ArgumentTypeMismatch;
            ++next;
            return FormatProblem::None;
        });
    check.argument = next;
    if (check.problem == FormatProblem::None && next != argClasses.size())
        check.problem = FormatProblem::TooManyArguments;
    return check;
}

// Deliberately not constexpr: reaching one of these while checking a literal format is the compile
// error, and its name is the message.
void format_string_error_unknown_conversion();
void format_string_error_lone_percent_at_end();
void format_string_error_star_width_or_precision_is_not_supported();
void format_string_error_percent_n_is_not_supported();
void format_string_error_width_or_precision_too_large();
void format_string_error_more_conversions_than_arguments();
void format_string_error_more_arguments_than_conversions();
void format_string_error_argument_type_does_not_match_its_conversion();

constexpr void reportFormatProblem(const FormatCheck& check) {
    switch (check.problem) {
        case FormatProblem::None:
            break;
        case FormatProblem::LonePercent:
            format_string_error_lone_percent_at_end();
            break;
        case FormatProblem::UnknownConversion:
            format_string_error_unknown_conversion();
            break;
        case FormatProblem::StarWidth:
            format_string_error_star_width_or_precision_is_not_supported();
            break;
        case FormatProblem::PercentN:
            format_string_error_percent_n_is_not_supported();
            break;
        case FormatProblem::WidthTooLarge:
            format_string_error_width_or_precision_too_large();
            break;
        case FormatProblem::TooFewArguments:
            format_string_error_more_conversions_than_arguments();
            break;
        case FormatProblem::TooManyArguments:
            format_string_error_more_arguments_than_conversions();
            break;
        case FormatProblem::ArgumentTypeMismatch:
            format_string_error_argument_type_does_not_match_its_conversion();
            break;
    }
}

// --- Argument types -------------------------------------------------------------------------

template <class T>
concept Describable = requires(const T& t) {
    { t.description() } -> std::convertible_to<std::string>;
};

template <class T>
inline constexpr bool kIsCharType =
    std::is_same_v<T, char> || std::is_same_v<T, signed char> || std::is_same_v<T, unsigned char>;

// Types that %@ prints through a pointer or a smart pointer to them.
template <class T>
concept ObjectLike = Describable<T> || std::is_same_v<T, UUID> || std::is_same_v<T, Date> ||
    std::is_same_v<T, Value::Array> || std::is_same_v<T, Value::Dict>;

template <class T>
struct SmartPointer : std::false_type {};
template <class T>
struct SmartPointer<std::shared_ptr<T>> : std::true_type {
    using Pointee = std::remove_cv_t<T>;
};
template <class T, class D>
struct SmartPointer<std::unique_ptr<T, D>> : std::true_type {
    using Pointee = std::remove_cv_t<T>;
};

template <class T>
struct IsWeakPointer : std::false_type {};
template <class T>
struct IsWeakPointer<std::weak_ptr<T>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
using Bare = std::remove_cvref_t<T>;

template <class T>
using Pointee = std::remove_cv_t<std::remove_pointer_t<T>>;

// The conversion classes an argument of type T satisfies (0: T cannot be formatted).
template <class T>
constexpr unsigned argClasses() {
    using U = Bare<T>;
    if constexpr (std::is_same_v<U, bool> || std::is_integral_v<U>)
        return kIntegerArg | kRealArg | kObjectArg;
    else if constexpr (std::is_enum_v<U>)
        return kIntegerArg;
    else if constexpr (std::is_floating_point_v<U>)
        return kRealArg | kObjectArg;
    else if constexpr (std::is_pointer_v<U> && kIsCharType<Pointee<U>>)
        return kStringArg | kObjectArg | kPointerArg;
    else if constexpr (std::is_array_v<U> && kIsCharType<std::remove_cv_t<std::remove_extent_t<U>>>)
        return kStringArg | kObjectArg;
    else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>)
        return kStringArg | kObjectArg;
    else if constexpr (std::is_null_pointer_v<U>)
        return kPointerArg;
    else if constexpr (ObjectLike<U>)
        return kObjectArg;
    else if constexpr (std::is_pointer_v<U> && ObjectLike<Pointee<U>>)
        return kObjectArg | kPointerArg;
    else if constexpr (std::is_pointer_v<U> && !std::is_function_v<std::remove_pointer_t<U>>)
        return kPointerArg;
    else if constexpr (SmartPointer<U>::value) {
        if constexpr (ObjectLike<typename SmartPointer<U>::Pointee>)
            return kObjectArg | kPointerArg;
        else
            return kPointerArg;
    } else if constexpr (IsWeakPointer<U>::value) {
        return ObjectLike<std::remove_cv_t<typename U::element_type>> ? kObjectArg : 0u;
    } else if constexpr (IsOptional<U>::value) {
        return (argClasses<typename U::value_type>() & kObjectArg) ? kObjectArg : 0u;
    } else {
        return 0;
    }
}

enum class ArgKind : std::uint8_t {
    Bool,
    Signed,
    Unsigned,
    Real,
    LongReal,
    String,
    CString,
    Pointer,
    Object
};

// One argument with its type erased, so that the formatting itself is not a template.
struct Arg {
    using DescribeFn = void (*)(const void* object, std::string& out);

    ArgKind kind = ArgKind::Pointer;
    unsigned classes = 0;
    // Integers, read as signed and as unsigned at the argument's own width.
    long long asSigned = 0;
    unsigned long long asUnsigned = 0;
    double real = 0;
    long double longReal = 0;
    std::string_view text;
    const void* address = nullptr;  // CString characters, Pointer, or the object a pointer points to
    const void* object = nullptr;   // what `describe` describes
    DescribeFn describe = nullptr;
};

// Appends what %@ prints for the argument.
void describeArg(const Arg& arg, std::string& out);
// Formats checked conversions; `check` receives a problem when the arguments do not fit.
std::string vformat(std::string_view fmt, std::span<const Arg> args, FormatCheck* check = nullptr);

template <class T>
Arg makeArg(const T& v);

template <class U>
void describeObject(const U& v, std::string& out) {
    if constexpr (Describable<U>)
        out += v.description();
    else if constexpr (std::is_same_v<U, UUID>)
        out += v.string();
    else
        out += Value(v).description();
}

template <class U>
void describeObjectAt(const void* object, std::string& out) {
    describeObject(*static_cast<const U*>(object), out);
}

template <class U>
void describePointee(const void* object, std::string& out) {
    if (object)
        describeObject(*static_cast<const U*>(object), out);
    else
        out += "(null)";
}

template <class W>
void describeWeak(const void* object, std::string& out) {
    describePointee<std::remove_cv_t<typename W::element_type>>(static_cast<const W*>(object)->lock().get(),
                                                                out);
}

template <class O>
void describeOptional(const void* object, std::string& out) {
    const O& o = *static_cast<const O*>(object);
    if (o)
        describeArg(makeArg(*o), out);
    else
        out += "(null)";
}

template <class T>
Arg makeArg(const T& v) {
    using U = Bare<T>;
    static_assert(argClasses<U>() != 0, "svx::platform::format: this argument type cannot be formatted");
    Arg a;
    a.classes = argClasses<U>();
    if constexpr (std::is_same_v<U, bool>) {
        a.kind = ArgKind::Bool;
        a.asSigned = v;
        a.asUnsigned = v;
    } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
        using I = typename std::conditional_t<std::is_enum_v<U>, std::underlying_type<U>,
                                              std::type_identity<U>>::type;
        const I i = static_cast<I>(v);
        a.kind = std::is_signed_v<I> ? ArgKind::Signed : ArgKind::Unsigned;
        a.asSigned = static_cast<std::make_signed_t<I>>(i);
        a.asUnsigned = static_cast<std::make_unsigned_t<I>>(i);
    } else if constexpr (std::is_same_v<U, long double>) {
        a.kind = ArgKind::LongReal;
        a.longReal = v;
    } else if constexpr (std::is_floating_point_v<U>) {
        a.kind = ArgKind::Real;
        a.real = v;
    } else if constexpr (std::is_pointer_v<U> && kIsCharType<Pointee<U>>) {
        a.kind = ArgKind::CString;
        a.address = v;
    } else if constexpr (std::is_array_v<U>) {
        a.kind = ArgKind::String;
        // A char array need not be terminated: stop at its end.
        const char* chars = reinterpret_cast<const char*>(v);
        const char* nul = std::char_traits<char>::find(chars, std::extent_v<U>, '\0');
        a.text = std::string_view(chars, nul ? static_cast<std::size_t>(nul - chars) : std::extent_v<U>);
    } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
        a.kind = ArgKind::String;
        a.text = v;
    } else if constexpr (std::is_null_pointer_v<U>) {
        a.kind = ArgKind::Pointer;
    } else if constexpr (ObjectLike<U>) {
        a.kind = ArgKind::Object;
        a.object = &v;
        a.describe = &describeObjectAt<U>;
    } else if constexpr (std::is_pointer_v<U>) {
        a.address = v;
        if constexpr (ObjectLike<Pointee<U>>) {
            a.kind = ArgKind::Object;
            a.object = v;
            a.describe = &describePointee<Pointee<U>>;
        }
    } else if constexpr (SmartPointer<U>::value) {
        a.address = v.get();
        if constexpr (ObjectLike<typename SmartPointer<U>::Pointee>) {
            a.kind = ArgKind::Object;
            a.object = v.get();
            a.describe = &describePointee<typename SmartPointer<U>::Pointee>;
        }
    } else if constexpr (IsWeakPointer<U>::value) {
        a.kind = ArgKind::Object;
        a.object = &v;
        a.describe = &describeWeak<U>;
    } else if constexpr (IsOptional<U>::value) {
        a.kind = ArgKind::Object;
        a.object = &v;
        a.describe = &describeOptional<U>;
    }
    return a;
}

}  // namespace detail

template <class... Args>
class FormatString {
  public:
    // Checks the conversions against Args; a mismatch is a compile error naming the problem.
    template <class S>
    requires std::convertible_to<const S&, std::string_view>
    consteval FormatString(const S& text) : m_text(text) {
        constexpr std::array<unsigned, sizeof...(Args)> classes{detail::argClasses<Args>()...};
        detail::reportFormatProblem(detail::checkFormat(m_text, classes));
    }

    constexpr std::string_view get() const { return m_text; }

  private:
    std::string_view m_text;
};

template <class... Args>
std::string format(FormatString<std::type_identity_t<Args>...> fmt, const Args&... args) {
    const std::array<detail::Arg, sizeof...(Args)> erased{detail::makeArg(args)...};
    return detail::vformat(fmt.get(), erased);
}

}  // namespace svx::platform
