// XML property lists: a writer for our own layout and a small reader that accepts what property-list
// writers produce (prolog, DOCTYPE, comments, CDATA, the predefined and numeric entities) and nothing
// it cannot check.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/plist.h"
#include "platform/plist/unicode.h"

namespace svx::platform::plist {
namespace {

// Both directions build their errors here, so the messages share one prefix. XMLReader::fail adds
// the byte offset before calling; parseInteger and parseReal call directly, see only their own
// slice of text and therefore report no position.
Error plistError(PlistErrorCode code, std::string what) {
    return Error::withDescription(kPlistErrorDomain, code, "XML property list: " + std::move(what));
}

// The characters XML 1.0 allows in a document.
bool isXMLChar(char32_t c) {
    // Leaves out NUL and the other control characters below 0x20 except tab, line feed and
    // carriage return, and also the surrogates 0xD800 to 0xDFFF, 0xFFFE and 0xFFFF. The writer and
    // the reader share this test, so a string the writer accepts is not refused on reading because
    // of its characters.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Exactly the four white space characters of XML. The locale-dependent std::isspace would also
// take vertical tab and form feed.
bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The result is a view into the argument's storage, so the caller has to keep that text alive.
// Input made only of white space gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back()))
        s.remove_suffix(1);
    return s;
}

// Only `a` is folded, and only for ASCII letters, so `b` must be passed in lower case: comparing
// "NaN" with "nan" succeeds, comparing "nan" with "NaN" does not.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i])
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Dates: whole seconds, "YYYY-MM-DDTHH:MM:SSZ", years 1 to 9999.

constexpr std::int64_t kReferenceUnixSeconds = 978307200;  // 2001-01-01T00:00:00Z

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Counts years from March, so January and February belong to the year before and a leap day
    // falls at the very end of the year. 2001-01-01 is handled as month index 10 of year 2000.
    y -= m <= 2;
    // An era is 400 years, after which the Gregorian calendar repeats. Division truncates toward
    // zero, so the 399 is subtracted first to round negative years down and keep `yoe` within 0 to
    // 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // (153 * index + 2) / 5 gives the days before a month counted from March, following the 31,
    // 30, 31, 30, 31 pattern. For January the index is 10: 1532 / 5 = 306 days.
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years and 719468 the distance from 0000-03-01 to
    // 1970-01-01. For 2001-01-01 this is 5 * 146097 + 306 - 719468 = 11323, and 11323 * 86400 is
    // kReferenceUnixSeconds.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, using the same March-based years and 400-year eras. Day 11323
// becomes 730791 after the shift, which is era 5, day 306 of the era, and so 2001-01-01.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The day number is first corrected for the leap days already passed, so that a plain division
    // by 365 gives the year. Without the last term, the final day of an era would come out as year
    // 400 instead of 399.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    // Turns the March-based index back into a calendar month: 0 to 9 become March to December, 10
    // and 11 become January and February. The last two belong to the next calendar year, hence the
    // extra 1 added to `y` below.
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// `m` must be 1 to 12, since it indexes the table without a check. parseDate tests the month
// earlier in the same condition and relies on || stopping there.
unsigned daysInMonth(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

std::optional<std::string> formatDate(double seconds) {
    // Both limits are seconds relative to 2001-01-01, like the argument. The first is midnight at
    // the start of year 1, the second the last second of year 9999, which keeps the year at four
    // digits.
    static const double kFirst = static_cast<double>(daysFromCivil(1, 1, 1) * 86400 - kReferenceUnixSeconds);
    static const double kLast =
        static_cast<double>(daysFromCivil(9999, 12, 31) * 86400 + 86399 - kReferenceUnixSeconds);
    if (!std::isfinite(seconds))
        return std::nullopt;
    // Rounds down, not toward zero, so times before 2001 also lose their fraction in the direction
    // of the past: -0.5 becomes -1 and is written as 2000-12-31T23:59:59Z.
    const double whole = std::floor(seconds);
    // Has to come before the conversion to an integer, because converting a double that does not
    // fit is undefined behaviour. The test for NaN and infinity above belongs to the same
    // precaution.
    if (whole < kFirst || whole > kLast)
        return std::nullopt;
    const std::int64_t unix = static_cast<std::int64_t>(whole) + kReferenceUnixSeconds;
    std::int64_t days = unix / 86400, rest = unix % 86400;
    // Before 1970 the division truncates toward zero and leaves a negative remainder. For -1 it
    // gives day 0 and rest -1, which is corrected to day -1 and rest 86399, that is 23:59:59 of
    // the previous day.
    if (rest < 0)
        rest += 86400, --days;
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civilFromDays(days, y, m, d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                  static_cast<long long>(rest / 3600), static_cast<long long>(rest / 60 % 60),
                  static_cast<long long>(rest % 60));
    return buf;
}

// Accepts the full form and its shortened ones ("2001", "2001-02", … "2001-02-03T04:05"), always
// ending in "Z".
std::optional<double> parseDate(std::string_view s) {
    if (s.empty() || s.back() != 'Z')
        return std::nullopt;
    s.remove_suffix(1);
    static constexpr char kSeparators[] = {'-', '-', 'T', ':', ':'};
    // The starting values stand for the parts a shortened date omits: month and day default to 1,
    // the time to midnight. "2001Z" therefore means 2001-01-01T00:00:00Z and gives 0.
    long long fields[6] = {0, 1, 1, 0, 0, 0};
    for (int i = 0; i < 6; ++i) {
        const std::size_t width = i == 0 ? 4 : 2;
        if (s.size() < width)
            return std::nullopt;
        long long v = 0;
        for (std::size_t k = 0; k < width; ++k) {
            if (s[k] < '0' || s[k] > '9')
                return std::nullopt;
            v = v * 10 + (s[k] - '0');
        }
        fields[i] = v;
        s.remove_prefix(width);
        // Running out of text right after a complete field is the normal way to finish, for the
        // full form as well as the shortened ones.
        if (s.empty())
            break;
        // After the seconds nothing may follow. Testing i == 5 first also keeps the index inside
        // kSeparators, which has one entry fewer than there are fields.
        if (i == 5 || s.front() != kSeparators[i])
            return std::nullopt;
        s.remove_prefix(1);
        // A separator must be followed by another field, so "2001-Z" is refused.
        if (s.empty())
            return std::nullopt;
    }
    const auto [y, mo, d, h, mi, sec] = fields;
    // Seconds stop at 59, so a leap second written as 60 is refused. The day is checked against
    // the real length of its month: 29 February passes in 2000 but not in 1900.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, static_cast<unsigned>(mo)) || h > 23 ||
        mi > 59 || sec > 59)
        return std::nullopt;
    const std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    return static_cast<double>(days * 86400 + h * 3600 + mi * 60 + sec - kReferenceUnixSeconds);
}

// ---------------------------------------------------------------------------------------------
// Base64 (standard alphabet, padded on output; whitespace ignored and padding optional on input).

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends to `out` without line breaks. Three bytes become four symbols by packing them into 24
// bits and taking six bits at a time from the top.
void appendBase64(std::string& out, const Value::Data& data) {
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const unsigned v = data[i] << 16 | data[i + 1] << 8 | data[i + 2];
        for (int shift : {18, 12, 6, 0})
            out += kBase64[v >> shift & 0x3F];
    }
    // One or two bytes are left over. They are placed at the top of the 24 bits with zeros below:
    // the single byte 0x4D gives 0x4D0000, whose first two groups are 19 and 16, so the output is
    // "TQ==".
    if (const std::size_t rest = data.size() - i; rest > 0) {
        const unsigned v = data[i] << 16 | (rest == 2 ? data[i + 1] << 8 : 0);
        out += kBase64[v >> 18 & 0x3F];
        out += kBase64[v >> 12 & 0x3F];
        out += rest == 2 ? kBase64[v >> 6 & 0x3F] : '=';
        out += '=';
    }
}

// Collects six bits per symbol and emits a byte as soon as eight are available. Empty or
// all-white-space input is valid and gives empty data.
std::optional<Value::Data> parseBase64(std::string_view text) {
    Value::Data out;
    out.reserve(text.size() / 4 * 3);
    unsigned acc = 0;
    int bits = 0;
    std::size_t symbols = 0, padding = 0;
    for (char c : text) {
        if (isSpace(c))
            continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        int v = -1;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        if (c == '+')
            v = 62;
        if (c == '/')
            v = 63;
        // Catches unknown characters, for which `v` is still -1, and symbols that come after an
        // '='. White space has been skipped earlier, so it may also stand between padding
        // characters.
        if (v < 0 || padding > 0)
            return std::nullopt;  // bad symbol, or data after padding
        ++symbols;
        // At most six bits wait from earlier symbols, so no more than 12 are needed at a time. The
        // mask drops bits that have already been emitted.
        acc = (acc << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits & 0xFF));
        }
    }
    // The total is checked only at the end. One symbol left over carries six bits and cannot form
    // a byte. Padding may be absent, but if present it must complete a group of four: "TQ" and
    // "TQ==" pass, "TQ=" does not.
    if (symbols % 4 == 1 || padding > 2 || (padding > 0 && (symbols + padding) % 4 != 0))
        return std::nullopt;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Numbers

