/*
 * Turns a Value into a table of objects linked by index, and back. Writer adds children before the
 * container that refers to them, so the root is the last entry and its index becomes "top". Reader
 * starts at "top" and follows the indices recursively, checking each reference before it uses the
 * object. The public functions wrap the table in a binary property list, and the first error
 * anywhere ends the whole operation.
 */
#include "platform/keyed_archive.h"

#include <vector>

#include "platform/plist.h"

namespace svx::platform {

namespace {

// Written into each archive and required when reading: with another value, archives already stored
// are refused.
constexpr const char* kArchiver = "sorvex";

// Every failure found here has code 1, so only the description tells them apart.
Error invalid(std::string why) {
    return Error::withDescription(kKeyedArchiveErrorDomain, 1, std::move(why));
}

class Writer {
  public:
    // Returns the index of the added value. For {"a": 1} the table becomes "a" at 0, 1 at 1, and
    // at 2 a dictionary with keys [0] and values [1]; the result is 2. A value that occurs twice
    // gets two entries.
    Result<std::int64_t> add(const Value& value) {
        if (value.asString() || value.isNumber()) {
            m_objects.push_back(value);
            return static_cast<std::int64_t>(m_objects.size() - 1);
        }
        if (const auto* dict = value.asDict()) {
            Value::Array keys, values;
            for (const auto& [key, item] : *dict) {
                auto k = add(Value(key));
                // A failed key passes its error on to v, so the one check below covers both, and k
                // is read only when it holds an index.
                auto v = k ? add(item) : Result<std::int64_t>(k.error());
                if (!v)
                    return v.error();
                keys.emplace_back(*k);
                values.emplace_back(*v);
            }
            // Added after its children, so it refers only to smaller indices and a written table
            // cannot hold a cycle.
            m_objects.push_back(Value(Value::Dict{{"kind", Value("dictionary")},
                                                  {"keys", Value(std::move(keys))},
                                                  {"values", Value(std::move(values))}}));
            return static_cast<std::int64_t>(m_objects.size() - 1);
        }
        if (const auto* array = value.asArray()) {
            Value::Array items;
            for (const auto& item : *array) {
                auto i = add(item);
                if (!i)
                    return i.error();
                items.emplace_back(*i);
            }
            m_objects.push_back(
                Value(Value::Dict{{"kind", Value("array")}, {"items", Value(std::move(items))}}));
            return static_cast<std::int64_t>(m_objects.size() - 1);
        }
        return invalid(std::string("A keyed archive cannot hold a ") + value.kindName());
    }
    // Empties the writer, so it comes after the last add; the indices handed out stay right for
    // the moved table.
    Value::Array take() { return std::move(m_objects); }

  private:
    Value::Array m_objects;
};

// Serves one archive: the budget and the visiting marks cover the whole graph under the first
// read. It keeps a reference to the table, which has to outlive it.
class Reader {
  public:
    Reader(const Value::Array& objects, std::uint32_t allowed) : m_objects(objects), m_allowed(allowed) {
        // One mark per object, so the index check in read covers this vector as well.
        m_visiting.assign(objects.size(), false);
    }

    Result<Value> read(const Value& reference, std::size_t depth) {
        const auto index = reference.asIntegral();
        if (!index || *index < 0 || static_cast<std::uint64_t>(*index) >= m_objects.size())
            return invalid("A keyed archive refers to an object it does not hold");
        // The root is at depth 0, so depth 32 still passes and 33 is refused. This also bounds the
        // recursion of read through readDictionary and readArray.
        if (depth > KeyedArchive::kMaxDepth)
            return invalid("A keyed archive nests too deeply");
        // Shared objects are expanded at each reference: a budget keeps a small archive from
        // growing into a huge graph.
        if (++m_read > KeyedArchive::kMaxObjectsRead)
            return invalid("A keyed archive expands to too many objects");
        const auto at = static_cast<std::size_t>(*index);
        // Marks cover only the containers being read right now, not all those seen: an array that
        // names one object twice is fine, one that names itself is a cycle.
        if (m_visiting[at])
            return invalid("A keyed archive holds a cycle");
        const Value& object = m_objects[at];
        if (object.asString())
            return allow(KeyedArchive::String, object);
        if (object.isNumber())
            return allow(KeyedArchive::Number, object);
        const auto* fields = object.asDict();
        const auto* kind = fields ? object["kind"].asString() : nullptr;
        if (kind == nullptr)
            return invalid("A keyed archive holds an object of no known kind");
        // Strings and numbers returned above, since they refer to nothing and need no mark.
        m_visiting[at] = true;
        auto result = *kind == "dictionary" ? readDictionary(object, depth)
                      : *kind == "array"
                          ? readArray(object, depth)
                          : Result<Value>(invalid("A keyed archive holds an object of no known kind"));
        // Cleared once the subtree is done, so that a later sibling may refer to the same object.
        m_visiting[at] = false;
        return result;
    }

