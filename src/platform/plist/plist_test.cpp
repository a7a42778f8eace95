/*
 * Checks both property list forms from the outside: values must survive encoding and decoding, and
 * hand-made bytes or text must give a stated value or a stated error code. The table from cases()
 * feeds the round trip, the exchange with Python's plistlib, the fresh-thread comparison and the
 * message tests. Binary input that an encoder would not write is spelled in hex and laid out by
 * assemble(), where a Layout can falsify offsets and trailer fields. Results are mostly compared
 * through Same(), which is stricter about doubles than plain equality yet accepts NaN for NaN.
 * Checks that need python3 are skipped when it is missing.
 */
#include "platform/plist.h"
#include "platform/plist/binary_message.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace svx::platform::plist {
namespace {

using Bytes = Value::Data;
constexpr auto kInt64Min = std::numeric_limits<long long>::min();
constexpr auto kInt64Max = std::numeric_limits<long long>::max();
constexpr auto kUInt64Max = std::numeric_limits<unsigned long long>::max();
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Equality that tells a real from an integer, NaN from a number and -0.0 from 0.0; Int and UInt
// are the same when they hold the same number (the binary form does not say which).
bool sameValue(const Value& a, const Value& b) {
    using K = Value::Kind;
    const auto isInteger = [](const Value& v) { return v.kind() == K::Int || v.kind() == K::UInt; };
    // Integers are settled before the kinds are compared: an Int and a UInt that both hold 5
    // differ in kind, although 5 is written as 10 05 either way.
    if (isInteger(a) && isInteger(b))
        return a == b;
    if (a.kind() != b.kind())
        return false;
    const auto sameDouble = [](double x, double y) {
        // NaN compares unequal even to itself, hence the isnan test; 0.0 == -0.0 is true, hence
        // the signbit test. The sign and payload of a NaN are ignored.
        return (std::isnan(x) && std::isnan(y)) || (x == y && std::signbit(x) == std::signbit(y));
    };
    switch (a.kind()) {
        case K::Real:
            return sameDouble(*a.asReal(), *b.asReal());
        case K::Date:
            return sameDouble(a.asDate()->secondsSinceReferenceDate, b.asDate()->secondsSinceReferenceDate);
        // Containers are walked here instead of being handed to ==, so that the rules for doubles
        // and integers hold at every depth.
        case K::Array:
            if (a.size() != b.size())
                return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!sameValue(a.at(i), b.at(i)))
                    return false;
            return true;
        case K::Dict:
            if (a.size() != b.size())
                return false;
            // One direction is enough: with equal sizes and unique keys, b can have no extra key
            // once all keys of a are found in it.
            for (const auto& [key, value] : *a.asDict())
                if (!b.contains(key) || !sameValue(value, b[key]))
                    return false;
            return true;
        default:
            return a == b;
    }
}

::testing::AssertionResult Same(const Value& expected, const Value& actual) {
    // Returning an AssertionResult instead of a bool lets a failing EXPECT_TRUE print both trees.
    if (sameValue(expected, actual))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected\n"
                                         << expected.description() << "\nbut got\n"
                                         << actual.description();
}

// Turns pairs of hex digits into bytes, ignoring spaces: "D2 01" gives {0xD2, 0x01}. The text must
// hold only hex digits and spaces, with an even number of digits; a last digit without a partner
// adds no byte.
Bytes hex(std::string_view text) {
    Bytes out;
    // Holds the first digit of a pair; -1 means that none is waiting, which no digit value can be
    // confused with.
    int high = -1;
    for (char c : text) {
        if (c == ' ')
            continue;
        // In ASCII the digits sort below the letters, so one comparison splits them. Setting bit
        // 0x20 folds upper case to lower: 'D' becomes 'd', and 'd' - 'a' + 10 is 13.
        const int nibble = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
        if (high < 0) {
            high = nibble;
        } else {
            // For "D2" the waiting 13 is shifted to 0xD0 and joined with 2.
            out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
            high = -1;
        }
    }
    return out;
}

// Gives a view into the string, not a copy. A temporary may be passed only when the span is used
// up within the same full expression, as in decode(span(...)).
std::span<const std::uint8_t> span(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

Value nestedArrays(int depth) {
    Value v(Value::Array{});
    // Starts at 1 because the empty array made above is already one level: depth 3 wraps twice and
    // yields [[[]]].
    for (int i = 1; i < depth; ++i)
        v = Value(Value::Array{v});
    return v;
}

// Builds a binary list from raw objects; the layout fields override what a writer would put in
// the offset table and trailer.
struct Layout {
    std::optional<unsigned> offsetSize{};  // default: the smallest that holds the offsets
    // Only recorded in the trailer. The references inside the objects are spelled out by the
    // caller and must already have this width, unless the mismatch is the point.
    unsigned refSize = 1;
    // Left unset, these become the number of table entries, object 0 and the position right behind
    // the objects.
    std::optional<std::uint64_t> numObjects{}, top{}, tableOffset{};
    std::vector<std::uint64_t> offsets{};  // replaces the real offsets when not empty
};

// Writes the most significant byte first. A value too large for the width loses its upper bytes,
// and width 0 writes nothing, which the case with offset size 0 relies on.
void appendBE(Bytes& out, std::uint64_t value, unsigned width) {
    // Counting down with i-- > 0 stops at 0 without wrapping the unsigned index. Bytes beyond the
    // eighth are written as 0, because shifting a 64-bit value by 64 or more is undefined; width 9
    // therefore gives one zero and then the eight bytes.
    for (unsigned i = width; i-- > 0;)
        out.push_back(i < 8 ? static_cast<std::uint8_t>(value >> (8 * i)) : 0);
}

// Lays out header, objects, offset table and trailer in that order. Objects are numbered by their
// place in the vector, so the references in their hex must be chosen to match.
Bytes assemble(const std::vector<Bytes>& objects, const Layout& layout = {}) {
    Bytes out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<std::uint64_t> offsets;
    for (const Bytes& o : objects) {
        // Taken before the object is appended, so it is the object's start: objects of 4, 3 and 2
        // bytes get the offsets 8, 12 and 15.
        offsets.push_back(out.size());
        out.insert(out.end(), o.begin(), o.end());
    }
    // Only the table changes; the objects stay where they are. That lets several numbers name one
    // object, or an entry point into the middle of another object or outside the object area.
    if (!layout.offsets.empty())
        offsets = layout.offsets;
    const std::uint64_t tableOffset = out.size();
    // The position of the table bounds the real offsets, since every object starts before it: 255
    // still takes one byte, 256 takes two and 65536 takes four. Replaced offsets do not influence
    // the choice.
    const unsigned offsetSize = layout.offsetSize.value_or(tableOffset <= 0xFF     ? 1
                                                           : tableOffset <= 0xFFFF ? 2
                                                                                   : 4);
    for (std::uint64_t offset : offsets)
        appendBE(out, offset, offsetSize);
    out.insert(out.end(), 6, 0);
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(offsetSize));
    out.push_back(static_cast<std::uint8_t>(layout.refSize));
    // Counts table entries, not objects, so replacing the offsets changes the count too: six
    // entries over a single object give 6.
    appendBE(out, layout.numObjects.value_or(offsets.size()), 8);
    appendBE(out, layout.top.value_or(0), 8);
    appendBE(out, layout.tableOffset.value_or(tableOffset), 8);
    return out;
}

// The single object has number 0 and starts at offset 8, so "A1 00" is an array that holds itself,
// and with one-byte offsets the table starts right behind the object.
Bytes one(std::string_view objectHex, const Layout& layout = {}) {
    return assemble({hex(objectHex)}, layout);
}

// A chain of `arrays` one-element arrays around `false`.
Bytes chain(int arrays) {
    std::vector<Bytes> objects;
    // Object i - 1 refers to object i, and `false` comes last with the number `arrays`. References
    // take two bytes because the numbers can pass 255: chain(2) is A1 00 01, A1 00 02, 08.
    for (int i = 1; i <= arrays; ++i)
        objects.push_back({0xA1, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)});
    objects.push_back({0x08});
    return assemble(objects, {.refSize = 2});
}