std::string formatReal(double d) {
    // The spellings for NaN and the infinities are ones parseReal accepts, so these values can be
    // read back. std::to_chars does not depend on the locale, so the decimal separator is always a
    // point.
    if (std::isnan(d))
        return "nan";
    if (std::isinf(d))
        return d > 0 ? "+infinity" : "-infinity";
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, d);  // shortest form that reads back exactly
    return std::string(buf, r.ptr);
}

// Reads sign and magnitude separately, so one loop covers the whole range from -2^63 to 2^64 - 1.
// Malformed text is reported as corrupt, well-formed text outside that range as unsupported.
Result<Value> parseInteger(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    unsigned base = 10;
    // Requires at least one character after the prefix. A bare "0x" stays in base 10 and is
    // refused at the 'x'. The sign comes before the prefix, so "-0x10" is -16.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    if (s.empty())
        return plistError(kPlistErrorCorrupt, "empty integer");
    std::uint64_t magnitude = 0;
    for (char c : s) {
        // 16 marks a character that is not a digit. It is at least as large as either base, so one
        // comparison below rejects it, along with hexadecimal letters in a decimal number.
        unsigned digit = 16;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        if (digit >= base)
            return plistError(kPlistErrorCorrupt, "bad integer");
        // Tests before multiplying, because unsigned arithmetic would wrap silently. With base 10
        // and a magnitude of 1844674407370955161, a next digit of 5 still fits and a 6 does not.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / base)
            return plistError(kPlistErrorUnsupported, "integer out of 64-bit range");
        magnitude = magnitude * base + digit;
    }
    constexpr std::uint64_t kMinMagnitude = 1ull << 63;
    if (negative) {
        if (magnitude > kMinMagnitude)
            return plistError(kPlistErrorUnsupported, "integer out of 64-bit range");
        // 2^63 has no positive counterpart in long long, so the minimum is given directly;
        // converting and negating would not work for it.
        return Value(magnitude == kMinMagnitude ? std::numeric_limits<long long>::min()
                                                : -static_cast<long long>(magnitude));
    }
    // Signed is preferred whenever the number fits, and only 2^63 and above are passed on as
    // unsigned. Equal numbers thus take the same form whether written in decimal or hexadecimal.
    if (magnitude <= static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
        return Value(static_cast<long long>(magnitude));
    return Value(static_cast<unsigned long long>(magnitude));
}

// Checks the syntax by hand before converting, since std::from_chars refuses a leading '+' and
// accepts a prefix of the text. The sign is applied at the end, so "-0" keeps its negative zero.
Result<Value> parseReal(std::string_view s) {
    bool negative = false;
    std::string_view body = s;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // The names are matched in any letter case. A sign in front of "nan" is accepted and ignored.
    if (equalsIgnoringCase(body, "nan"))
        return Value(std::numeric_limits<double>::quiet_NaN());
    if (equalsIgnoringCase(body, "inf") || equalsIgnoringCase(body, "infinity"))
        return Value(negative ? -std::numeric_limits<double>::infinity()
                              : std::numeric_limits<double>::infinity());
    // digits [. digits] [e [sign] digits], with at least one mantissa digit.
    std::size_t i = 0, mantissaDigits = 0;
    auto digits = [&] {
        std::size_t n = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9')
            ++i, ++n;
        return n;
    };
    // Digits may be missing on one side of the point but not on both: "1." and ".5" pass, "." does
    // not.
    mantissaDigits += digits();
    if (i < body.size() && body[i] == '.')
        ++i, mantissaDigits += digits();
    if (mantissaDigits == 0)
        return plistError(kPlistErrorCorrupt, "bad real");
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-'))
            ++i;
        if (digits() == 0)
            return plistError(kPlistErrorCorrupt, "bad real");
    }
    if (i != body.size())
        return plistError(kPlistErrorCorrupt, "bad real");
    double d = 0;
    const auto r = std::from_chars(body.data(), body.data() + body.size(), d);
    // The syntax is known to be good here, so a failure means the value does not fit a double, as
    // with "1e999". That is why it counts as unsupported and not as corrupt.
    if (r.ec != std::errc() || r.ptr != body.data() + body.size())
        return plistError(kPlistErrorUnsupported, "real out of range");
    return Value(negative ? -d : d);
}

