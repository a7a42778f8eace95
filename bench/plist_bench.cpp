// Property lists are the body of every message and every stored record. Our binary codec is held
// against python3's plistlib, timed inside its own interpreter (so its start-up does not count),
// on two loads: one 1 MB file of nested records, and 1,000 separate dictionaries of 20 keys (the
// size of a typical message body). Figures are per file and per dictionary.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comparison.h"
#include "platform/plist.h"

namespace plist = svx::platform::plist;
using svx::platform::Date;
using svx::platform::Value;

namespace {

// A target, not an exact size: nestedRecords() stops on an estimate from the mean record size, so
// the encoded file lands near this figure.
constexpr std::size_t kFileSize = 1024 * 1024;
constexpr int kDictionaries = 1000;

// A fixed sequence, so that every run measures the same bytes.
struct Sequence {
    // Must not be zero: the shifts and xors in next() turn zero into zero, so every later draw
    // would be zero too.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    // Takes one draw per letter, so the length asked for also decides what every later draw
    // returns. A draw of 27 gives 27 % 26 = 1, the letter 'b'.
    std::string word(std::size_t length) {
        std::string s;
        for (std::size_t i = 0; i < length; ++i)
            s += static_cast<char>('a' + next() % 26);
        return s;
    }
};

// Builds one record from the next draws of `seq`. The number of draws varies with the name branch
// and the subject length, so adding, removing or reordering a field changes all the records after
// it as well.
Value record(Sequence& seq, int id) {
    static const char* const kTags[] = {"inbox", "sent", "archived", "flagged", "draft", "spam", "muted"};
    Value::Array tags;
    for (int i = 0; i < 3; ++i)
        tags.emplace_back(kTags[seq.next() % 7]);
    Value::Array children;
    for (int i = 0; i < 2; ++i) {
        children.emplace_back(Value::Dict{
            {"handle", Value("mailto:" + seq.word(8) + "@example.com")},
            {"weight", Value(static_cast<long long>(seq.next() % 1000))},
            // Some names are not ASCII and travel as UTF-16.
            {"name", Value(seq.next() % 4 == 0 ? "Zo\u00eb " + seq.word(5) : seq.word(9))},
        });
    }
    std::vector<std::uint8_t> token(16);
    for (auto& b : token)
        b = static_cast<std::uint8_t>(seq.next());
    // The braces evaluate their elements from left to right, which keeps the order of the draws,
    // and so the record, the same under every compiler. The subject gets 12 to 41 letters.
    return Value(Value::Dict{
        {"id", Value(static_cast<long long>(id))},
        {"guid", Value(seq.word(24))},
        {"subject", Value(seq.word(12 + seq.next() % 30))},
        {"received", Value(Date{7e8 + static_cast<double>(seq.next() % 100000000)})},
        {"score", Value(static_cast<double>(seq.next() % 10000) / 7.0)},
        {"unread", Value(seq.next() % 2 == 0)},
        {"tags", Value(std::move(tags))},
        {"token", Value(std::move(token))},
        {"participants", Value(std::move(children))},
    });
}

// Records until the encoded file reaches kFileSize.
Value nestedRecords() {
    // Starts from the fixed state on each call, so the records don't depend on what else has drawn
    // numbers.
    Sequence seq;
    Value::Array records;
    std::size_t perRecord = 0;
    for (int id = 0;; ++id) {
        records.push_back(record(seq, id));
        // Encodes once, at the hundredth record, to learn the mean size; encoding after each
        // record would make the loop quadratic. Until then perRecord is zero and the test below
        // can't end the loop. If the 100 records took 30,000 bytes, the mean would be 300 and the
        // loop would stop at 3,496 records, the first count whose product reaches 1,048,576.
        if (id == 99)
            perRecord = plist::encodeBinary(Value(records))->size() / 100;
        if (perRecord != 0 && records.size() * perRecord >= kFileSize)
            break;
    }
    return Value(Value::Dict{{"version", Value(3)}, {"records", Value(std::move(records))}});
}

// Each dictionary has the keys key-00 to key-19: five integers, five booleans and ten strings of
// 10 to 29 letters, chosen by the key number modulo 4.
std::vector<Value> dictionaries() {
    Sequence seq;
    std::vector<Value> out;
    for (int d = 0; d < kDictionaries; ++d) {
        Value::Dict dict;
        for (int k = 0; k < 20; ++k) {
            char key[24];
            std::snprintf(key, sizeof key, "key-%02d", k);
            if (k % 4 == 0)
                dict.emplace(key, Value(static_cast<long long>(seq.next() % 100000)));
            else if (k % 4 == 1)
                dict.emplace(key, Value(seq.next() % 2 == 0));
            else
                dict.emplace(key, Value(seq.word(10 + seq.next() % 20)));
        }
        out.emplace_back(std::move(dict));
    }
    return out;
}

// plistlib over the same bytes. The file holds the lists one after the other, each after its
// length as four little-endian bytes; the script prints the seconds per list.
constexpr const char* kPythonScript = R"(
import plistlib, sys, timeit
mode, number, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
blob = open(path, 'rb').read()
lists, pos = [], 0
while pos < len(blob):
    n = int.from_bytes(blob[pos:pos + 4], 'little')
    lists.append(blob[pos + 4:pos + 4 + n])
    pos += 4 + n
if mode == 'decode':
    work = lambda: [plistlib.loads(b) for b in lists]
else:
    objects = [plistlib.loads(b) for b in lists]
    work = lambda: [plistlib.dumps(o, fmt=plistlib.FMT_BINARY, sort_keys=False) for o in objects]
work()
print(timeit.timeit(work, number=number) / (number * len(lists)))
)";