// The name labels failures and also becomes part of a file name in the exchange with plistlib, so
// names must be unique and hold no slash.
struct Case {
    const char* name;
    Value value;
    bool noXML = false;  // holds null or a character XML cannot carry
};

// Mirrored by CASES in testdata/plist/plist_interop.py.
std::vector<Case> cases() {
    Value::Array longArray, manyObjects;
    Value::Dict wideDict;
    // Twenty entries are more than the 14 that fit into the low half of a marker byte, so the
    // count follows as an integer object; the long array starts with AF 10 14.
    for (int i = 0; i < 20; ++i) {
        longArray.emplace_back(i);
        char key[8];
        std::snprintf(key, sizeof key, "key%02d", i);
        wideDict.emplace(key, Value(i));
    }
    // The strings all differ, so sharing equal leaves cannot reduce them. With the array itself
    // that makes 301 objects, too many for one-byte references.
    for (int i = 0; i < 300; ++i)
        manyObjects.emplace_back("s" + std::to_string(i));
    // Holds every byte value twice, 512 bytes in all, so that the length itself needs a two-byte
    // integer: 4F 11 02 00.
    Bytes twice256;
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 256; ++i)
            twice256.push_back(static_cast<std::uint8_t>(i));

    // Many entries sit where the written form changes: 255, 65535 and 4294967295 are the largest
    // integers of one, two and four bytes, and 1 << 63 is the first that a signed 64-bit integer
    // cannot hold. Characters above U+FFFF need a surrogate pair in the binary form, and markup
    // characters need escaping in XML. Of the dates, -978307200 is the start of 1970, -31622400
    // that of 2000 (366 days before the reference date), and -63113904000 that of year 1.
    return {
        {"integers", Value(Value::Dict{{"zero", Value(0)},
                                       {"byte", Value(255)},
                                       {"short", Value(65535)},
                                       {"word", Value(4294967295ll)},
                                       {"wide", Value(4294967296ll)},
                                       {"minus one", Value(-1)},
                                       {"min", Value(kInt64Min)},
                                       {"max", Value(kInt64Max)},
                                       {"above max", Value(1ull << 63)},
                                       {"umax", Value(kUInt64Max)}})},
        {"reals", Value(Value::Array{Value(0.0), Value(-2.5), Value(0.1), Value(1e300), Value(-1.25e-300),
                                     Value(5e-324), Value(kInf), Value(-kInf), Value(kNaN)})},
        {"booleans", Value(Value::Array{Value(true), Value(false)})},
        {"strings", Value(Value::Array{Value(""), Value("plain"), Value("a string longer than fifteen bytes"),
                                       Value("caf\u00e9"), Value("\u65e5\u672c\u8a9e"),
                                       Value("clef \U0001D11E and grin \U0001F600"),
                                       Value("mixed \u00e9\u00e8 over fifteen units long \U0001F600"),
                                       Value("tab\tline\nbreak"), Value("<&>\"' ]]>")})},
        {"dates", Value(Value::Array{Value(Date{0}), Value(Date{-978307200}), Value(Date{-31622400}),
                                     Value(Date{700000000}), Value(Date{-63113904000})})},
        {"data", Value(Value::Array{Value(Bytes{}), Value(Bytes{0, 1, 2, 255}), Value(twice256)})},
        {"containers",
         Value(Value::Dict{
             {"empty array", Value(Value::Array{})},
             {"empty dict", Value(Value::Dict{})},
             {"", Value("empty key")},
             {"nested",
              Value(Value::Array{Value(Value::Array{Value(Value::Array{Value(Value::Dict{
                  {"k", Value(Value::Array{Value(1), Value(Value::Dict{{"x", Value("deep")}})})}})})})})},
             {"long array", Value(longArray)},
             {"wide dict", Value(wideDict)}})},
        {"many objects", Value(manyObjects)},
        {"top level string", Value("just a string")},
        {"null in array", Value(Value::Array{Value(), Value(1)}), true},
    };
}

// Builds the whole table again and returns a copy, as the table is gone once the loop ends. A name
// that is not in it aborts the test program instead of failing one test.
Value caseNamed(std::string_view name) {
    for (const Case& c : cases())
        if (c.name == name)
            return c.value;
    std::abort();
}

// Owns a new directory for the length of a scope and deletes it with its contents at the end. Keep
// one object per directory: a copy would hold the same path, and whichever went first would delete
// the files under the other.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "svx-plist-XXXXXX").string();
        // mkdtemp overwrites the six X in place, so it needs a writable string, and `pattern`
        // holds the real name only after the call.
        if (mkdtemp(pattern.data()) == nullptr)
            std::abort();
        m_path = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

// A file that cannot be opened yields no bytes, which decode then reports as corrupt. The stream
// buffer iterators pass on every byte, whitespace included.
Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// ---------------------------------------------------------------------------------------------

TEST(PlistTest, RoundTripsThroughBothForms) {
    std::vector<Case> all = cases();
    // plistlib writes -0.0 as 0.0 in binary, so it stays out of the shared table.
    all.push_back({"negative zero", Value(-0.0)});
    // XML readers turn a raw CR or CRLF into LF, so this comes back intact only if the encoder
    // writes CR in a form that escapes that step, as the reference &#13; does.
    all.push_back({"line ends", Value("cr\r lf\n crlf\r\n")});
    // The explicit length keeps the NUL and the b behind it; a plain literal would end at the NUL.
    all.push_back({"NUL inside a string", Value(Value::Array{Value(std::string("a\0b", 3))}), true});
    // XML dates carry whole seconds, so -1.5 would come back as -2. The null next to it makes the
    // XML encoder refuse the array, which leaves the fraction to be checked in the binary form
    // alone.
    all.push_back({"fractional date", Value(Value::Array{Value(Date{-1.5}), Value()}), true});
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        const auto binary = encodeBinary(c.value);
        // The streamed text is evaluated only when the assertion fails, so error() is not called
        // on a result that holds a value. The other assertions here rely on the same.
        ASSERT_TRUE(binary) << binary.error().description();
        const auto fromBinary = decode(*binary);
        ASSERT_TRUE(fromBinary) << fromBinary.error().description();
        EXPECT_TRUE(Same(c.value, *fromBinary));

        const auto xml = encodeXML(c.value);
        // For such a case the refusal is the expected result, and there is no text to decode.
        if (c.noXML) {
            ASSERT_FALSE(xml);
            EXPECT_EQ(xml.error().code(), kPlistErrorNotEncodable);
            continue;
        }
        ASSERT_TRUE(xml) << xml.error().description();
        const auto fromXML = decode(span(*xml));
        ASSERT_TRUE(fromXML) << fromXML.error().description() << "\n" << *xml;
        EXPECT_TRUE(Same(c.value, *fromXML)) << *xml;
    }
}

TEST(PlistBinaryTest, AppendsBehindWhatTheBufferHolds) {
    const Value value(Value::Dict{{"k", Value("v")}, {"n", Value(7)}});
    Value::Data out{1, 2, 3};
    ASSERT_TRUE(appendBinary(value, out));
    EXPECT_EQ(Value::Data(out.begin(), out.begin() + 3), (Value::Data{1, 2, 3}));
    // The offsets in the appended list must count from where the list begins, not from the start
    // of the buffer; counted from the buffer, they would be 3 too high and the bytes would differ.
    EXPECT_EQ(Value::Data(out.begin() + 3, out.end()), encodeBinary(value).value());

    Value::Data unchanged{9};
    EXPECT_FALSE(appendBinary(Value(std::string("\xff")), unchanged));  // not UTF-8
    // A refused value must leave no partial output behind.
    EXPECT_EQ(unchanged, Value::Data{9});
}

