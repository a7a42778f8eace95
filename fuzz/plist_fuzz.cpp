// Decodes hostile bytes as a property list; whatever decodes must encode again and read back equal.
// The binary reader's tree walk must read what its general way reads (the same values, or the same
// error), and a message written in one walk must be the encoder's message byte for byte.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>

#include "platform/plist.h"
#include "platform/plist/binary_message.h"

namespace {

using svx::platform::Value;
namespace plist = svx::platform::plist;

[[noreturn]] void failure(const char* what) {
    std::fprintf(stderr, "plist_fuzz: %s\n", what);
    std::abort();
}

// Deep equality where NaN equals NaN and a real never equals an integer. Decoded binary lists may
// share sub-trees, so pairs of containers already found equal are remembered: comparing stays
// linear in the number of distinct objects.
class Comparer {
  public:
    explicit Comparer(bool wholeSecondDates) : m_wholeSecondDates(wholeSecondDates) {}

    bool same(const Value& a, const Value& b) {
        using K = Value::Kind;
        const auto isInteger = [](const Value& v) { return v.kind() == K::Int || v.kind() == K::UInt; };
        if (isInteger(a) && isInteger(b))
            return a == b;
        if (a.kind() != b.kind())
            return false;
        switch (a.kind()) {
            case K::Real:
                return sameDouble(*a.asReal(), *b.asReal());
            case K::Date: {
                double x = a.asDate()->secondsSinceReferenceDate;
                if (m_wholeSecondDates)
                    x = std::floor(x);  // the XML form keeps whole seconds
                return sameDouble(x, b.asDate()->secondsSinceReferenceDate);
            }
            case K::Array:
            case K::Dict:
                break;
            default:
                return a == b;
        }
        const std::pair<const void*, const void*> key =
            a.kind() == K::Array ? std::pair<const void*, const void*>(a.asArray(), b.asArray())
                                 : std::pair<const void*, const void*>(a.asDict(), b.asDict());
        if (m_proven.count(key) != 0)
            return true;
        if (a.size() != b.size())
            return false;
        if (a.kind() == K::Array) {
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!same(a.at(i), b.at(i)))
                    return false;
        } else {
            auto ia = a.asDict()->begin();
            for (auto ib = b.asDict()->begin(); ib != b.asDict()->end(); ++ia, ++ib)
                if (ia->first != ib->first || !same(ia->second, ib->second))
                    return false;
        }
        m_proven.insert(key);
        return true;
    }

  private:
    static bool sameDouble(double x, double y) { return (std::isnan(x) && std::isnan(y)) || x == y; }

    bool m_wholeSecondDates;
    std::set<std::pair<const void*, const void*>> m_proven;
};

// Number of nodes the value has as a tree (what XML would spell out), capped at `limit`.
std::size_t treeSize(const Value& v, std::size_t limit, std::unordered_map<const void*, std::size_t>& memo) {
    const void* key = v.asArray() != nullptr ? static_cast<const void*>(v.asArray()) : v.asDict();
    if (key == nullptr)
        return 1;
    if (auto it = memo.find(key); it != memo.end())
        return it->second;
    std::size_t n = 1;
    if (const Value::Array* a = v.asArray()) {
        for (const Value& e : *a)
            if ((n += treeSize(e, limit, memo)) >= limit)
                break;
    } else {
        for (const auto& [k, e] : *v.asDict())
            if ((n += 1 + treeSize(e, limit, memo)) >= limit)
                break;
    }
    n = n < limit ? n : limit;
    memo.emplace(key, n);
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto decoded = plist::decode({data, size});
    if (size >= 8 && std::memcmp(data, "bplist00", 8) == 0) {
        const auto general = plist::decodeBinaryWithTables({data, size});
        if (bool(general) != bool(decoded))
            failure("the tree walk and the general way disagree on whether a list reads");
        if (!general && (general.error().code() != decoded.error().code() ||
                         general.error().localizedDescription() != decoded.error().localizedDescription()))
            failure("the tree walk and the general way give different errors");
        if (general && !Comparer(false).same(*general, *decoded))
            failure("the tree walk and the general way read different values");
    }
    if (!decoded)
        return 0;

    // As a message body: one walk, the encoder's bytes.
    const Value body(Value::Dict{{"body", *decoded}});
    Value::Data oneWalk, withTables;
    const auto walked = plist::appendBinaryMessage(body, oneWalk);
    const auto tabled = plist::appendBinaryMessageWithTables(body, withTables);
    if (bool(walked) != bool(tabled) || oneWalk != withTables)
        failure("a message written in one walk is not the encoder's message");

    const auto binary = plist::encodeBinary(*decoded);
    if (!binary)
        failure("a decoded value does not encode as binary");
    const auto fromBinary = plist::decodeBinary(*binary);
    if (!fromBinary)
        failure("our binary output does not decode");
    if (!Comparer(false).same(*decoded, *fromBinary))
        failure("binary round trip changed the value");

    // XML spells shared sub-trees out in full; skip values that would be large written so (a
    // shared-reference input of a few hundred bytes would otherwise cost a second a run, and even
    // 10,000 nodes cost a third of one, which the fuzzer then favours).
    constexpr std::size_t kXMLNodeLimit = 2000;
    std::unordered_map<const void*, std::size_t> memo;
    if (treeSize(*decoded, kXMLNodeLimit, memo) >= kXMLNodeLimit)
        return 0;
    const auto xml = plist::encodeXML(*decoded);
    if (!xml) {
        // Null, characters XML cannot carry and dates outside years 1 to 9999 have no XML form.
        if (xml.error().code() != plist::kPlistErrorNotEncodable)
            failure("unexpected XML encoding error");
        return 0;
    }
    const auto fromXML = plist::decodeXML(*xml);
    if (!fromXML)
        failure("our XML output does not decode");
    if (!Comparer(true).same(*decoded, *fromXML))
        failure("XML round trip changed the value");
    return 0;
}