// ---------------------------------------------------------------------------------------------
// Writer

class XMLWriter {
  public:
    // Builds the document in m_out and hands it over only if the whole tree could be written; text
    // produced before a failure is not returned. Each false from write() goes back to fail(),
    // which is what makes reading *m_error valid here.
    Result<std::string> run(const Value& top) {
        m_out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
        if (!write(top, 0))
            return *m_error;
        m_out += "</plist>\n";
        return std::move(m_out);
    }

  private:
    std::string m_out;
    std::optional<Error> m_error;

    bool fail(PlistErrorCode code, std::string what) {
        m_error = plistError(code, std::move(what));
        return false;
    }

    // Walks the string one scalar at a time so that invalid UTF-8 and forbidden characters are
    // found before they are copied. Quotes need no escape, because the text is placed between tags
    // and not in attributes.
    bool appendEscaped(const std::string& s) {
        for (std::size_t pos = 0; pos < s.size();) {
            const std::size_t start = pos;
            char32_t c = 0;
            if (!unicode::nextScalar(s, pos, c))
                return fail(kPlistErrorNotEncodable, "string is not valid UTF-8");
            if (!isXMLChar(c))
                return fail(kPlistErrorNotEncodable, "string holds a character XML cannot carry");
            switch (c) {
                case '&':
                    m_out += "&amp;";
                    break;
                case '<':
                    m_out += "&lt;";
                    break;
                // Escaping '>' keeps the sequence "]]>" out of the text, where XML does not allow
                // it.
                case '>':
                    m_out += "&gt;";
                    break;
                case '\r':
                    m_out += "&#13;";
                    break;  // a literal one would read back as a line feed
                default:
                    // Copies the original bytes of the scalar, from its start to where nextScalar
                    // left `pos`.
                    m_out.append(s, start, pos - start);
            }
        }
        return true;
    }