// The codec keeps its working tables per thread between runs: what a large or refused document
// left there must not change the next one, which codes as on a thread that never coded before.
TEST(PlistBinaryTest, EachDocumentCodesAsOnAFreshThread) {
    const std::vector<Case> all = cases();
    // Each case is encoded on a thread of its own, which therefore starts without tables from an
    // earlier run. Joining before the next one starts means that no two threads run at once and
    // that the captured references stay valid.
    std::vector<Bytes> fresh(all.size());
    for (std::size_t i = 0; i < all.size(); ++i)
        std::thread([&] { fresh[i] = encodeBinary(all[i].value).value(); }).join();

    // Every dictionary has its own key and number, so no leaves can be shared: 1 + 3 * 20,000 =
    // 60,001 objects.
    Value::Array many;
    for (int i = 0; i < 20000; ++i)
        many.push_back(Value(Value::Dict{{"n" + std::to_string(i), Value(i)}}));
    // The large and the refused run have to happen on the thread that runs the loop below, since
    // the tables are kept per thread.
    const Bytes large = encodeBinary(Value(many)).value();
    ASSERT_TRUE(decode(large));
    Bytes refused = large;
    refused.resize(refused.size() - 40);  // the trailer gone
    ASSERT_FALSE(decode(refused));

    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].name);
        const auto binary = encodeBinary(all[i].value);
        ASSERT_TRUE(binary);
        // Compares bytes and not only values: an entry left over from an earlier document could
        // change the numbering or the sharing of objects while the list still decoded to the same
        // tree.
        EXPECT_EQ(*binary, fresh[i]);
        const auto back = decode(*binary);
        ASSERT_TRUE(back) << back.error().description();
        EXPECT_TRUE(Same(all[i].value, *back));
    }
}

// A message-sized document decodes its values into one block, a large one each on its own: either
// way a part kept from it outlives the document, the decoding thread and the rest of the tree.
TEST(PlistBinaryTest, ValuesKeptFromADocumentOutliveTheRest) {
    // One size for each way of holding the values, so both must stay in the list. "key7", picked
    // out below, exists in either.
    for (int entries : {20, 2000}) {
        SCOPED_TRACE(entries);
        Value::Dict dict;
        for (int i = 0; i < entries; ++i)
            dict.emplace("key" + std::to_string(i), Value("value " + std::to_string(i) + std::string(40, 'z')));
        const Bytes bytes = encodeBinary(Value(dict)).value();
        Value one, tree;
        std::thread([&] {
            Result<Value> decoded = decode(bytes);
            // An ASSERT in here leaves only the lambda, not the test. After a failed decode `tree`
            // and `one` stay null, and the comparisons below fail as well.
            ASSERT_TRUE(decoded) << decoded.error().description();
            tree = *decoded;
            // Both are copied out before `decoded` and its thread end, so what is compared later
            // no longer has the result behind it.
            one = (*decoded)["key7"];
        }).join();
        EXPECT_EQ(tree, Value(dict));
        // Lets go of the rest of the tree. From here on `one` alone must keep its text alive.
        tree = Value();
        EXPECT_EQ(one, Value("value 7" + std::string(40, 'z')));
    }
}

