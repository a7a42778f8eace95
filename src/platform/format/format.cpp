/*
 * Turns a format and type-erased arguments into a string in one pass. vformat lets parseFormat
 * split the format, copies the literal runs, and hands each conversion that fits its argument to
 * appendConversion, which picks a printer by argument class. Numbers go through std::to_chars or
 * snprintf; text, addresses and descriptions are padded by hand. formatRuntime wraps its Values as
 * Args first and turns a reported problem into an Error. An Arg can borrow from the value it was
 * made from, so that value must outlive the call.
 */
#include "platform/format.h"

#include <charconv>
#include <cstdio>
#include <vector>

namespace svx::platform {
namespace detail {

// Only ever reached while checking a format at compile time; defined so that nothing dangles.
void format_string_error_unknown_conversion() {}
void format_string_error_lone_percent_at_end() {}
void format_string_error_star_width_or_precision_is_not_supported() {}
void format_string_error_percent_n_is_not_supported() {}
void format_string_error_width_or_precision_too_large() {}
void format_string_error_more_conversions_than_arguments() {}
void format_string_error_more_arguments_than_conversions() {}
void format_string_error_argument_type_does_not_match_its_conversion() {}

namespace {

// One conversion through snprintf, with a length modifier that matches the C type of `value`
// exactly, whatever modifier the format itself carried.
template <class T>
void appendPrintf(std::string& out, const Conversion& c, const char* length, T value) {
    // Room for the longest rebuilt conversion: '%', five flags, width and precision of up to four
    // digits each (kMaxFormatWidth is 1024), the dot, two length characters, the conversion and
    // the NUL make 19.
    char conversion[32];
    char* p = conversion;
    *p++ = '%';
    // Flags are kept as bits, so a repeated one is written once: %--5d becomes %-5lld.
    static constexpr std::pair<unsigned, char> kFlags[] = {
        {kFlagMinus, '-'}, {kFlagPlus, '+'}, {kFlagSpace, ' '}, {kFlagHash, '#'}, {kFlagZero, '0'}};
    for (const auto& [flag, ch] : kFlags)
        if (c.flags & flag)
            *p++ = ch;
    if (c.width >= 0)
        p += std::snprintf(p, 8, "%d", c.width);
    if (c.precision >= 0)
        p += std::snprintf(p, 8, ".%d", c.precision);
    while (*length)
        *p++ = *length++;
    *p++ = c.conversion;
    *p = '\0';

    char buffer[128];
    const int n = std::snprintf(buffer, sizeof buffer, conversion, value);
    if (n < 0)
        return;
    // snprintf returns the full length without the NUL, so 128 or more means the buffer was cut
    // short. Appending by count also keeps the zero byte that %c prints for 0.
    if (static_cast<std::size_t>(n) < sizeof buffer) {
        out.append(buffer, static_cast<std::size_t>(n));
        return;
    }
    const std::size_t old = out.size();
    // The extra byte takes the NUL that snprintf writes, and the last resize drops it: for n =
    // 200, out grows by 201 and ends up 200 longer.
    out.resize(old + static_cast<std::size_t>(n) + 1);
    std::snprintf(out.data() + old, static_cast<std::size_t>(n) + 1, conversion, value);
    out.resize(old + static_cast<std::size_t>(n));
}

// Width and, for text, precision as printf applies them to %s (bytes, padded with spaces).
void appendPadded(std::string& out, const Conversion& c, std::string_view text, bool usePrecision) {
    // Cut before padding, so that the width counts what is printed: %-6.3s of "abcdef" gives "abc"
    // and three spaces. The cut is by bytes and can split a UTF-8 character.
    if (usePrecision && c.precision >= 0 && text.size() > static_cast<std::size_t>(c.precision))
        text = text.substr(0, static_cast<std::size_t>(c.precision));
    // Compare before subtracting: the difference is unsigned and would wrap for text longer than
    // the width.
    const std::size_t pad =
        c.width > 0 && static_cast<std::size_t>(c.width) > text.size() ? c.width - text.size() : 0;
    if (!(c.flags & kFlagMinus))
        out.append(pad, ' ');
    out += text;
    if (c.flags & kFlagMinus)
        out.append(pad, ' ');
}

// A null char pointer becomes ordinary text, so %.3s prints "(nu". Any other must end in a NUL
// even when a precision is given, because its length is measured before the cut.
std::string_view textOf(const Arg& a) {
    if (a.kind == ArgKind::CString)
        return a.address ? std::string_view(static_cast<const char*>(a.address)) : "(null)";
    return a.text;
}

// Lets %f and its kin take integers; Bool and Unsigned share the default case. A long double is
// narrowed here, so appendConversion prints it directly and only describeArg accepts the loss.
double realOf(const Arg& a) {
    switch (a.kind) {
        case ArgKind::Real:
            return a.real;
        case ArgKind::LongReal:
            return static_cast<double>(a.longReal);
        case ArgKind::Signed:
            return static_cast<double>(a.asSigned);
        default:
            return static_cast<double>(a.asUnsigned);
    }
}

// A plain integer conversion (no flags, width or precision), the most common in log lines, is
// written without going through printf's machinery.
bool appendPlainInteger(std::string& out, const Conversion& c, const Arg& a) {
    if (c.flags != 0 || c.width >= 0 || c.precision >= 0)
        return false;
    // The longest results, such as -9223372036854775808, have 20 characters. std::to_chars writes
    // no NUL, hence the append by count.
    char buffer[24];
    std::to_chars_result end{};
    switch (c.conversion) {
        case 'd':
        case 'i':
            end = std::to_chars(buffer, buffer + sizeof buffer, a.asSigned);
            break;
        case 'u':
            end = std::to_chars(buffer, buffer + sizeof buffer, a.asUnsigned);
            break;
        case 'x':
        case 'X':
            end = std::to_chars(buffer, buffer + sizeof buffer, a.asUnsigned, 16);
            if (c.conversion == 'X')
                for (char* p = buffer; p < end.ptr; ++p)
                    if (*p >= 'a' && *p <= 'f')
                        *p = static_cast<char>(*p - 'a' + 'A');
            break;
        // %o and %c are left to appendPrintf; nothing has been appended yet.
        default:
            return false;
    }
    out.append(buffer, static_cast<std::size_t>(end.ptr - buffer));
    return true;
}

// Expects c.argClass to be a single bit, as argClassOfConversion returns it, and already checked
// against a.classes: the Arg fields read below are meaningful only for classes the argument
// accepts.
void appendConversion(std::string& out, const Conversion& c, const Arg& a) {
    switch (c.argClass) {
        case kIntegerArg:
            if (appendPlainInteger(out, c, a))
                break;
            // makeArg read the value at its own width before widening, so "ll" adds no digits:
            // %10x of int -1 pads ffffffff. %c keeps the low byte, so 321 prints as 'A'.
            if (c.conversion == 'd' || c.conversion == 'i')
                appendPrintf(out, c, "ll", a.asSigned);
            else if (c.conversion == 'c')
                appendPrintf(out, c, "", static_cast<int>(static_cast<unsigned char>(a.asUnsigned)));
            else
                appendPrintf(out, c, "ll", a.asUnsigned);
            break;
        case kRealArg:
            if (a.kind == ArgKind::LongReal)
                appendPrintf(out, c, "L", a.longReal);
            else
                appendPrintf(out, c, "", realOf(a));
            break;
        case kStringArg:
            appendPadded(out, c, textOf(a), true);
            break;
        case kPointerArg: {
            char buffer[32];
            const int n =
                std::snprintf(buffer, sizeof buffer, "0x%llx",
                              static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(a.address)));
            // Precision is ignored here, as it would cut digits off the address.
            appendPadded(out, c, std::string_view(buffer, static_cast<std::size_t>(n)), false);
            break;
        }
        case kObjectArg:
            // Padding on the left needs the length first, so only a plain %@ is written straight
            // to out.
            if (c.width < 0 && c.precision < 0) {
                describeArg(a, out);
            } else {
                std::string text;
                describeArg(a, text);
                appendPadded(out, c, text, true);
            }
            break;
    }
}

// Run-time counterpart of makeArg: classes decides what each kind accepts, so a Real takes %f but
// not %d. The result may refer to v and must not outlive it.
Arg argOfValue(const Value& v) {
    Arg a;
    switch (v.kind()) {
        case Value::Kind::Bool:
            a.kind = ArgKind::Bool;
            a.asSigned = a.asUnsigned = *v.asBool();
            a.classes = kIntegerArg | kRealArg | kObjectArg;
            break;
        case Value::Kind::Int:
            a.kind = ArgKind::Signed;
            a.asSigned = *v.asInt();
            // Integers are 64 bits wide here, so %x of an Int -1 prints sixteen f's, where format
            // given an int prints eight.
            a.asUnsigned = static_cast<unsigned long long>(a.asSigned);
            a.classes = kIntegerArg | kRealArg | kObjectArg;
            break;
        case Value::Kind::UInt:
            a.kind = ArgKind::Unsigned;
            a.asUnsigned = *v.asUInt();
            a.asSigned = static_cast<long long>(a.asUnsigned);
            a.classes = kIntegerArg | kRealArg | kObjectArg;
            break;
        case Value::Kind::Real:
            a.kind = ArgKind::Real;
            a.real = *v.asReal();
            a.classes = kRealArg | kObjectArg;
            break;
        case Value::Kind::String:
            a.kind = ArgKind::String;
            a.text = *v.asString();
            a.classes = kStringArg | kObjectArg;
            break;
        default:
            a = makeArg(v);
            break;
    }
    return a;
}

// Offsets count bytes and arguments count from zero: "id %k" gives "unknown conversion at offset
// 3".
std::string describeProblem(std::string_view fmt, const FormatCheck& check, std::size_t argumentCount) {
    const std::string at = " at offset " + std::to_string(check.offset);
    std::string what;
    switch (check.problem) {
        case FormatProblem::None:
            break;
        case FormatProblem::LonePercent:
            what = "incomplete conversion" + at;
            break;
        case FormatProblem::UnknownConversion:
            what = "unknown conversion" + at;
            break;
        case FormatProblem::StarWidth:
            what = "'*' width or precision" + at + " is not supported";
            break;
        case FormatProblem::PercentN:
            what = "%n" + at + " is not supported";
            break;
        case FormatProblem::WidthTooLarge:
            what = "width or precision" + at + " is too large";
            break;
        case FormatProblem::TooFewArguments:
            what = "more conversions than the " + std::to_string(argumentCount) + " arguments given";
            break;
        case FormatProblem::TooManyArguments:
            // The whole format was consumed, so check.argument is the number of conversions, %%
            // not included.
            what = std::to_string(argumentCount) + " arguments given for " + std::to_string(check.argument) +
                   " conversions";
            break;
        case FormatProblem::ArgumentTypeMismatch:
            what = "argument " + std::to_string(check.argument) + " does not fit the conversion" + at;
            break;
    }
    return "Invalid format \"" + std::string(fmt) + "\": " + what;
}

// Syntax problems share InvalidFormat and differ only in the description. None would land there
// too, so test for it first.
FormatErrorCode codeOf(FormatProblem p) {
    switch (p) {
        case FormatProblem::TooFewArguments:
            return FormatErrorCode::TooFewArguments;
        case FormatProblem::TooManyArguments:
            return FormatErrorCode::TooManyArguments;
        case FormatProblem::ArgumentTypeMismatch:
            return FormatErrorCode::ArgumentTypeMismatch;
        default:
            return FormatErrorCode::InvalidFormat;
    }
}

}  // namespace

void describeArg(const Arg& a, std::string& out) {
    switch (a.kind) {
        case ArgKind::Bool:
            out += Value(a.asSigned != 0).description();
            break;
        case ArgKind::Signed:
            out += Value(a.asSigned).description();
            break;
        case ArgKind::Unsigned:
            out += Value(a.asUnsigned).description();
            break;
        case ArgKind::Real:
        case ArgKind::LongReal:
            out += Value(realOf(a)).description();
            break;
        case ArgKind::String:
        case ArgKind::CString:
            out += textOf(a);
            break;
        case ArgKind::Pointer:
            out += a.address ? "(pointer)" : "(null)";
            break;  // not accepted by %@
        case ArgKind::Object:
            // The object may be null for raw and smart pointers; describePointee then prints
            // "(null)".
            a.describe(a.object, out);
            break;
    }
}

// Applies the same tests as checkFormat, and the two must agree, or a literal that compiled would
// stop short here. On a problem the text built so far is returned and only check tells; format
// passes none.
std::string vformat(std::string_view fmt, std::span<const Arg> args, FormatCheck* check) {
    std::string out;
    out.reserve(fmt.size() + 16 * args.size());
    FormatCheck result;
    std::size_t next = 0;
    result.problem = parseFormat(
        fmt, result.offset, [&](std::string_view text) { out += text; },
        [&](const Conversion& c) {
            if (next == args.size())
                return FormatProblem::TooFewArguments;
            const Arg& a = args[next];
            if (!(a.classes & c.argClass))
                return FormatProblem::ArgumentTypeMismatch;
            // Advanced only after the argument fits, so on a mismatch next is still its index.
            ++next;
            appendConversion(out, c, a);
            return FormatProblem::None;
        });
    result.argument = next;
    // Surplus arguments show only once the format has been printed, and an earlier problem is
    // kept.
    if (result.problem == FormatProblem::None && next != args.size())
        result.problem = FormatProblem::TooManyArguments;
    if (check)
        *check = result;
    return out;
}

}  // namespace detail

Result<std::string> formatRuntime(std::string_view fmt, std::span<const Value> args) {
    std::vector<detail::Arg> erased;
    erased.reserve(args.size());
    for (const Value& v : args)
        erased.push_back(detail::argOfValue(v));
    detail::FormatCheck check;
    std::string out = detail::vformat(fmt, erased, &check);
    if (check.problem == detail::FormatProblem::None)
        return out;
    // The partial text in out is dropped.
    return Error::withDescription(kSVXFormatErrorDomain,
                                  static_cast<std::int64_t>(detail::codeOf(check.problem)),
                                  detail::describeProblem(fmt, check, args.size()));
}

}  // namespace svx::platform
