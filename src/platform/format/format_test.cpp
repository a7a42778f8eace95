/*
 * Tests printf-style formatting once while compiling and again on real output. The static_asserts
 * feed argument types to detail::checkFormat, so a change in what it accepts or rejects stops the
 * build. The output tests collect pairs of actual and expected text as Case rows, which expectAll
 * compares. The last two tests hand formatRuntime a list of Value, where a format that does not
 * fit comes back as an error in the Result.
 */
#include "platform/format.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <climits>
#include <cstdio>

namespace svx::platform {
namespace {

// Its description() member is what %@ prints. The tests pass it by value and through raw, shared
// and weak pointers.
struct Described {
    std::string description() const { return "<described>"; }
};

// B lies above the signed 8-bit maximum of 127, so printing it as 200 shows that the unsigned
// underlying type is respected.
enum class Small : std::uint8_t { A = 7, B = 200 };
enum Plain { kPlainMinus = -2 };

// --- What the compile-time check accepts and rejects ----------------------------------------

using detail::FormatProblem;

// Takes the arguments as types alone, so a move-only std::unique_ptr or an undecayed char[4] can
// be checked without making a value.
template <class... Args>
constexpr FormatProblem problemOf(std::string_view fmt) {
    // std::array permits a length of zero, which the calls with no argument types need; a plain
    // array would not.
    constexpr std::array<unsigned, sizeof...(Args)> classes{detail::argClasses<Args>()...};
    return detail::checkFormat(fmt, classes).problem;
}

// Length modifiers need not match the argument: unsigned passes with %hhu, and a scoped enum
// passes with %x.
static_assert(problemOf<int, long long, unsigned, char, bool, Small>("%d %lld %hhu %c %d %x") ==
              FormatProblem::None);
// An int is accepted by %f, but the reverse, a double for %d, is a mismatch below.
static_assert(problemOf<double, int, float, long double>("%.1f %f %e %Lg") == FormatProblem::None);
static_assert(problemOf<const char*, char[4], std::string, std::string_view>("%s %18s %-3s %.2s") ==
              FormatProblem::None);
static_assert(problemOf<void*, const int*, std::shared_ptr<int>, std::unique_ptr<Described>, std::nullptr_t,
                        const char*>("%p %p %p %p %p %p") == FormatProblem::None);
static_assert(problemOf<Value, Error, UUID, Date, Described, const Described*, std::shared_ptr<Described>,
                        std::weak_ptr<const Described>, std::optional<UUID>, Value::Array, Value::Dict, int,
                        double, bool, const char*, std::string>("%@%@%@%@%@%@%@%@%@%@%@%@%@%@%@%@") ==
              FormatProblem::None);
// %% takes no argument, so the single int belongs to %qd and the count comes out even.
static_assert(problemOf<int>("100%% %qd%%") == FormatProblem::None);
static_assert(problemOf<std::size_t, ssize_t, std::ptrdiff_t, std::intmax_t>("%zu %zd %td %jd") ==
              FormatProblem::None);

static_assert(problemOf<>("%d") == FormatProblem::TooFewArguments);
static_assert(problemOf<int>("%d %d") == FormatProblem::TooFewArguments);
static_assert(problemOf<int, int>("%d") == FormatProblem::TooManyArguments);
static_assert(problemOf<int>("no conversion") == FormatProblem::TooManyArguments);
// In C a star would take an int of its own, leaving none for %d. The result is still StarWidth,
// not TooFewArguments.
static_assert(problemOf<int>("%*d") == FormatProblem::StarWidth);
static_assert(problemOf<double>("%.*f") == FormatProblem::StarWidth);
// int* is the type C expects for %n, so the refusal is of the conversion itself, not of its
// argument.
static_assert(problemOf<int*>("%n") == FormatProblem::PercentN);
static_assert(problemOf<int>("%y") == FormatProblem::UnknownConversion);
static_assert(problemOf<int>("%1$d") == FormatProblem::UnknownConversion);
static_assert(problemOf<>("50%") == FormatProblem::LonePercent);
// Flags and width with no conversion letter after them count as a lone percent, just like a bare %
// at the end.
static_assert(problemOf<int>("%08") == FormatProblem::LonePercent);
static_assert(problemOf<int>("%99999d") == FormatProblem::WidthTooLarge);

static_assert(problemOf<double>("%d") == FormatProblem::ArgumentTypeMismatch);
static_assert(problemOf<std::string>("%d") == FormatProblem::ArgumentTypeMismatch);
static_assert(problemOf<int>("%s") == FormatProblem::ArgumentTypeMismatch);
static_assert(problemOf<int>("%p") == FormatProblem::ArgumentTypeMismatch);
static_assert(problemOf<Value>("%s") == FormatProblem::ArgumentTypeMismatch);
static_assert(problemOf<Small>("%f") == FormatProblem::ArgumentTypeMismatch);
// An enum fits the integer conversions but not %@, whereas a plain int fits both.
static_assert(problemOf<Small>("%@") == FormatProblem::ArgumentTypeMismatch);
static_assert(problemOf<int*>("%@") == FormatProblem::ArgumentTypeMismatch);
static_assert(problemOf<std::vector<int>>("%@") == FormatProblem::ArgumentTypeMismatch);
// The same weak_ptr type is accepted by %@, which can print the object or (null), but not by %p.
static_assert(problemOf<std::weak_ptr<Described>>("%p") == FormatProblem::ArgumentTypeMismatch);
// An optional is only as printable as its content: std::optional<UUID> passes above, while a
// vector inside makes it a mismatch.
static_assert(problemOf<std::optional<std::vector<int>>>("%@") == FormatProblem::ArgumentTypeMismatch);
static_assert(problemOf<char[4]>("%p") == FormatProblem::ArgumentTypeMismatch);

// --- Output ---------------------------------------------------------------------------------

struct Case {
    std::string actual;
    std::string expected;
    // Where the row was written; without it a failure would point only at the shared loop in
    // expectAll.
    int line;
};
// The format string travels inside __VA_ARGS__, so a row without arguments needs no special form.
// The expected text comes first here but second in Case.
#define FORMAT_CASE(expected, ...)              \
    Case {                                      \
        format(__VA_ARGS__), expected, __LINE__ \
    }

// EXPECT_EQ lets the remaining rows run after a failure. All rows have already been formatted by
// then, since the vector is built before the call.
void expectAll(const std::vector<Case>& cases) {
    for (const Case& c : cases)
        EXPECT_EQ(c.actual, c.expected) << "case at line " << c.line;
}

// The argument's type sets the width, not the length modifier: -9000000000 prints whole with a
// plain %d, and -1 under %x gives ffffffff as an int but ff as an int8_t. Likewise 300 under %hhu
// stays 300, where C would reduce it to 300 - 256 = 44.
TEST(FormatTest, IntegerConversionsPrintEachArgumentAtItsOwnWidth) {
    const std::size_t size = 7;
    const ssize_t signedSize = -7;
    expectAll({
        FORMAT_CASE("42", "%d", 42),
        FORMAT_CASE("-9000000000", "%d", std::int64_t{-9000000000}),
        FORMAT_CASE("-9223372036854775808", "%lld", LLONG_MIN),
        FORMAT_CASE("4000000000", "%u", 4000000000u),
        FORMAT_CASE("18446744073709551615", "%llu", ~0ull),
        FORMAT_CASE("18446744073709551615", "%u", ~0ull),
        FORMAT_CASE("-5", "%ld", -5L),
        FORMAT_CASE("7 -7", "%zu %zd", size, signedSize),
        FORMAT_CASE("    42", "%6llu", 42ull),
        FORMAT_CASE("0000beef", "%08x", 0xbeef),
        FORMAT_CASE("00ab 00AB", "%04x %04X", 0xab, 0xab),
        FORMAT_CASE("DEADBEEF", "%08X", 0xdeadbeefu),
        FORMAT_CASE("BEEF 0 0 0", "%X %x %u %d", 0xbeef, 0, 0u, 0),
        FORMAT_CASE("0000000000001234", "%016llx", 0x1234ull),
        FORMAT_CASE("ffffffff", "%x", -1),
        FORMAT_CASE("ff", "%x", std::int8_t{-1}),
        FORMAT_CASE("4294967295", "%u", -1),
        FORMAT_CASE("-1", "%d", 0xffffffffu),  // %d reads the bits as signed, as C does with %d
        FORMAT_CASE("300 200", "%hhu %hhu", 300, std::uint8_t{200}),
        FORMAT_CASE("10 010 0xff", "%o %#o %#x", 8, 8, 255),
        FORMAT_CASE("05|+3| 3|3    |-3", "%02d|%+d|% d|%-5d|%i", 5, 3, 3, 3, -3),
        FORMAT_CASE("5 6 7", "%qu %jd %td", 5ull, std::intmax_t{6}, std::ptrdiff_t{7}),
        FORMAT_CASE("A|x  |97", "%c|%-3c|%d", 'A', 'x', 'a'),
        FORMAT_CASE("1 0", "%d %u", true, false),
        FORMAT_CASE("7 200 -2", "%d %u %d", Small::A, Small::B, kPlainMinus),
    });
}

// Integers given to a real conversion become doubles first. ~0ull is 2^64 - 1, which a double
// cannot hold, so %.0f prints the rounded 2^64, ending in 616 instead of 615.
TEST(FormatTest, RealConversionsBehaveAsInC) {
    // 1e300 prints 301 digits, a point and two decimals: 304 characters and the terminator, which
    // fit in 400.
    char huge[400];
    std::snprintf(huge, sizeof huge, "%.2f", 1e300);
    expectAll({
        FORMAT_CASE("1.500000 0.500000", "%f %f", 1.5, 0.5f), FORMAT_CASE("3.1", "%.1f", 3.14159),
        FORMAT_CASE("       3.500000000", "%18.09f", 3.5), FORMAT_CASE("10.0", "%4.1f", 9.96),
        FORMAT_CASE("0.333333", "%.6f", 1.0 / 3), FORMAT_CASE("-00002.500000", "%013.06lf", -2.5),
        FORMAT_CASE("1.234568e+04 1.234568E+04", "%e %E", 12345.678, 12345.678),
        FORMAT_CASE("0.0001 1e+20 1E+20", "%g %g %G", 0.0001, 1e20, 1e20), FORMAT_CASE("0x1p+0", "%a", 1.0),
        FORMAT_CASE("3.000000 -2.0", "%f %.1f", 3, -2LL), FORMAT_CASE("18446744073709551616", "%.0f", ~0ull),
        FORMAT_CASE("1.500000 1.5", "%Lf %g", 1.5L, 1.5L),
        FORMAT_CASE(huge, "%.2f", 1e300),  // longer than the formatter's stack buffer
    });
}

TEST(FormatTest, StringConversionsTakeEveryStringTypeAndKeepToTheirLength) {
    // There is no terminator, so the length has to come from the array type; searching for a null
    // character would read past the end.
    const char unterminated[3] = {'a', 'b', 'c'};
    const char* null = nullptr;
    // Views "bcd" inside "abcdef". The characters go on after it, so output must stop at the
    // view's length.
    const std::string_view view = std::string_view("abcdef").substr(1, 3);
    char mutableChars[] = "mutable";
    expectAll({
        FORMAT_CASE("text abc bcd", "%s %s %s", "text", std::string("abc"), view),
        FORMAT_CASE("abc", "%s", unterminated),
        FORMAT_CASE("(null)", "%s", null),
        FORMAT_CASE("mutable", "%s", static_cast<char*>(mutableChars)),
        FORMAT_CASE("             right", "%18s", "right"),
        FORMAT_CASE("ab    |abc", "%-6s|%.3s", "ab", "abcdef"),
        FORMAT_CASE("100% done", "100%% %s", "done"),
        FORMAT_CASE("", ""),
        FORMAT_CASE("line one\nline two", "line one\n%s", "line two"),
    });
}

TEST(FormatTest, PointerConversionPrintsTheAddress) {
    int x = 0;
    char expected[32];
    // Built from the integer value because C leaves the output of its own %p to the
    // implementation.
    std::snprintf(expected, sizeof expected, "0x%llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(&x)));
    auto shared = std::make_shared<int>(1);
    auto unique = std::make_unique<Described>();
    const char* text = "t";
    // Smart pointers print what get() returns, and a const char* prints its address, not its text.
    // In the width row, 0x10 is four characters, so %7p adds three spaces.
    expectAll({
        FORMAT_CASE(expected, "%p", &x),
        FORMAT_CASE("0x1234", "%p", reinterpret_cast<void*>(0x1234)),
        FORMAT_CASE("0x0 0x0", "%p %p", nullptr, static_cast<const void*>(nullptr)),
        FORMAT_CASE("   0x10|", "%7p|", reinterpret_cast<void*>(0x10)),
        FORMAT_CASE(format("%p", static_cast<const void*>(shared.get())), "%p", shared),
        FORMAT_CASE(format("%p", static_cast<const void*>(unique.get())), "%p", unique),
        FORMAT_CASE(format("%p", static_cast<const void*>(text)), "%p", text),
    });
}

TEST(FormatTest, ObjectConversionPrintsDescriptions) {
    const Value dict(Value::Dict{{"k", Value(1)}});
    const Error error = Error::withDescription("Domain", 3, "broken");
    // parse yields an optional, so the rows can print both the UUID itself and the optional around
    // it. The lower-case input comes out in upper case.
    const auto uuid = UUID::parse("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
    auto shared = std::make_shared<Described>();
    std::weak_ptr<Described> weak = shared;
    // The temporary shared_ptr is the sole owner and dies at the end of this statement, so the
    // weak pointer is already expired when formatted.
    std::weak_ptr<Described> expired = std::make_shared<Described>();
    const Described* nullDescribed = nullptr;
    const char* nullText = nullptr;
    // Width and precision apply to the description: %10@ pads "ab" with eight spaces, and %.3@
    // cuts "abcdef" to "abc". Date{0} is the start of 2001, not of 1970.
    expectAll({
        FORMAT_CASE(dict.description(), "%@", dict),
        FORMAT_CASE("plain", "%@", Value("plain")),
        FORMAT_CASE(error.description(), "%@", error),
        FORMAT_CASE("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", "%@", *uuid),
        FORMAT_CASE("0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9 (null)", "%@ %@", uuid, std::optional<UUID>()),
        FORMAT_CASE("2001-01-01 00:00:00 +0000", "%@", Date{0}),
        FORMAT_CASE("a b c", "%@ %@ %@", "a", std::string("b"), std::string_view("c")),
        FORMAT_CASE("42 -5 18446744073709551615 2.5 1 0", "%@ %@ %@ %@ %@ %@", 42, -5LL, ~0ull, 2.5, true,
                    false),
        FORMAT_CASE("<described> <described> <described>", "%@ %@ %@", Described(), shared, shared.get()),
        FORMAT_CASE("<described> (null)", "%@ %@", weak, expired),
        FORMAT_CASE("(null) (null) (null)", "%@ %@ %@", nullDescribed, std::shared_ptr<Described>(),
                    nullText),
        FORMAT_CASE("x 3 (null)", "%@ %@ %@", std::optional<std::string>("x"), std::optional<int>(3),
                    std::optional<int>()),
        FORMAT_CASE(Value(Value::Array{Value(1), Value("two")}).description(), "%@",
                    Value::Array{Value(1), Value("two")}),
        FORMAT_CASE(dict.description(), "%@", *dict.asDict()),
        FORMAT_CASE("        ab|abc", "%10@|%.3@", Value("ab"), std::string("abcdef")),
    });
}

TEST(FormatRuntimeTest, FormatsValuesThatFitTheirConversions) {
    const Value args[] = {Value("list"), Value(3),    Value(~0ull),
                          Value(2.5),    Value(true), Value(Value::Dict{{"k", Value("v")}})};
    const Result<std::string> r = formatRuntime("%@ has %d items, %llu %.1f %d %@", args);
    // Must stop the test on failure, because the next line dereferences the result.
    ASSERT_TRUE(r) << r.error().description();
    EXPECT_EQ(*r, "list has 3 items, 18446744073709551615 2.5 1 " + args[5].description());
    // The integer 10 is accepted by %e and converted; the opposite case, 1.5 for %d, is refused in
    // the next test.
    EXPECT_EQ(formatRuntime("%s|%5s|%x|%e|%@", std::vector<Value>{Value("a"), Value("b"), Value(255),
                                                                  Value(10), Value(Value::Data{1})})
                  .valueOr("failed"),
              "a|    b|ff|1.000000e+01|{length = 1, bytes = 0x01}");
}

TEST(FormatRuntimeTest, RejectsFormatsThatDoNotFitTheValues) {
    struct Bad {
        const char* fmt;
        std::vector<Value> args;
        FormatErrorCode code;
    };
    // InvalidFormat covers several problems that the compile-time check tells apart, such as
    // StarWidth, PercentN and LonePercent. The long precision exceeds what a 32-bit int can hold.
    const Bad cases[] = {
        {"%d and %d", {Value(1)}, FormatErrorCode::TooFewArguments},
        {"%d", {Value(1), Value(2)}, FormatErrorCode::TooManyArguments},
        {"%d", {Value("one")}, FormatErrorCode::ArgumentTypeMismatch},
        {"%d", {Value(1.5)}, FormatErrorCode::ArgumentTypeMismatch},
        {"%s", {Value(1)}, FormatErrorCode::ArgumentTypeMismatch},
        {"%f", {Value(Value::Data{})}, FormatErrorCode::ArgumentTypeMismatch},
        {"%p", {Value(1)}, FormatErrorCode::ArgumentTypeMismatch},
        {"%n", {Value(1)}, FormatErrorCode::InvalidFormat},
        {"%*d", {Value(1), Value(2)}, FormatErrorCode::InvalidFormat},
        {"%.*f", {Value(1), Value(2.0)}, FormatErrorCode::InvalidFormat},
        {"%k", {Value(1)}, FormatErrorCode::InvalidFormat},
        {"ends in %", {}, FormatErrorCode::InvalidFormat},
        {"%-", {}, FormatErrorCode::InvalidFormat},
        {"%.9999999999999f", {Value(1.0)}, FormatErrorCode::InvalidFormat},
    };
    for (const Bad& c : cases) {
        const Result<std::string> r = formatRuntime(c.fmt, c.args);
        // Ends the test at the first format wrongly accepted, since the lines after it read the
        // error.
        ASSERT_FALSE(r) << c.fmt;
        EXPECT_EQ(r.error().domain(), kSVXFormatErrorDomain) << c.fmt;
        EXPECT_EQ(r.error().code(), static_cast<std::int64_t>(c.code)) << c.fmt;
        EXPECT_NE(r.error().localizedDescription().find(c.fmt), std::string::npos)
            << r.error().localizedDescription();
    }
    // Arguments and offsets both count from 0: Value(2) is argument 1, and in "ab %d %s" the first
    // % is at 3 and the second at 6.
    EXPECT_EQ(
        formatRuntime("ab %d %s", std::vector<Value>{Value(1), Value(2)}).error().localizedDescription(),
        "Invalid format \"ab %d %s\": argument 1 does not fit the conversion at offset 6");
}

}  // namespace
}  // namespace svx::platform