TEST(PlistTest, AgreesWithPlistlibBothWays) {
    // The shell's status is nonzero both when python3 is missing and when it cannot import the
    // module.
    if (std::system("python3 -c 'import plistlib' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no python3 with plistlib";
    const TempDir dir;
    const std::vector<Case> all = cases();
    for (const Case& c : all) {
        // The script finds its input by these names. It is given only the directory, checks the
        // files starting with "ours." and leaves its own under "theirs.", which are read further
        // down.
        const std::string stem = std::string("ours.") + c.name;
        writeFile(dir.path() / (stem + ".bin"), encodeBinary(c.value).value());
        if (!c.noXML)
            writeFile(dir.path() / (stem + ".xml"), span(encodeXML(c.value).value()));
    }

    // Standard error is joined to standard output so that a Python traceback ends up in the
    // failure message. The quotes keep paths with spaces in one piece.
    const std::string command =
        "python3 '" SVX_TESTDATA_DIR "/plist/plist_interop.py' '" + dir.path().string() + "' 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buf[4096];
    // Reads to the end before pclose; a script with much to print would otherwise block on a full
    // pipe while the test waited for it.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;)
        output.append(buf, n);
    const int status = pclose(pipe);
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is asked first. A script
    // ended by a signal counts as failed.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "plistlib disagrees with our encoder:\n"
                                                               << output;

    for (const Case& c : all) {
        for (const char* suffix : {".xml", ".bin"}) {
            SCOPED_TRACE(std::string(c.name) + suffix);
            const auto path = dir.path() / (std::string("theirs.") + c.name + suffix);
            const bool written = std::string_view(suffix) == ".bin" || !c.noXML;  // null has a binary form
            // Checks absence as well as presence: a value with null must give no XML file on the
            // other side either.
            ASSERT_EQ(std::filesystem::exists(path), written);
            if (!written)
                continue;
            const auto decoded = decode(readFile(path));
            ASSERT_TRUE(decoded) << decoded.error().description();
            EXPECT_TRUE(Same(c.value, *decoded));
        }
    }
}

TEST(PlistTest, DecodeTellsTheFormsApart) {
    EXPECT_TRUE(Same(Value(true), decode(encodeBinary(Value(true)).value()).value()));
    EXPECT_TRUE(Same(Value(true), decode(span(encodeXML(Value(true)).value())).value()));
    const std::string otherVersion = "bplist15" + std::string(40, '\0');
    // The magic alone decides this; the zeros behind it are not looked at, since decode returns
    // before either reader runs.
    EXPECT_EQ(decode(span(otherVersion)).error().code(), kPlistErrorUnsupported);
    // Empty input matches neither binary prefix, so it is the XML reader that reports it as
    // corrupt.
    EXPECT_EQ(decode({}).error().code(), kPlistErrorCorrupt);
}

TEST(PlistTest, RefusesWhatAFormCannotCarry) {
    struct Refusal {
        const char* name;
        Value value;
        std::optional<PlistErrorCode> binary, xml;  // nothing: encodes
    };
    // ED A0 80 would spell U+D800, a surrogate, which UTF-8 does not allow. The literal "a\x01" is
    // split from "b" because b is a hex digit and would join the escape. A date of 1e12 seconds
    // lies about 31,700 years after 2001, more than a four-digit year can express, while the
    // binary form simply stores the double.
    const Refusal refusals[] = {
        {"null", Value(), std::nullopt, kPlistErrorNotEncodable},
        {"invalid UTF-8", Value("\xC3("), kPlistErrorNotEncodable, kPlistErrorNotEncodable},
        {"encoded surrogate", Value("\xED\xA0\x80"), kPlistErrorNotEncodable, kPlistErrorNotEncodable},
        {"invalid UTF-8 key", Value(Value::Dict{{"\xFF", Value(1)}}), kPlistErrorNotEncodable,
         kPlistErrorNotEncodable},
        {"control character",
         Value("a\x01"
               "b"),
         std::nullopt, kPlistErrorNotEncodable},
        {"U+FFFF", Value("\xEF\xBF\xBF"), std::nullopt, kPlistErrorNotEncodable},
        {"NaN date", Value(Date{kNaN}), std::nullopt, kPlistErrorNotEncodable},
        {"date after year 9999", Value(Date{1e12}), std::nullopt, kPlistErrorNotEncodable},
        {"nesting beyond the limit", nestedArrays(kMaxDepth + 1), kPlistErrorTooDeep, kPlistErrorTooDeep},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const auto binary = encodeBinary(r.value);
        // The encoder must succeed exactly when no code is given. Asserting that first keeps
        // error() away from a successful result.
        ASSERT_EQ(binary.ok(), !r.binary);
        if (r.binary) {
            EXPECT_EQ(binary.error().code(), *r.binary);
        }
        const auto xml = encodeXML(r.value);
        ASSERT_EQ(xml.ok(), !r.xml);
        if (r.xml) {
            EXPECT_EQ(xml.error().code(), *r.xml);
        }
    }
    // The limit itself is still allowed; the table above holds the first depth that is not.
    EXPECT_TRUE(encodeBinary(nestedArrays(kMaxDepth)));
    EXPECT_TRUE(encodeXML(nestedArrays(kMaxDepth)));
}

TEST(PlistTest, DictionaryKeysMustBeUnique) {
    // Refused rather than resolved: two readers picking different winners could be played off
    // against each other.
    const auto xml = decodeXML("<plist><dict><key>a</key><true/><key>a</key><false/></dict></plist>");
    EXPECT_EQ(xml.error().code(), kPlistErrorCorrupt);
    // "a" as an ASCII and as a UTF-16 string.
    const auto binary =
        decodeBinary(assemble({hex("D2 01 02 03 03"), hex("51 61"), hex("61 00 61"), hex("09")}));
    // In D2 01 02 03 03 both key references come first, then both values. The keys differ in
    // object number and in bytes, so only comparing the decoded text finds the duplicate.
    EXPECT_EQ(binary.error().code(), kPlistErrorCorrupt);
}

// ---------------------------------------------------------------------------------------------
// Binary form

// The object area of an encoded list: everything between the header and the offset table.
Bytes objectsOf(const Bytes& encoded) {
    std::uint64_t tableOffset = 0;
    // The last eight bytes of a list hold the table offset, most significant byte first. The input
    // must be a complete list; with fewer than eight bytes the subtraction would wrap.
    for (std::size_t i = encoded.size() - 8; i < encoded.size(); ++i)
        tableOffset = tableOffset << 8 | encoded[i];
    return Bytes(encoded.begin() + 8, encoded.begin() + static_cast<std::ptrdiff_t>(tableOffset));
}

TEST(PlistBinaryTest, WritesTheCompactObjectForms) {
    // The high half of a marker names the kind, the low half the size. For integers the size is a
    // power of two: 10, 11, 12 and 13 stand for 1, 2, 4 and 8 bytes. Negative numbers take eight
    // bytes because shorter ones are read as unsigned, and values above the signed range take
    // sixteen. UTF-16 strings count code units, so one emoji has length 2. A low half of F
    // announces a separate count, as in 5F 10 0F for fifteen characters. The root comes first, and
    // its references point to what follows.
    const struct {
        Value value;
        const char* objects;
    } forms[] = {
        {Value(), "00"},
        {Value(true), "09"},
        {Value(false), "08"},
        {Value(0), "10 00"},
        {Value(255), "10 FF"},
        {Value(256), "11 01 00"},
        {Value(65536), "12 00 01 00 00"},
        {Value(4294967296ll), "13 00 00 00 01 00 00 00 00"},
        {Value(-1), "13 FF FF FF FF FF FF FF FF"},
        {Value(kInt64Min), "13 80 00 00 00 00 00 00 00"},
        {Value(5u), "10 05"},
        {Value(kUInt64Max), "14 00 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF"},
        {Value(1.5), "23 3F F8 00 00 00 00 00 00"},
        {Value(Date{-1}), "33 BF F0 00 00 00 00 00 00"},
        {Value(Bytes{1, 2}), "42 01 02"},
        {Value("abc"), "53 61 62 63"},
        {Value("\u00e9"), "61 00 E9"},
        {Value("\U0001F600"), "62 D8 3D DE 00"},
        {Value(std::string(15, 'a')), "5F 10 0F 61 61 61 61 61 61 61 61 61 61 61 61 61 61 61"},
        {Value(Value::Array{}), "A0"},
        {Value(Value::Dict{}), "D0"},
        {Value(Value::Array{Value("a"), Value("a")}), "A2 01 01 51 61"},  // equal leaves written once
        {Value(Value::Dict{{"k", Value(1)}}), "D1 01 02 51 6B 10 01"},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.value.description());
        EXPECT_EQ(objectsOf(encodeBinary(f.value).value()), hex(f.objects));
    }
}

TEST(PlistBinaryTest, TrailerUsesTheSmallestWidths) {
    const auto trailer = [](const Value& v) {
        const Bytes b = encodeBinary(v).value();
        // The trailer ends with three eight-byte numbers, 24 bytes in all, which puts the
        // reference size at 25 and the offset size at 26 bytes from the end.
        return std::pair<int, int>(b[b.size() - 26], b[b.size() - 25]);  // offset size, reference size
    };
    EXPECT_EQ(trailer(Value(Value::Array{Value(1), Value("x")})), std::make_pair(1, 1));
    const Value many = caseNamed("many objects");  // 301 objects
    ASSERT_EQ(many.size(), 300u);
    // 301 objects are more than one-byte references can number, and with about 2,000 bytes of
    // objects the offsets need two bytes as well.
    EXPECT_EQ(trailer(many), std::make_pair(2, 2));
    // The data pushes the last offset past 65535, which takes four bytes, while three objects
    // still get by with one-byte references. The two widths are chosen independently.
    EXPECT_EQ(trailer(Value(Value::Array{Value(Bytes(70000)), Value(1)})), std::make_pair(4, 1));
}

TEST(PlistBinaryTest, DecodesWideAndSignedIntegers) {
    // A sixteen-byte integer is taken only if it fits 64 bits: an upper half of zeros leaves an
    // unsigned number in the lower half, an upper half of ones a negative one.
    const struct {
        const char* object;
        Value expected;
    } ints[] = {
        {"12 FF FF FF FF", Value(4294967295ll)},    // four bytes are unsigned
        {"13 FF FF FF FF FF FF FF FE", Value(-2)},  // eight bytes are signed
        {"14 00 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF", Value(kUInt64Max)},
        {"14 FF FF FF FF FF FF FF FF 80 00 00 00 00 00 00 00", Value(kInt64Min)},
        {"22 3F C0 00 00", Value(1.5)},  // a four-byte real
    };
    for (const auto& i : ints) {
        SCOPED_TRACE(i.object);
        const auto decoded = decodeBinary(one(i.object));
        ASSERT_TRUE(decoded) << decoded.error().description();
        EXPECT_TRUE(Same(i.expected, *decoded));
    }
}

TEST(PlistBinaryTest, RefusesHostileInput) {
    constexpr std::uint64_t kHuge = 1ull << 62;
    // one("08") puts the object at 8 and the table at 9, so an offset of 9 points into the table
    // itself. Counts of 7FFFFFFFFFFFFFFF test the arithmetic: as a UTF-16 length it means 2^64 - 2
    // bytes, and adding that to a position wraps to two bytes before it. Cycles are expected as
    // too deep and not as corrupt. Well-formed kinds or numbers that Value has no place for are
    // unsupported.
    const struct {
        const char* name;
        Bytes bytes;
        PlistErrorCode code;
    } hostile[] = {
        {"shorter than header and trailer", Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0x08, 0x08},
         kPlistErrorCorrupt},
        {"offset size 0", one("08", {.offsetSize = 0}), kPlistErrorCorrupt},
        {"offset size 9", one("08", {.offsetSize = 9}), kPlistErrorCorrupt},
        {"reference size 0", one("A1 00", {.refSize = 0}), kPlistErrorCorrupt},
        {"reference size 9", one("A1 00 00 00 00 00 00 00 00 00", {.refSize = 9}), kPlistErrorCorrupt},
        {"no objects", one("08", {.numObjects = 0}), kPlistErrorCorrupt},
        {"object count beyond the file", one("08", {.numObjects = kHuge}), kPlistErrorCorrupt},
        {"object count that overflows", one("08", {.numObjects = ~0ull}), kPlistErrorCorrupt},
        {"top object out of range", one("08", {.top = 1}), kPlistErrorCorrupt},
        {"offset table past the end", one("08", {.tableOffset = 1ull << 40}), kPlistErrorCorrupt},
        {"offset table that wraps around", one("08", {.tableOffset = ~0ull - 3}), kPlistErrorCorrupt},
        {"offset table inside the header", one("08", {.tableOffset = 4}), kPlistErrorCorrupt},
        {"offset into the offset table", one("08", {.offsets = {9}}), kPlistErrorCorrupt},
        {"offset into the header", one("08", {.offsets = {0}}), kPlistErrorCorrupt},
        {"array count past the end", one("AF 13 7F FF FF FF FF FF FF FF"), kPlistErrorCorrupt},
        {"dictionary count that overflows", one("DF 13 7F FF FF FF FF FF FF FF", {.refSize = 8}),
         kPlistErrorCorrupt},
        {"data length past the end", one("4F 10 FF 00"), kPlistErrorCorrupt},
        {"string length past the end", one("55 61 62"), kPlistErrorCorrupt},
        {"UTF-16 length that overflows", one("6F 13 7F FF FF FF FF FF FF FF"), kPlistErrorCorrupt},
        {"negative count", one("4F 13 FF FF FF FF FF FF FF FF"), kPlistErrorCorrupt},
        {"count that is not an integer", one("5F 51 61"), kPlistErrorCorrupt},
        {"truncated integer", one("13 00 01"), kPlistErrorCorrupt},
        {"truncated real", one("23 00 01"), kPlistErrorCorrupt},
        {"reference out of range", one("A1 05"), kPlistErrorCorrupt},
        {"self-referencing array", one("A1 00"), kPlistErrorTooDeep},
        {"two arrays holding each other", assemble({hex("A1 01"), hex("A1 00")}), kPlistErrorTooDeep},
        {"dictionary holding itself", assemble({hex("D1 01 00"), hex("50")}), kPlistErrorTooDeep},
        {"nesting beyond the limit", chain(kMaxDepth + 1), kPlistErrorTooDeep},
        {"128-bit integer above UINT64_MAX", one("14 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00"),
         kPlistErrorUnsupported},
        {"128-bit integer below INT64_MIN", one("14 FF FF FF FF FF FF FF FF 7F FF FF FF FF FF FF FF"),
         kPlistErrorUnsupported},
        {"256-bit integer", one("15 00"), kPlistErrorUnsupported},
        {"high surrogate at the end", one("61 D8 3D"), kPlistErrorCorrupt},
        {"high surrogate before a letter", one("62 D8 3D 00 41"), kPlistErrorCorrupt},
        {"lone low surrogate", one("61 DE 00"), kPlistErrorCorrupt},
        {"8-bit byte in an ASCII string", one("51 E9"), kPlistErrorCorrupt},
        {"integer key", assemble({hex("D1 01 02"), hex("10 01"), hex("10 02")}), kPlistErrorCorrupt},
        {"array key", assemble({hex("D1 01 01"), hex("A0")}), kPlistErrorCorrupt},
        {"unique identifier", one("80 01"), kPlistErrorUnsupported},
        {"set", one("C0"), kPlistErrorUnsupported},
        {"unknown marker", one("70"), kPlistErrorCorrupt},
        {"two-byte real", one("21 00 00"), kPlistErrorCorrupt},
        {"four-byte date", one("32 00 00 00 00"), kPlistErrorCorrupt},
        // Object 1's reference byte doubles as object 9 (0x09, true): overlapping objects would
        // let a small file claim far more elements than it holds.
        {"overlapping objects",
         assemble({hex("A2 01 02"), hex("A1 09")}, {.offsets = {8, 11, 12, 12, 12, 12, 12, 12, 12, 12}}),
         kPlistErrorCorrupt},
    };
    for (const auto& h : hostile) {
        SCOPED_TRACE(h.name);
        const auto decoded = decodeBinary(h.bytes);
        ASSERT_FALSE(decoded) << decoded->description();
        EXPECT_EQ(decoded.error().code(), h.code) << decoded.error().description();
        // The domain counts too, since a code has a meaning only within it.
        EXPECT_EQ(decoded.error().domain(), kPlistErrorDomain);
    }
    // Together with the refused chain(kMaxDepth + 1) this fixes what is counted: the arrays, not
    // the `false` at the end.
    EXPECT_TRUE(decodeBinary(chain(kMaxDepth)));
}