// The exit status is zero only if the shell finds the interpreter and the import succeeds, so one
// call covers both.
bool havePython() {
    return std::system("python3 -c 'import plistlib' >/dev/null 2>&1") == 0;
}

// Runs kPythonScript in a new interpreter and returns the seconds per list it prints. The script
// comes from the environment variable that main() sets beforehand: its own quotes and newlines
// then need no escaping for the shell. `path` stands between single quotes and must not contain
// one.
std::optional<double> python(const std::string& mode, int number, const std::string& path) {
    const std::string command =
        "python3 -c \"$SVX_BENCH_PY\" " + mode + " " + std::to_string(number) + " '" + path + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return std::nullopt;
    double seconds = 0;
    const bool read = std::fscanf(pipe, "%lf", &seconds) == 1;
    // pclose() comes first in the condition so that the child is waited for even when no number
    // was read. A number counts only if the script also exited with zero.
    return ::pclose(pipe) == 0 && read ? std::optional(seconds) : std::nullopt;
}

void writeLists(const std::string& path, const std::vector<Value::Data>& lists) {
    std::ofstream out(path, std::ios::binary);
    for (const Value::Data& list : lists) {
        const auto n = static_cast<std::uint32_t>(list.size());
        // Shifts rather than a copy of `n`, so the order is little-endian on any host, as the
        // script expects. A list of 800 bytes (0x320) is preceded by 20 03 00 00. The prefix
        // limits a list to what 32 bits can hold.
        const char length[4] = {static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                                static_cast<char>(n >> 24)};
        out.write(length, 4);
        out.write(reinterpret_cast<const char*>(list.data()), static_cast<std::streamsize>(n));
    }
}

// Calls `work` `number` times and divides by the items handled in total: 20 runs over 1,000
// dictionaries divide by 20,000. The first failing run gives up the whole measurement, so a
// partial time is never reported.
template <class Work>
std::optional<double> timed(int number, std::size_t perRun, Work work) {
    const double start = svxbench::now();
    for (int i = 0; i < number; ++i)
        if (!work())
            return std::nullopt;
    return (svxbench::now() - start) / (number * static_cast<double>(perRun));
}

}  // namespace

int main() {
    // A writable array, since mkdtemp() replaces the X's in place; the paths below are built from
    // the result.
    char dir[] = "/tmp/svx-plist-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr)
        return 1;
    ::setenv("SVX_BENCH_PY", kPythonScript, 1);
    const std::string filePath = std::string(dir) + "/records.bin";
    const std::string dictsPath = std::string(dir) + "/dictionaries.bin";

    // Both forms are kept: the encode rounds start from the values, the decode rounds from the
    // bytes. The files hold those same bytes, and for encoding the script decodes them before its
    // clock starts.
    const Value records = nestedRecords();
    const Value::Data file = *plist::encodeBinary(records);
    const std::vector<Value> dicts = dictionaries();
    std::vector<Value::Data> encodedDicts;
    for (const Value& d : dicts)
        encodedDicts.push_back(*plist::encodeBinary(d));
    writeLists(filePath, {file});
    writeLists(dictsPath, encodedDicts);
    std::fprintf(stderr, "records file: %zu bytes; dictionaries: %zu bytes each on average\n", file.size(),
                 [&] {
                     std::size_t total = 0;
                     for (const auto& d : encodedDicts)
                         total += d.size();
                     return total / encodedDicts.size();
                 }());

    const bool py = havePython();
    if (!py)
        std::fprintf(stderr, "python3 with plistlib is absent: the property-list comparisons are skipped\n");
    // Makes the reference side of a comparison. The inner lambda captures by copy because it
    // outlives this call and its parameters. Without Python it yields no figure, while our own
    // side is still measured.
    auto reference = [py](const char* mode, int number, const std::string& path) -> svxbench::Round {
        return [=]() -> std::optional<double> { return py ? python(mode, number, path) : std::nullopt; };
    };

    svxbench::run({"decode a 1 MB binary property list", "python3 plistlib",
                   [&] { return timed(5, 1, [&] { return plist::decodeBinary(file).ok(); }); },
                   reference("decode", 5, filePath)});
    svxbench::run({"encode a 1 MB binary property list", "python3 plistlib",
                   [&] { return timed(5, 1, [&] { return plist::encodeBinary(records).ok(); }); },
                   reference("encode", 5, filePath)});
    svxbench::run({"decode a dictionary of 20 keys (of 1,000)", "python3 plistlib",
                   [&] {
                       // The count passed here must match the loop inside, or the figure would not
                       // be per dictionary.
                       return timed(20, encodedDicts.size(), [&] {
                           for (const Value::Data& d : encodedDicts)
                               if (!plist::decodeBinary(d))
                                   return false;
                           return true;
                       });
                   },
                   reference("decode", 20, dictsPath)});
    svxbench::run({"encode a dictionary of 20 keys (of 1,000)", "python3 plistlib",
                   [&] {
                       return timed(20, dicts.size(), [&] {
                           for (const Value& d : dicts)
                               if (!plist::encodeBinary(d))
                                   return false;
                           return true;
                       });
                   },
                   reference("encode", 20, dictsPath)});
    // Has to follow the last comparison: each reference round starts an interpreter that opens its
    // file again.
    std::filesystem::remove_all(dir);
}