    // Text sits directly between the tags, because white space added there would become part of a
    // string or key when read. `name` is not escaped, so it has to be a plain tag name.
    bool element(const char* name, const std::string& text) {
        m_out += '<';
        m_out += name;
        m_out += '>';
        if (!appendEscaped(text))
            return false;
        m_out += "</";
        m_out += name;
        m_out += ">\n";
        return true;
    }

    // `level` is the number of enclosing containers, which is also the indentation.
    bool write(const Value& v, int level) {
        m_out.append(static_cast<std::size_t>(level), '\t');
        switch (v.kind()) {
            case Value::Kind::Null:
                // A null anywhere in the tree fails the whole document; it is not dropped from its
                // container.
                return fail(kPlistErrorNotEncodable, "null has no XML form");
            case Value::Kind::Bool:
                m_out += *v.asBool() ? "<true/>\n" : "<false/>\n";
                return true;
            case Value::Kind::Int:
                return element("integer", std::to_string(*v.asInt()));
            case Value::Kind::UInt:
                return element("integer", std::to_string(*v.asUInt()));
            case Value::Kind::Real:
                return element("real", formatReal(*v.asReal()));
            case Value::Kind::String:
                return element("string", *v.asString());
            case Value::Kind::Date: {
                // The fraction of a second is lost here, so a date read back can be up to one
                // second earlier than the one written.
                const auto text = formatDate(v.asDate()->secondsSinceReferenceDate);
                if (!text)
                    return fail(kPlistErrorNotEncodable, "date outside years 1 to 9999");
                return element("date", *text);
            }
            case Value::Kind::Data: {
                m_out += "<data>";
                appendBase64(m_out, *v.asData());
                m_out += "</data>\n";
                return true;
            }
            case Value::Kind::Array:
            case Value::Kind::Dict:
                break;
        }
        // The top container counts as depth 1, and empty containers count too. XMLReader::value
        // uses the same comparison, so the reader does not refuse the nesting of a document
        // written here. It also bounds the recursion.
        if (level + 1 > kMaxDepth)
            return fail(kPlistErrorTooDeep, "nesting too deep");
        const char* name = v.kind() == Value::Kind::Array ? "array" : "dict";
        if (v.size() == 0) {
            m_out += '<';
            m_out += name;
            m_out += "/>\n";
            return true;
        }
        m_out += '<';
        m_out += name;
        m_out += ">\n";
        if (const Value::Array* array = v.asArray()) {
            for (const Value& element : *array)
                if (!write(element, level + 1))
                    return false;
        } else {
            // The key is indented here because element() does not indent, while write() indents
            // the value itself. Keys are escaped and checked like any other string, so a bad key
            // fails the document.
            for (const auto& [key, value] : *v.asDict()) {
                m_out.append(static_cast<std::size_t>(level + 1), '\t');
                if (!element("key", key) || !write(value, level + 1))
                    return false;
            }
        }
        m_out.append(static_cast<std::size_t>(level), '\t');
        m_out += "</";
        m_out += name;
        m_out += ">\n";
        return true;
    }
};

// ---------------------------------------------------------------------------------------------
// Reader

class XMLReader {
  public:
    explicit XMLReader(std::string_view text) : m_s(text) {}

    Result<Value> run() {
        Value top;
        if (!document(top))
            return *m_error;
        return top;
    }