// Each of `depth` levels refers to the one below twice: 2^(depth + 1) - 1 values, depth + 1 objects.
Bytes doublingLevels(int depth) {
    std::vector<Bytes> levels;
    // Object i - 1 holds object i twice. Depth 2 gives A2 01 01, A2 02 02, 10 07: three objects
    // that stand for 1 + 2 + 4 = 7 values. References are one byte, so the depth must stay below
    // 256.
    for (int i = 1; i <= depth; ++i)
        levels.push_back({0xA2, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i)});
    levels.push_back({0x10, 0x07});
    return assemble(levels);
}

TEST(PlistBinaryTest, SharedObjectsDecodeOnceButCountTheirDepthAndTheirValues) {
    const auto dag = decodeBinary(doublingLevels(18));  // 524,287 values
    ASSERT_TRUE(dag) << dag.error().description();
    EXPECT_EQ(dag->at(0).asArray(), dag->at(1).asArray());  // one decoded value, shared
    const auto reencoded = encodeBinary(*dag);              // and written once again
    ASSERT_TRUE(reencoded);
    // Written out one by one, half a million values would need at least a byte each, so a size
    // this small shows that the sharing survived both directions.
    EXPECT_LT(reencoded->size(), 1000u);
    // One level more passes the limit; 80 levels (2^81 values in 250 bytes) is refused at once.
    for (int depth : {19, 80}) {
        // Depth 19 stands for 2^20 - 1 = 1,048,575 values. At depth 80 the values cannot be
        // visited one by one, and their number does not even fit 64 bits, so the count has to come
        // from the objects and stop at the limit.
        const auto bomb = decodeBinary(doublingLevels(depth));
        ASSERT_FALSE(bomb) << depth;
        EXPECT_EQ(bomb.error().code(), kPlistErrorTooLarge);
    }

    // [C, D] where C is a chain of `half` arrays and D a chain of `half` arrays ending in C: the
    // second path to C is 2 * half + 1 deep although C was first met shallow.
    const auto twoChains = [](int half) {
        // Two bytes, most significant first, to match the refSize given to assemble at the end.
        const auto ref = [](int i) {
            return Bytes{static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
        };
        std::vector<Bytes> objects = {{0xA2, 0x00, 0x01}};
        // D starts behind C and its `false`. With half = 2, C is objects 1 and 2, `false` is 3 and
        // D is 4 and 5, so the root reads A2 00 01 00 04.
        const Bytes d0 = ref(half + 2);
        objects[0].insert(objects[0].end(), d0.begin(), d0.end());
        for (int i = 0; i < half; ++i) {  // C: objects 1 .. half, then false at half + 1
            Bytes o = {0xA1};
            const auto r = ref(i + 2);
            o.insert(o.end(), r.begin(), r.end());
            objects.push_back(o);
        }
        objects.push_back({0x08});
        for (int i = 0; i < half; ++i) {  // D: objects half + 2 .. 2 * half + 1, the last refers to C
            Bytes o = {0xA1};
            // The last array of D leads back to object 1, the start of C; the others lead to their
            // successor.
            const auto r = ref(i + 1 < half ? half + 3 + i : 1);
            o.insert(o.end(), r.begin(), r.end());
            objects.push_back(o);
        }
        return assemble(objects, {.refSize = 2});
    };
    // With 200 the longer path has 401 arrays and must pass; with 300 it has 601 and must fail,
    // though the direct path through C has only 301. The test therefore needs a kMaxDepth from 401
    // to 600, and a decoder that reuses C must still add C's own depth to that of the new place.
    EXPECT_TRUE(decodeBinary(twoChains(200)));
    const auto tooDeep = decodeBinary(twoChains(300));
    ASSERT_FALSE(tooDeep);
    EXPECT_EQ(tooDeep.error().code(), kPlistErrorTooDeep);
}

// A writer may give one object several numbers (table entries with one offset): such a list
// decodes, each object once, and a cycle through a repeated offset is still a cycle.
// A message writes equal leaves each time they occur, yet a container shared in the tree once:
// both readers take it, and a decoded tree of shared levels stays small.
TEST(PlistBinaryTest, AMessageWritesEqualLeavesEachTimeButSharedContainersOnce) {
    const Value value(Value::Dict{
        {"a", Value("same")}, {"b", Value("same")}, {"c", Value(Value::Array{Value(1), Value(1)})}});
    Value::Data message;
    ASSERT_TRUE(appendBinaryMessage(value, message));
    // The second "same" costs five bytes and the second 1 two more, besides their table entries;
    // the encoder with shared leaves saves them.
    EXPECT_GT(message.size(), encodeBinary(value).value().size());
    EXPECT_TRUE(Same(value, decode(message).value()));

    const auto dag = decodeBinary(doublingLevels(18));
    ASSERT_TRUE(dag);
    Value::Data shared;
    ASSERT_TRUE(appendBinaryMessage(*dag, shared));
    EXPECT_LT(shared.size(), 1000u);

    // Placed behind the checks that need no Python, so those have already run when the rest is
    // skipped.
    if (std::system("python3 -c 'import plistlib' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no python3 with plistlib";
    const TempDir dir;
    writeFile(dir.path() / "message.bin", message);
    // Python loads the message and writes it again in its own layout. Comparing that second file
    // shows that plistlib read the same values, not merely that it accepted the bytes.
    const std::string command =
        "python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\")); "
        "plistlib.dump(d,open(sys.argv[2],\"wb\"),fmt=plistlib.FMT_BINARY)' '" +
        (dir.path() / "message.bin").string() + "' '" + (dir.path() / "theirs.bin").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    EXPECT_TRUE(Same(value, decode(readFile(dir.path() / "theirs.bin")).value()));
}

// A message body is written in one walk; its bytes are the encoder's own, and what that walk does
// not take (a container met twice, a string that is not UTF-8, nesting too deep) the encoder
// writes or refuses as before.
TEST(PlistBinaryTest, AMessageInOneWalkIsByteForByteTheEncodersMessage) {
    Value::Dict bodies;
    for (const Case& c : cases())
        bodies.emplace(c.name, c.value);
    Value::Dict wide;  // more than 255 objects and a data object past 64 KiB: wider references and offsets
    // Makes 403 objects with the data entry: the dictionary, 201 keys and 201 values.
    for (int i = 0; i < 200; ++i)
        wide.emplace("k" + std::to_string(i), Value(i % 3 == 0 ? Value(-i) : Value(std::to_string(i))));
    wide.emplace("zz big", Value(Bytes(70000, 0x5A)));
    const Value sharedArray(Value::Array{Value(1), Value("x")});
    // This variable holds the array too, although the array occurs only once in the body. Being
    // held in two places must not be taken for occurring twice in the tree.
    const Value keptElsewhere(Value::Array{Value(2)});
    // The dictionary around it is a level of its own, so this is one past the limit, and kMaxDepth
    // - 1 arrays are what just fits.
    Value::Dict deep{{"d", nestedArrays(kMaxDepth)}};

    const std::vector<std::pair<const char*, Value::Dict>> table = {
        {"every case at once", bodies},
        {"empty", {}},
        {"wide", wide},
        {"a container shared with a value outside", {{"a", keptElsewhere}, {"b", Value(3)}}},
        {"a container met twice", {{"a", sharedArray}, {"b", sharedArray}}},
        {"a container met twice deeper", {{"a", Value(Value::Array{sharedArray})}, {"b", sharedArray}}},
        {"nesting at the limit", {{"d", nestedArrays(kMaxDepth - 1)}}},
        {"nesting past the limit", deep},
        {"a value that is not UTF-8", {{"k", Value(std::string("\xC3\x28"))}}},
        {"a key that is not UTF-8", {{std::string("\xFF"), Value(1)}}},
    };
    for (const auto& [name, body] : table) {
        SCOPED_TRACE(name);
        // Runs once into an empty buffer and once behind three bytes, which would expose offsets
        // counted from the start of the buffer.
        for (const Bytes& prefix : {Bytes{}, Bytes{1, 2, 3}}) {
            // The first two go through the Value and the Dict overload; the third is filled by the
            // variant with tables and serves as the reference for both.
            Bytes oneWalk = prefix, ofDict = prefix, withTables = prefix;
            const auto a = appendBinaryMessage(Value(body), oneWalk);
            const auto b = appendBinaryMessage(body, ofDict);
            const auto c = appendBinaryMessageWithTables(Value(body), withTables);
            // All three must agree on success before the bytes or the errors are compared, as
            // error() has a meaning only after a refusal.
            ASSERT_EQ(bool(a), bool(c));
            ASSERT_EQ(bool(b), bool(c));
            EXPECT_EQ(oneWalk, withTables);
            EXPECT_EQ(ofDict, withTables);
            if (!c) {
                EXPECT_EQ(a.error().code(), c.error().code());
                EXPECT_EQ(b.error().code(), c.error().code());
                // A refusal gives back the buffer as it was. The two others were compared with
                // this one above, so the check covers them too.
                EXPECT_EQ(withTables, prefix);
                continue;
            }
            // The decoder expects the header at the front, so the prefix is cut off first.
            const auto decoded = decodeBinary(std::span(withTables).subspan(prefix.size()));
            ASSERT_TRUE(decoded) << decoded.error().description();
            EXPECT_TRUE(Same(Value(body), *decoded));
        }
    }
}

// A list is read first as a tree whose every object is met once; whatever it meets, the values or
// the error are those of the general way.
TEST(PlistBinaryTest, TheTreeWalkReadsWhatTheGeneralWayReads) {
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (const Case& c : cases()) {
        // Every case goes in twice: with equal leaves sharing an object, and as a message that
        // repeats them. The message is wrapped in a dictionary, so even a lone string sits inside
        // a container.
        inputs.emplace_back(std::string(c.name) + ", shared leaves", encodeBinary(c.value).value());
        Bytes message;
        ASSERT_TRUE(appendBinaryMessage(Value(Value::Dict{{"v", c.value}}), message));
        inputs.emplace_back(std::string(c.name) + ", message", message);
    }
    inputs.emplace_back("doubling levels", doublingLevels(18));
    inputs.emplace_back("doubling past the limit", doublingLevels(19));
    inputs.emplace_back("chain at the limit", chain(kMaxDepth - 1));
    inputs.emplace_back("chain past the limit", chain(kMaxDepth));
    inputs.emplace_back("one offset, many numbers",
                        assemble({hex("A3 01 02 04"), hex("D1 03 01"), hex("51 41")}, {.offsets = {8, 15, 15, 15, 12}}));
    inputs.emplace_back("cycle", assemble({hex("A1 00")}));
    inputs.emplace_back("key twice", assemble({hex("D2 01 01 02 02"), hex("51 41"), hex("10 05")}));
    inputs.emplace_back("keys out of order", assemble({hex("D2 01 02 03 04"), hex("51 42"), hex("51 41"), hex("10 01"), hex("10 02")}));
    inputs.emplace_back("a UTF-16 key", assemble({hex("D1 01 02"), hex("61 00 E9"), hex("10 05")}));
    inputs.emplace_back("a number as key", assemble({hex("D1 01 02"), hex("10 01"), hex("10 05")}));
    inputs.emplace_back("overlapping objects", assemble({hex("A2 01 01"), hex("51 41")}, {.offsets = {8, 11, 11}}));
    // The entry at index 1 is the message form of the first case, so the order of the insertions
    // above matters. It has to be a copy: adding to `inputs` in the loop can move its elements and
    // would leave a reference dangling.
    const Bytes valid = inputs[1].second;
    // Four masks per byte flip a low bit, a bit of the marker's upper half, the top bit and all
    // bits. That reaches sizes, kinds, references and trailer fields; whether a given flip still
    // decodes does not matter, only that both ways agree.
    for (std::size_t i = 0; i < valid.size(); ++i)
        for (std::uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
            Bytes flipped = valid;
            flipped[i] ^= mask;
            inputs.emplace_back("flip " + std::to_string(i) + "/" + std::to_string(mask), flipped);
        }

    for (const auto& [name, bytes] : inputs) {
        SCOPED_TRACE(name);
        const auto walked = decodeBinary(bytes);
        const auto general = decodeBinaryWithTables(bytes);
        ASSERT_EQ(bool(walked), bool(general));
        if (general) {
            EXPECT_TRUE(Same(*general, *walked));
        } else {
            EXPECT_EQ(walked.error().code(), general.error().code());
            // The text must match as well, so a caller cannot tell from an error which of the two
            // ways produced it.
            EXPECT_EQ(walked.error().localizedDescription(), general.error().localizedDescription());
        }
    }
}

TEST(PlistBinaryTest, TableEntriesThatShareAnOffsetAreOneObject) {
    // [x, x, {x: x}]: x ("A", at 15) has numbers 1, 2 and 3; the dictionary at 12 is number 4.
    const auto shared = decodeBinary(
        assemble({hex("A3 01 02 04"), hex("D1 03 01"), hex("51 41")}, {.offsets = {8, 15, 15, 15, 12}}));
    ASSERT_TRUE(shared) << shared.error().description();
    // The references differ in number but not in offset, so element, key and value must all come
    // out as the one string.
    EXPECT_EQ(*shared, Value(Value::Array{Value("A"), Value("A"), Value(Value::Dict{{"A", Value("A")}})}));

    // [{x: x}, {x: 5}, x]: x met first as a key, then as a value, a key again and an element.
    const auto keyFirst = decodeBinary(
        assemble({hex("A3 01 02 03"), hex("D1 03 03"), hex("D1 03 04"), hex("51 41"), hex("10 05")},
                 {.offsets = {8, 12, 15, 18, 20}}));
    ASSERT_TRUE(keyFirst) << keyFirst.error().description();
    EXPECT_EQ(*keyFirst, Value(Value::Array{Value(Value::Dict{{"A", Value("A")}}),
                                            Value(Value::Dict{{"A", Value(5)}}), Value("A")}));

    // More numbers than the object area has bytes: all of them one object.
    const auto fewBytes = decodeBinary(one("09", {.top = 5, .offsets = {8, 8, 8, 8, 8, 8}}));
    // The object area is a single byte while the table has six entries. A reader may therefore not
    // refuse a list merely because it has more numbers than object bytes.
    ASSERT_TRUE(fewBytes) << fewBytes.error().description();
    EXPECT_EQ(*fewBytes, Value(true));

    // Number 0 refers to number 1, but both entries say offset 8, so the array holds itself.
    // Looking at numbers alone, the two would seem to be different objects.
    const auto cycle = decodeBinary(assemble({hex("A1 01")}, {.offsets = {8, 8}}));
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error().code(), kPlistErrorTooDeep);
}

TEST(PlistBinaryTest, TruncatedOrFlippedInputNeverCrashes) {
    const Bytes valid = encodeBinary(caseNamed("containers")).value();
    // No shortened list may decode. The trailer is taken from the end, so a cut moves other bytes
    // into its place.
    for (std::size_t size = 0; size < valid.size(); ++size)
        EXPECT_FALSE(decodeBinary(std::span(valid).first(size))) << "prefix of " << size << " bytes";
    for (std::size_t i = 0; i < valid.size(); ++i) {
        for (std::uint8_t mask : {0x01, 0x10, 0x80, 0xFF}) {
            Bytes flipped = valid;
            flipped[i] ^= mask;
            // Many flips land in payload and still decode; what decodes must encode again.
            if (const auto decoded = decodeBinary(flipped)) {
                EXPECT_TRUE(encodeBinary(*decoded)) << i;
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------
// XML form

TEST(PlistXMLTest, WritesTabIndentedElements) {
    // The expected text is compared whole, so indentation, line ends and key order are fixed as
    // well. Date{-0.5} shows the rounding: cutting off the fraction would give midnight of
    // 2001-01-01, rounding down gives the second before it. Four data bytes fill one base64 group
    // and a part of the next, hence the two padding signs.
    const Value v(Value::Dict{{"a", Value(Value::Array{Value(1), Value("x & <y>")})},
                              {"b", Value(Value::Dict{})},
                              {"c", Value(Bytes{1, 2, 3, 4})},
                              {"d", Value(true)},
                              {"e", Value(Date{-0.5})},
                              {"f", Value(-1.5)},
                              {"g", Value(kUInt64Max)},
                              {"h", Value(-kInf)}});
    EXPECT_EQ(encodeXML(v).value(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>a</key>\n"
              "\t<array>\n"
              "\t\t<integer>1</integer>\n"
              "\t\t<string>x &amp; &lt;y&gt;</string>\n"
              "\t</array>\n"
              "\t<key>b</key>\n"
              "\t<dict/>\n"
              "\t<key>c</key>\n"
              "\t<data>AQIDBA==</data>\n"
              "\t<key>d</key>\n"
              "\t<true/>\n"
              "\t<key>e</key>\n"
              "\t<date>2000-12-31T23:59:59Z</date>\n"  // whole seconds, rounded down
              "\t<key>f</key>\n"
              "\t<real>-1.5</real>\n"
              "\t<key>g</key>\n"
              "\t<integer>18446744073709551615</integer>\n"
              "\t<key>h</key>\n"
              "\t<real>-infinity</real>\n"
              "</dict>\n"
              "</plist>\n");
}

TEST(PlistXMLTest, ReadsWhatWritersProduce) {
    // The internal subset hides "]>" in a quoted value and "]" in a comment, neither of which may
    // end the DOCTYPE. A raw CR becomes LF, while &#13; stays CR. "/w" carries twelve bits, the
    // byte FF and four left over. "2001Z" leaves out month, day and time, which default to the
    // start of the year, and 2004-02-29 is 1,154 days after the reference date, or 99,705,600
    // seconds. An integer -0 is plain 0, but a real -0.0 keeps its sign.
    const struct {
        const char* name;
        std::string text;
        Value expected;
    } inputs[] = {
        {"prolog and DOCTYPE",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Example//DTD PLIST//EN\" "
         "\"http://example.com/plist.dtd\">\n<plist version=\"1.0\">\n<string>x</string>\n</plist>\n",
         Value("x")},
        {"DOCTYPE with an internal subset",
         "<!DOCTYPE plist [ <!ENTITY e \"]>\"> <!-- ] --> ]><plist><true/></plist>", Value(true)},
        {"byte order mark, no prolog", "\xEF\xBB\xBF<plist><integer>1</integer></plist>", Value(1)},
        {"entities", "<plist><string>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#x1F600;</string></plist>",
         Value("<>&\"'AB\U0001F600")},
        {"CDATA and a comment in text", "<plist><string>a<![CDATA[<b>&amp;]]><!-- c -->d</string></plist>",
         Value("a<b>&amp;d")},
        {"line ends", "<plist><string>a\r\nb\rc&#13;</string></plist>", Value("a\nb\nc\r")},
        {"empty elements",
         "<plist><array><string/><dict/><array/><data/><string></string><true></true></array></plist>",
         Value(Value::Array{Value(""), Value(Value::Dict{}), Value(Value::Array{}), Value(Bytes{}), Value(""),
                            Value(true)})},
        {"integers",
         "<plist><array><integer> 42 </integer><integer>-9223372036854775808</integer>"
         "<integer>18446744073709551615</integer><integer>0x1f</integer><integer>+7</integer>"
         "<integer>-0</integer></array></plist>",
         Value(Value::Array{Value(42), Value(kInt64Min), Value(kUInt64Max), Value(31), Value(7), Value(0)})},
        {"reals",
         "<plist><array><real>nan</real><real>+infinity</real><real>-Infinity</real><real>inf</real>"
         "<real>-1.5e3</real><real>.5</real><real>5</real><real>-0.0</real></array></plist>",
         Value(Value::Array{Value(kNaN), Value(kInf), Value(-kInf), Value(kInf), Value(-1500.0), Value(0.5),
                            Value(5.0), Value(-0.0)})},
        {"dates",
         "<plist><array><date>2001-01-01T00:00:00Z</date><date>2000-12-31T23:59:59Z</date><date>2004-02-29Z</"
         "date>"
         "<date>2001Z</date><date>1970-01-01T00:00Z</date></array></plist>",
         Value(Value::Array{Value(Date{0}), Value(Date{-1}), Value(Date{99705600}), Value(Date{0}),
                            Value(Date{-978307200})})},
        {"data over lines without padding", "<plist><data>\n\tAAEC\n\t/w\n</data></plist>",
         Value(Bytes{0, 1, 2, 255})},
        {"attributes, spacing, comments",
         "<plist version = '1.0' ><dict >\n<key >k</key >\n<!-- note "
         "-->\n<string>v</string>\n<key/><false/></dict "
         "></plist >",
         Value(Value::Dict{{"k", Value("v")}, {"", Value(false)}})},
        {"processing instruction and trailing comment", "<plist><?pi x?><false/></plist>\n<!-- end -->\n",
         Value(false)},
    };
    for (const auto& in : inputs) {
        SCOPED_TRACE(in.name);
        const auto decoded = decodeXML(in.text);
        ASSERT_TRUE(decoded) << decoded.error().description();
        EXPECT_TRUE(Same(in.expected, *decoded));
    }
}

TEST(PlistXMLTest, RefusesMalformedInput) {
    // Supplies an intact frame, so that only the body can be the reason for a refusal. Cases about
    // the frame itself spell out their text.
    const auto pl = [](std::string body) { return "<plist version=\"1.0\">" + body + "</plist>"; };
    // Opens kMaxDepth + 1 arrays and closes none. Since the expected code is too deep and not
    // corrupt, the reader must stop at the limit on its way in, before it could notice the missing
    // end tags.
    std::string deep;
    for (int i = 0; i <= kMaxDepth; ++i)
        deep += "<array>";
    std::string many;  // with the array around them, one value more than the limit
    for (std::uint64_t i = 0; i < kMaxExpandedValues; ++i)
        many += "<true/>";
    // Corrupt stands for text that breaks the syntax, unsupported for well-formed text whose value
    // or encoding cannot be taken, such as UINT64_MAX + 1 or 1e999. C0 AF is a two-byte spelling
    // of the slash, which UTF-8 forbids. Five base64 symbols leave one over, and its six bits
    // cannot make a byte. The February 29 case needs a common year, as 2004 accepts that day.
    const struct {
        const char* name;
        std::string text;
        PlistErrorCode code;
    } bad[] = {
        {"empty input", "", kPlistErrorCorrupt},
        {"only a prolog", "<?xml version=\"1.0\"?>\n", kPlistErrorCorrupt},
        {"other encoding", "<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + pl("<true/>"),
         kPlistErrorUnsupported},
        {"root is not plist", "<dict/>", kPlistErrorCorrupt},
        {"empty plist element", "<plist/>", kPlistErrorCorrupt},
        {"plist without value", pl(""), kPlistErrorCorrupt},
        {"two values", pl("<true/><false/>"), kPlistErrorCorrupt},
        {"content after plist", pl("<true/>") + "x", kPlistErrorCorrupt},
        {"unclosed string", "<plist><string>abc", kPlistErrorCorrupt},
        {"unclosed array", "<plist><array><true/>", kPlistErrorCorrupt},
        {"mismatched end tag", pl("<string>a</key>"), kPlistErrorCorrupt},
        {"unknown element", pl("<foo/>"), kPlistErrorCorrupt},
        {"element inside string", pl("<string><b/></string>"), kPlistErrorCorrupt},
        {"text between elements", pl("<array>x<true/></array>"), kPlistErrorCorrupt},
        {"key without value", pl("<dict><key>a</key></dict>"), kPlistErrorCorrupt},
        {"value without key", pl("<dict><string>a</string></dict>"), kPlistErrorCorrupt},
        {"text in true", pl("<true>yes</true>"), kPlistErrorCorrupt},
        {"bad integer", pl("<integer>12a</integer>"), kPlistErrorCorrupt},
        {"empty integer", pl("<integer/>"), kPlistErrorCorrupt},
        {"bare sign", pl("<integer>-</integer>"), kPlistErrorCorrupt},
        {"hex prefix without digits", pl("<integer>0x</integer>"), kPlistErrorCorrupt},
        {"integer above UINT64_MAX", pl("<integer>18446744073709551616</integer>"), kPlistErrorUnsupported},
        {"integer below INT64_MIN", pl("<integer>-9223372036854775809</integer>"), kPlistErrorUnsupported},
        {"bad real", pl("<real>1.2.3</real>"), kPlistErrorCorrupt},
        {"exponent without digits", pl("<real>1e</real>"), kPlistErrorCorrupt},
        {"empty real", pl("<real></real>"), kPlistErrorCorrupt},
        {"real beyond double", pl("<real>1e999</real>"), kPlistErrorUnsupported},
        {"month 13", pl("<date>2001-13-01T00:00:00Z</date>"), kPlistErrorCorrupt},
        {"February 29 of a common year", pl("<date>2001-02-29T00:00:00Z</date>"), kPlistErrorCorrupt},
        {"date without Z", pl("<date>2001-01-01T00:00:00</date>"), kPlistErrorCorrupt},
        {"one-digit month", pl("<date>2001-1-01T00:00:00Z</date>"), kPlistErrorCorrupt},
        {"bad base64 symbol", pl("<data>A*==</data>"), kPlistErrorCorrupt},
        {"base64 after padding", pl("<data>AA==AA==</data>"), kPlistErrorCorrupt},
        {"stray base64 symbol", pl("<data>AAAAA</data>"), kPlistErrorCorrupt},
        {"unknown entity", pl("<string>&nbsp;</string>"), kPlistErrorCorrupt},
        {"unterminated entity", pl("<string>&amp</string>"), kPlistErrorCorrupt},
        {"surrogate reference", pl("<string>&#xD800;</string>"), kPlistErrorCorrupt},
        {"NUL reference", pl("<string>&#0;</string>"), kPlistErrorCorrupt},
        {"reference beyond Unicode", pl("<string>&#x110000;</string>"), kPlistErrorCorrupt},
        {"huge decimal reference", pl("<string>&#99999999999;</string>"), kPlistErrorCorrupt},
        {"invalid UTF-8", pl("<string>\xC3(</string>"), kPlistErrorCorrupt},
        {"overlong UTF-8", pl("<string>\xC0\xAF</string>"), kPlistErrorCorrupt},
        {"control character", pl("<string>\x01</string>"), kPlistErrorCorrupt},
        {"unterminated comment", "<plist><!-- x</plist>", kPlistErrorCorrupt},
        {"unterminated CDATA", pl("<string><![CDATA[x</string>"), kPlistErrorCorrupt},
        {"unterminated DOCTYPE", "<!DOCTYPE plist [ <plist><true/></plist>", kPlistErrorCorrupt},
        {"unquoted attribute", "<plist version=1.0><true/></plist>", kPlistErrorCorrupt},
        {"nesting beyond the limit", "<plist>" + deep, kPlistErrorTooDeep},
        {"more values than the limit", pl("<array>" + many + "</array>"), kPlistErrorTooLarge},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        const auto decoded = decodeXML(b.text);
        ASSERT_FALSE(decoded) << decoded->description();
        EXPECT_EQ(decoded.error().code(), b.code) << decoded.error().description();
    }

    const std::string valid = encodeXML(caseNamed("containers")).value();
    // Stops short of the last '>': with it the document is complete, and a prefix that lacks only
    // the final newline would rightly decode.
    for (std::size_t size = 0; size < valid.rfind('>'); ++size)
        EXPECT_FALSE(decodeXML(std::string_view(valid).substr(0, size))) << "prefix of " << size << " bytes";
    // Counterpart to the refused depth above: what the encoder writes at the limit, the decoder
    // must read.
    EXPECT_TRUE(decodeXML(encodeXML(nestedArrays(kMaxDepth)).value()));
}

}  // namespace
}  // namespace svx::platform::plist
