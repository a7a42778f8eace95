// Decoding one message-sized binary property list (a dictionary of 20 keys, 800 bytes) beside the
// C library of the format that Debian ships, both in this process on the same bytes.
#include <plist/plist.h>

#include <cstdio>
#include <string>

#include "comparison.h"
#include "platform/plist.h"

namespace plist = svx::platform::plist;
using svx::platform::Value;

namespace {

constexpr std::size_t kSize = 800;
constexpr int kDecodes = 100'000;

// 20 keys of strings, numbers and booleans, the last string padded to make the list kSize bytes.
Value::Data dictionary() {
    for (std::size_t pad = 0; pad < kSize; ++pad) {
        Value::Dict dict;
        for (int k = 0; k < 20; ++k) {
            char key[24];
            std::snprintf(key, sizeof key, "key-%02d", k);
            if (k % 4 == 0)
                dict.emplace(key, Value(k * 7919));
            else if (k % 4 == 1)
                dict.emplace(key, Value(k % 3 == 0));
            else
                dict.emplace(key, Value("value-" + std::to_string(k * 104729) +
                                        (k == 19 ? std::string(pad, 'x') : "")));
        }
        Value::Data bytes = *plist::encodeBinary(Value(std::move(dict)));
        if (bytes.size() == kSize)
            return bytes;
    }
    std::fprintf(stderr, "no dictionary makes %zu bytes\n", kSize);
    std::exit(1);
}

}  // namespace

int main() {
    const Value::Data bytes = dictionary();
    auto ours = [&]() -> std::optional<double> {
        const double start = svxbench::now();
        for (int i = 0; i < kDecodes; ++i)
            if (!plist::decodeBinary(bytes))
                return std::nullopt;
        return (svxbench::now() - start) / kDecodes;
    };
    auto library = [&]() -> std::optional<double> {
        const double start = svxbench::now();
        for (int i = 0; i < kDecodes; ++i) {
            plist_t root = nullptr;
            plist_from_bin(reinterpret_cast<const char*>(bytes.data()),
                           static_cast<std::uint32_t>(bytes.size()), &root);
            if (root == nullptr || plist_get_node_type(root) != PLIST_DICT || plist_dict_get_size(root) != 20)
                return std::nullopt;
            plist_free(root);
        }
        return (svxbench::now() - start) / kDecodes;
    };
    svxbench::run({"decode one 800 B dictionary", "the format's C library", ours, library});
}