  private:
    std::string_view m_s;
    // lookingAt() depends on this bound, because string_view::substr throws when the start lies
    // beyond the end. Advance only past characters that have been seen.
    std::size_t m_pos = 0;  // never beyond m_s.size()
    std::uint64_t m_values = 0;
    std::optional<Error> m_error;

    bool fail(PlistErrorCode code, std::string what) {
        // The first error wins, since it is the closest to the cause. Callers may therefore add a
        // general message after a failed step without hiding the precise one, as dict() does after
        // startTag().
        if (!m_error)
            m_error = plistError(code, std::move(what) + " at offset " + std::to_string(m_pos));
        return false;
    }
    bool corrupt(std::string what) { return fail(kPlistErrorCorrupt, std::move(what)); }

    bool atEnd() const { return m_pos >= m_s.size(); }
    bool lookingAt(std::string_view t) const { return m_s.substr(m_pos).starts_with(t); }
    bool skipSpace() {
        const std::size_t start = m_pos;
        while (!atEnd() && isSpace(m_s[m_pos]))
            ++m_pos;
        return m_pos > start;
    }
    // Moves past the next `terminator`; false when there is none.
    bool skipPast(std::string_view terminator) {
        const std::size_t at = m_s.find(terminator, m_pos);
        if (at == std::string_view::npos)
            return false;
        m_pos = at + terminator.size();
        return true;
    }

    // Comments and processing instructions, which may appear anywhere between elements.
    bool skipCommentOrPI(bool& skipped) {
        skipped = true;
        if (lookingAt("<!--")) {
            // Moving past the opening first keeps its own dashes from counting as the end, so
            // "<!-->" does not close itself.
            m_pos += 4;
            return skipPast("-->") || corrupt("unterminated comment");
        }
        if (lookingAt("<?")) {
            m_pos += 2;
            return skipPast("?>") || corrupt("unterminated processing instruction");
        }
        skipped = false;
        return true;
    }

    // Whitespace, comments and processing instructions between elements.
    bool skipMisc() {
        // Goes round until nothing was skipped, because comments, instructions and white space may
        // follow each other in any order.
        for (;;) {
            skipSpace();
            bool skipped = false;
            if (!skipCommentOrPI(skipped))
                return false;
            if (!skipped)
                return true;
        }
    }

    // Must be called with m_pos on the opening quote, which is read without a check. Only the same
    // kind of quote closes the string, so the other kind may appear inside.
    bool skipQuoted() {
        const char quote = m_s[m_pos++];
        const std::size_t end = m_s.find(quote, m_pos);
        if (end == std::string_view::npos)
            return corrupt("unterminated quoted string");
        m_pos = end + 1;
        return true;
    }

    // The document type is not used; skip it, internal subset included.
    bool skipDoctype() {
        m_pos += 9;  // "<!DOCTYPE"
        bool inSubset = false;
        // A '>' ends the declaration only outside quotes and outside the bracketed subset, where
        // nested declarations have their own. Comments in the subset are skipped whole, because an
        // apostrophe in one would otherwise be taken for an opening quote.
        while (!atEnd()) {
            const char c = m_s[m_pos];
            if (c == '"' || c == '\'') {
                if (!skipQuoted())
                    return false;
            } else if (inSubset && lookingAt("<!--")) {
                bool skipped = false;
                if (!skipCommentOrPI(skipped))
                    return false;
            } else if (c == '[' && !inSubset) {
                inSubset = true, ++m_pos;
            } else if (c == ']' && inSubset) {
                inSubset = false, ++m_pos;
            } else if (c == '>' && !inSubset) {
                ++m_pos;
                return true;
            } else {
                ++m_pos;
            }
        }
        return corrupt("unterminated DOCTYPE");
    }

    // Looks only at the encoding, and a declaration without one is accepted. US-ASCII passes
    // because it is a subset of UTF-8. The bytes themselves are checked later, in appendChars().
    bool xmlDeclaration() {
        const std::size_t end = m_s.find("?>", m_pos);
        if (end == std::string_view::npos)
            return corrupt("unterminated XML declaration");
        const std::string_view decl = m_s.substr(m_pos, end - m_pos);
        m_pos = end + 2;
        const std::size_t at = decl.find("encoding");
        if (at == std::string_view::npos)
            return true;
        std::string_view rest = decl.substr(at + 8);
        rest = trim(rest);
        if (rest.empty() || rest.front() != '=')
            return corrupt("bad XML declaration");
        rest = trim(rest.substr(1));
        if (rest.empty() || (rest.front() != '"' && rest.front() != '\''))
            return corrupt("bad XML declaration");
        const std::size_t close = rest.find(rest.front(), 1);
        if (close == std::string_view::npos)
            return corrupt("bad XML declaration");
        // `close` is the index of the closing quote and the opening one is at 0, so the length is
        // close - 1: for "UTF-8" in quotes, close is 6 and five characters remain.
        const std::string_view encoding = rest.substr(1, close - 1);
        if (!equalsIgnoringCase(encoding, "utf-8") && !equalsIgnoringCase(encoding, "us-ascii"))
            return fail(kPlistErrorUnsupported, "encoding other than UTF-8");
        return true;
    }