  private:
    // Kinds are single bits: with Dictionary | String = 5, a Number (2) gives 5 & 2 = 0 and is
    // refused.
    Result<Value> allow(KeyedArchive::Kind kind, const Value& value) const {
        if ((m_allowed & kind) == 0)
            return invalid("A keyed archive holds an object of a kind not allowed here");
        return value;
    }

    Result<Value> readDictionary(const Value& object, std::size_t depth) {
        // Checked before any child is read, so a kind not allowed costs no work on its contents.
        if ((m_allowed & KeyedArchive::Dictionary) == 0)
            return invalid("A keyed archive holds an object of a kind not allowed here");
        const auto* keys = object["keys"].asArray();
        const auto* values = object["values"].asArray();
        // Keys and values pair up by position, so lists of different length have no meaning.
        if (keys == nullptr || values == nullptr || keys->size() != values->size())
            return invalid("A keyed archive holds a malformed dictionary");
        Value::Dict dict;
        for (std::size_t i = 0; i < keys->size(); ++i) {
            // Keys go through read like any object: they count against the budget, and a
            // dictionary that is not empty needs String in the mask too.
            auto key = read((*keys)[i], depth + 1);
            if (!key)
                return key.error();
            const auto* name = key->asString();
            if (name == nullptr)
                return invalid("A keyed archive holds a dictionary key that is not a string");
            auto value = read((*values)[i], depth + 1);
            if (!value)
                return value.error();
            // A repeated key is no error; the later value replaces the earlier one.
            dict[*name] = std::move(*value);
        }
        return Value(std::move(dict));
    }

    Result<Value> readArray(const Value& object, std::size_t depth) {
        if ((m_allowed & KeyedArchive::Array) == 0)
            return invalid("A keyed archive holds an object of a kind not allowed here");
        const auto* items = object["items"].asArray();
        if (items == nullptr)
            return invalid("A keyed archive holds a malformed array");
        Value::Array array;
        for (const auto& item : *items) {
            auto value = read(item, depth + 1);
            if (!value)
                return value.error();
            array.push_back(std::move(*value));
        }
        return Value(std::move(array));
    }

    const Value::Array& m_objects;
    const std::uint32_t m_allowed;
    std::vector<bool> m_visiting;
    // Counts references followed, not distinct objects: one object named a thousand times adds a
    // thousand.
    std::size_t m_read = 0;
};

}  // namespace

Result<Value::Data> KeyedArchive::archive(const Value& root) {
    Writer writer;
    // The whole graph is added before the envelope is built, because "top" is known only then.
    auto top = writer.add(root);
    if (!top)
        return top.error();
    return plist::encodeBinary(Value(Value::Dict{{"archiver", Value(kArchiver)},
                                                 {"version", Value(1)},
                                                 {"top", Value(*top)},
                                                 {"objects", Value(writer.take())}}));
}

Result<Value> KeyedArchive::unarchive(std::span<const std::uint8_t> bytes, std::uint32_t allowed) {
    // Tested before decoding, so the decoder gets at most 1 MiB.
    if (bytes.size() > kMaxBytes)
        return invalid("A keyed archive is too large");
    auto decoded = plist::decodeBinary(bytes);
    if (!decoded)
        return invalid("A keyed archive is not a property list: " + decoded.error().localizedDescription());
    const Value& archive = *decoded;
    // The null results chain: fields are looked up only in a dictionary, and "objects" only when
    // "archiver" is a string.
    const auto* archiver = archive.asDict() ? archive["archiver"].asString() : nullptr;
    const auto* objects = archiver ? archive["objects"].asArray() : nullptr;
    // A version that is missing or not integral also differs from 1 and is refused.
    if (archiver == nullptr || *archiver != kArchiver || archive["version"].asIntegral() != 1 ||
        objects == nullptr)
        return invalid("Not a keyed archive");
    // The reader refers into decoded, which lives until this function returns.
    Reader reader(*objects, allowed);
    return reader.read(archive["top"], 0);
}

Result<Value::Dict> KeyedArchive::unarchiveStringDictionary(std::span<const std::uint8_t> bytes) {
    auto root = unarchive(bytes, Dictionary | String);
    if (!root)
        return root.error();
    // The mask also admits a plain string as the root, hence this check.
    auto dict = std::move(*root).takeDict();
    if (!dict)
        return invalid("A keyed archive's root is not a dictionary");
    // The mask lets nested dictionaries through, since it holds for every level: {"a": {}} passes
    // unarchive and is refused here.
    for (const auto& [key, value] : *dict) {
        if (value.asString() == nullptr)
            return invalid("A keyed archive's dictionary holds a value that is not a string");
    }
    return std::move(*dict);
}

}  // namespace svx::platform