    static bool isNameChar(char c, bool first) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are accepted without decoding, so names with non-ASCII letters can be
        // read. Digits, '-' and '.' are allowed only after the first character.
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || u >= 0x80 ||
               (!first && ((c >= '0' && c <= '9') || c == '-' || c == '.'));
    }

    bool name(std::string_view& out) {
        const std::size_t start = m_pos;
        while (!atEnd() && isNameChar(m_s[m_pos], m_pos == start))
            ++m_pos;
        if (m_pos == start)
            return corrupt("expected a name");
        out = m_s.substr(start, m_pos - start);
        return true;
    }

    // At '<': reads the tag name and skips its attributes, which no property-list element needs.
    bool startTag(std::string_view& tag, bool& empty) {
        ++m_pos;
        if (!name(tag))
            return false;
        for (;;) {
            const bool spaced = skipSpace();
            if (lookingAt("/>")) {
                m_pos += 2;
                empty = true;
                return true;
            }
            if (lookingAt(">")) {
                ++m_pos;
                empty = false;
                return true;
            }
            std::string_view attribute;
            // White space is required before each attribute, so a="1"b="2" is refused. If name()
            // fails, its own error has been recorded already and the message below does not
            // replace it.
            if (!spaced || !name(attribute))
                return corrupt("bad attribute in <" + std::string(tag) + ">");
            skipSpace();
            if (!lookingAt("="))
                return corrupt("attribute without a value");
            ++m_pos;
            skipSpace();
            if (!lookingAt("\"") && !lookingAt("'"))
                return corrupt("attribute value is not quoted");
            const std::size_t valueStart = m_pos + 1;
            if (!skipQuoted())
                return false;
            // skipQuoted() leaves m_pos just after the closing quote, hence the 1 taken off the
            // length. With the opening quote at 10 and the value 1.0, valueStart is 11, m_pos is
            // 15 and the length is 3.
            if (m_s.substr(valueStart, m_pos - 1 - valueStart).find('<') != std::string_view::npos)
                return corrupt("'<' in an attribute value");
        }
    }

    // Names must match exactly, including case. White space may stand before the '>' but not after
    // the "</".
    bool endTag(std::string_view tag) {
        if (!lookingAt("</"))
            return corrupt("expected </" + std::string(tag) + ">");
        m_pos += 2;
        std::string_view closing;
        if (!name(closing))
            return false;
        if (closing != tag)
            return corrupt("<" + std::string(tag) + "> closed by </" + std::string(closing) + ">");
        skipSpace();
        if (!lookingAt(">"))
            return corrupt("bad end tag");
        ++m_pos;
        return true;
    }

    // Appends literal character data, checking it is UTF-8 made of XML characters and turning
    // line ends into line feeds as XML requires.
    bool appendChars(std::string_view run, std::string& out) {
        // m_pos does not move during this loop, so an error gives the offset where the run begins
        // and not that of the bad character.
        for (std::size_t pos = 0; pos < run.size();) {
            const std::size_t start = pos;
            char32_t c = 0;
            if (!unicode::nextScalar(run, pos, c))
                return corrupt("text is not valid UTF-8");
            if (!isXMLChar(c))
                return corrupt("character not allowed in XML");
            if (c == '\r') {
                out += '\n';
                // CR LF becomes one line feed, and so does a CR alone. A carriage return written
                // as &#13; does not pass through here but through reference(), which is how the
                // writer's own escape survives.
                if (pos < run.size() && run[pos] == '\n')
                    ++pos;
            } else {
                out.append(run, start, pos - start);
            }
        }
        return true;
    }

    // At '&'.
    bool reference(std::string& out) {
        // Look only a short way ahead: a reference is short, and scanning on would be quadratic.
        const std::size_t near = m_s.substr(m_pos, 34).find(';');
        if (near == std::string_view::npos)
            return corrupt("bad entity reference");
        const std::size_t semicolon = m_pos + near;
        const std::string_view ref = m_s.substr(m_pos + 1, semicolon - m_pos - 1);
        m_pos = semicolon + 1;
        static constexpr std::pair<std::string_view, char> kNamed[] = {
            {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
        for (const auto& [entity, c] : kNamed) {
            if (ref == entity) {
                out += c;
                return true;
            }
        }
        // Only the five names above are known. Since the DOCTYPE is skipped, an entity declared
        // there ends up here as an error.
        if (ref.size() < 2 || ref[0] != '#')
            return corrupt("unknown entity &" + std::string(ref) + ";");
        const bool hex = ref[1] == 'x';
        const std::string_view digits = ref.substr(hex ? 2 : 1);
        std::uint32_t c = 0;
        const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), c, hex ? 16 : 10);
        // For "&#x1F600;" the digits are "1F600" and c is 0x1F600. The pointer comparison refuses
        // trailing characters, and isXMLChar refuses zero and surrogates, so appendUTF8 gets a
        // scalar XML allows.
        if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || !isXMLChar(c))
            return corrupt("bad character reference");
        unicode::appendUTF8(out, c);
        return true;
    }

    // The text content of <tag>, up to and including its end tag.
    bool text(std::string_view tag, bool empty, std::string& out) {
        // Needed because dict() passes the same string for one key after another; an empty <key/>
        // would otherwise keep the previous key.
        out.clear();
        if (empty)
            return true;
        while (!atEnd()) {
            const char c = m_s[m_pos];
            if (c == '&') {
                if (!reference(out))
                    return false;
            } else if (c != '<') {
                // Takes everything up to the next markup as one run. The run cannot end between
                // the two halves of a CR LF pair, so appendChars() sees both.
                const std::size_t end = m_s.find_first_of("<&", m_pos);
                const std::size_t stop = end == std::string_view::npos ? m_s.size() : end;
                if (!appendChars(m_s.substr(m_pos, stop - m_pos), out))
                    return false;
                m_pos = stop;
            } else if (lookingAt("</")) {
                return endTag(tag);
            } else if (lookingAt("<![CDATA[")) {
                // Inside CDATA an '&' or '<' is ordinary text, so no references are resolved, but
                // the character checks and line end rules still apply.
                m_pos += 9;
                const std::size_t end = m_s.find("]]>", m_pos);
                if (end == std::string_view::npos)
                    return corrupt("unterminated CDATA section");
                if (!appendChars(m_s.substr(m_pos, end - m_pos), out))
                    return false;
                m_pos = end + 3;
            } else {
                // Comments and instructions inside text vanish and the pieces join up:
                // ab<!--x-->cd reads as "abcd". Any other '<' would start a child element, which
                // scalar elements and keys cannot have.
                bool skipped = false;
                if (!skipCommentOrPI(skipped))
                    return false;
                if (!skipped)
                    return corrupt("element inside <" + std::string(tag) + ">");
            }
        }
        return corrupt("unterminated <" + std::string(tag) + ">");
    }

    bool scalar(std::string_view tag, bool empty, Value& out) {
        std::string content;
        if (!text(tag, empty, content))
            return false;
        // Strings keep their white space exactly and base64 skips it while decoding. Dates and
        // numbers are trimmed below, so they may be surrounded by line breaks.
        if (tag == "string") {
            out = Value(std::move(content));
            return true;
        }
        if (tag == "data") {
            auto bytes = parseBase64(content);
            if (!bytes)
                return corrupt("bad base64 in <data>");
            out = Value(std::move(*bytes));
            return true;
        }
        const std::string_view trimmed = trim(content);
        if (tag == "date") {
            const auto seconds = parseDate(trimmed);
            if (!seconds)
                return corrupt("bad <date>");
            out = Value(Date{*seconds});
            return true;
        }
        // value() passes only five tags, so what is left here is "real". Empty text is an error
        // for both number types, whereas <string/> and <data/> give empty values.
        Result<Value> number = tag == "integer" ? parseInteger(trimmed) : parseReal(trimmed);
        if (!number) {
            if (!m_error)
                m_error = number.error();
            return false;
        }
        out = *number;
        return true;
    }

    // Counts one more value of the document, refusing as the binary decoder does past its limit.
    bool counted() {
        if (++m_values > kMaxExpandedValues)
            return fail(kPlistErrorTooLarge, "document stands for too many values");
        return true;
    }

    // The next element, at '<' after skipMisc(). `level` is the number of enclosing containers.
    bool value(int level, Value& out) {
        if (!counted())
            return false;
        if (!lookingAt("<") || lookingAt("</"))
            return corrupt("expected a value element");
        std::string_view tag;
        bool empty = false;
        if (!startTag(tag, empty))
            return false;
        // Both <true/> and <true></true> are accepted. The content is not trimmed, so even a
        // single space between the tags is an error.
        if (tag == "true" || tag == "false") {
            std::string content;
            if (!text(tag, empty, content))
                return false;
            if (!content.empty())
                return corrupt("text inside <" + std::string(tag) + ">");
            out = Value(tag == "true");
            return true;
        }
        if (tag == "string" || tag == "integer" || tag == "real" || tag == "date" || tag == "data")
            return scalar(tag, empty, out);
        if (tag != "array" && tag != "dict")
            return corrupt("unknown element <" + std::string(tag) + ">");
        // Checked before array() or dict() is entered, since each level of nesting adds calls to
        // the stack. Scalars do not count, so they may stand inside a container at the deepest
        // level.
        if (level + 1 > kMaxDepth)
            return fail(kPlistErrorTooDeep, "nesting too deep");
        return tag == "array" ? array(level, empty, out) : dict(level, empty, out);
    }

    bool array(int level, bool empty, Value& out) {
        Value::Array items;
        // For <array/> the loop is not entered, because startTag() has already consumed the whole
        // element. Otherwise the matching end tag is the only successful way out.
        while (!empty) {
            if (!skipMisc())
                return false;
            if (lookingAt("</")) {
                if (!endTag("array"))
                    return false;
                break;
            }
            Value element;
            if (!value(level + 1, element))
                return false;
            items.push_back(std::move(element));
        }
        out = Value(std::move(items));
        return true;
    }

    bool dict(int level, bool empty, Value& out) {
        Value::Dict items;
        std::string key;
        while (!empty) {
            if (!skipMisc())
                return false;
            if (lookingAt("</")) {
                if (!endTag("dict"))
                    return false;
                break;
            }
            std::string_view tag;
            bool keyEmpty = false;
            if (!lookingAt("<") || !startTag(tag, keyEmpty))
                return corrupt("expected <key>");
            if (tag != "key")
                return corrupt("expected <key>, found <" + std::string(tag) + ">");
            // A key counts as a value of its own, so a dictionary with n pairs uses 2n + 1 of the
            // limit before anything nested is added.
            if (!counted() || !text("key", keyEmpty, key) || !skipMisc())
                return false;
            Value element;
            // A key without a value is caught here, because value() refuses an end tag.
            if (!value(level + 1, element))
                return false;
            // A key given twice is ambiguous (readers disagree on which one wins), so refuse it.
            if (!items.try_emplace(key, std::move(element)).second)
                return corrupt("duplicate key " + key);
        }
        out = Value(std::move(items));
        return true;
    }

    bool document(Value& out) {
        if (lookingAt("\xEF\xBB\xBF"))
            m_pos += 3;
        // The character after "<?xml" decides: an instruction such as <?xml-stylesheet ...?> is
        // not a declaration and is left to skipMisc(). The size test protects the look at that
        // character.
        if (lookingAt("<?xml") && m_s.size() > m_pos + 5 &&
            (isSpace(m_s[m_pos + 5]) || m_s[m_pos + 5] == '?')) {
            if (!xmlDeclaration())
                return false;
        }
        bool doctypeSeen = false;
        // Comments and instructions may stand before and after the DOCTYPE, so each turn skips
        // them first. The loop ends at whatever is not a DOCTYPE.
        for (;;) {
            if (!skipMisc())
                return false;
            if (!lookingAt("<!DOCTYPE"))
                break;
            if (doctypeSeen)
                return corrupt("second DOCTYPE");
            doctypeSeen = true;
            if (!skipDoctype())
                return false;
        }
        std::string_view tag;
        bool empty = false;
        if (!lookingAt("<") || lookingAt("</") || lookingAt("<!"))
            return corrupt("no <plist> element");
        if (!startTag(tag, empty))
            return false;
        if (tag != "plist")
            return corrupt("root element is <" + std::string(tag) + ">, not <plist>");
        if (empty)
            return corrupt("<plist> holds no value");
        if (!skipMisc())
            return false;
        if (lookingAt("</"))
            return corrupt("<plist> holds no value");
        // The value starts at level 0 because <plist> itself is not counted as a container.
        if (!value(0, out) || !skipMisc())
            return false;
        if (!lookingAt("</"))
            return corrupt("<plist> holds more than one value");
        // After the end tag only white space, comments and instructions may follow; anything else
        // makes the document corrupt even though its value has been read.
        if (!endTag("plist") || !skipMisc())
            return false;
        if (!atEnd())
            return corrupt("content after </plist>");
        return true;
    }
};

}  // namespace

// Each call uses its own writer, so calls share no output or error state. Fails for nulls, dates
// outside the range, strings XML cannot carry and nesting beyond kMaxDepth.
Result<std::string> encodeXML(const Value& value) {
    return XMLWriter().run(value);
}

// Takes a complete document and returns either its single value or the first error, not a partial
// result. The text is only viewed, so it must stay valid until the call returns.
Result<Value> decodeXML(std::string_view text) {
    return XMLReader(text).run();
}

}  // namespace svx::platform::plist
