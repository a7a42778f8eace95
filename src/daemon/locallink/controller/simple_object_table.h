// Two minimal tables of objects, flat arrays with linear search: SimpleUInt32ToObjectTable (port
// keys, SRTP SSRCs) and SimpleStringToObjectTable (device keys). A record embedded in its owner,
// used on the owner's thread, no locking. Each element holds one reference to its object; removal
// moves the last element into the hole; a full table doubles. Lookups take no reference and
// allocate nothing. `T` is any class with description(), or std::string.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/log.h"

namespace svx {

template <class T>
struct SimpleUInt32ToObjectTableElement {
    std::uint32_t key = 0;
    std::shared_ptr<T> object;
};

template <class T>
struct SimpleUInt32ToObjectTable {
    std::int32_t tableSize = 0;
    SimpleUInt32ToObjectTableElement<T>* elements = nullptr;
    std::int32_t elementCount = 0;
};

template <class T>
struct SimpleStringToObjectTableElement {
    std::string key;
    std::shared_ptr<T> object;
};

template <class T>
struct SimpleStringToObjectTable {
    std::int32_t tableSize = 0;
    SimpleStringToObjectTableElement<T>* elements = nullptr;
    std::int32_t elementCount = 0;
};

namespace detail {

inline constexpr const char* kSimpleTableLogCategory = "UTun";

// The texts of each table kind; every log line names its own table and operation.
template <class Key>
struct SimpleTableTexts;

template <>
struct SimpleTableTexts<std::uint32_t> {
    static constexpr const char* kSetName = "SimpleUInt32ToObjectTable_SetObjectForKey";
    static constexpr const char* kLookUpName = "SimpleUInt32ToObjectTable_ObjectForKey_NoRetain";
    static constexpr const char* kRemoveName = "SimpleUInt32ToObjectTable_RemoveObjectForKey";
    static constexpr const char* kEnumerateName = "SimpleUInt32ToObjectTable_EnumerateAndRemove";
    static constexpr const char* kReplacing = "UI32Table_Set: replacing object %s with %s";
    static constexpr const char* kNoMemory = "UI32Table_Set: cannot allocate memory for %s";
    static constexpr const char* kResize = "UI32Table_Set: table resize from %d to %d";
    static constexpr const char* kStored =
        "UI32Table_Set: key %08X at %d (total elements: %d) store object %s";
    static constexpr const char* kNotFound = "UI32Table_Remove: did not find %08X (from %d entries)";
    static constexpr const char* kRemoving = "UI32Table_Remove: removing %s @%d (from %d entries)";
};

template <>
struct SimpleTableTexts<std::string> {
    static constexpr const char* kSetName = "SimpleStringToObjectTable_SetObjectForKey";
    static constexpr const char* kLookUpName = "SimpleStringToObjectTable_ObjectForKey_NoRetain";
    static constexpr const char* kRemoveName = "SimpleStringToObjectTable_RemoveObjectForKey";
    static constexpr const char* kEnumerateName = "SimpleStringToObjectTable_EnumerateAndRemove";
    static constexpr const char* kReplacing = "StringTable_Set: replacing object %s with %s";
    static constexpr const char* kNoMemory = "StringTable_Set: cannot allocate memory for %s";
    static constexpr const char* kResize = "StringTable_Set: table resize from %d to %d";
    static constexpr const char* kStored =
        "StringTable_Set: key %s at %d (total elements: %d) store object %s";
    static constexpr const char* kNotFound = "StringTable_Remove: did not find %s (from %d entries)";
    static constexpr const char* kRemoving = "StringTable_Remove: removing %s @%d (from %d entries)";
};

// A text object shows as itself, any other as its description, none as "(null)".
template <class T>
std::string simpleTableObjectText(const std::shared_ptr<T>& object) {
    if (!object)
        return "(null)";
    if constexpr (std::is_same_v<T, std::string>)
        return *object;
    else
        return object->description();
}

template <class Table, class Key>
int simpleTableFind(const Table& table, const Key& key) {
    for (int i = 0; i < table.elementCount; ++i)
        if (table.elements[i].key == key)
            return i;
    return table.elementCount;
}

template <class Table>
bool simpleTableInit(Table& table, int capacity) {
    using Element = std::remove_pointer_t<decltype(table.elements)>;
    table.elementCount = 0;
    table.tableSize = 0;
    table.elements = capacity >= 1 ? new (std::nothrow) Element[static_cast<std::size_t>(capacity)] : nullptr;
    if (table.elements)
        table.tableSize = capacity;
    return table.elements != nullptr;
}

template <class Table>
void simpleTableFree(Table& table) {
    delete[] table.elements;
    table.elements = nullptr;
    table.tableSize = 0;
    table.elementCount = 0;
}

template <class Key, class Table, class T>
void simpleTableSet(Table& table, const Key& key, std::shared_ptr<T> object) {
    using Texts = SimpleTableTexts<Key>;
    using Element = std::remove_pointer_t<decltype(table.elements)>;
    if (!table.elements) {
        SVX_LOG_DEFAULT(kSimpleTableLogCategory, "%s: table empty", Texts::kSetName);
        return;
    }
    const std::string objectText = simpleTableObjectText(object);
    const int index = simpleTableFind(table, key);
    if (index < table.elementCount) {
        Element& element = table.elements[index];
        SVX_LOG_DEBUG(kSimpleTableLogCategory, Texts::kReplacing, simpleTableObjectText(element.object),
                      objectText);
        // The old object goes only once the table holds the new one: its teardown may look here.
        std::shared_ptr<T> old = std::exchange(element.object, std::move(object));
    } else {
        if (table.elementCount == table.tableSize) {
            const int grown = table.tableSize * 2;
            auto* larger = new (std::nothrow) Element[static_cast<std::size_t>(grown)];
            if (!larger) {
                SVX_LOG_DEFAULT(kSimpleTableLogCategory, Texts::kNoMemory, objectText);
                return;
            }
            SVX_LOG_DEBUG(kSimpleTableLogCategory, Texts::kResize, table.tableSize, grown);
            for (int i = 0; i < table.elementCount; ++i)
                larger[i] = std::move(table.elements[i]);
            delete[] table.elements;
            table.elements = larger;
            table.tableSize = grown;
        }
        Element& element = table.elements[table.elementCount];
        element.key = key;
        element.object = std::move(object);
        ++table.elementCount;
    }
    SVX_LOG_DEBUG(kSimpleTableLogCategory, Texts::kStored, key, index, table.elementCount, objectText);
}

template <class Key, class Table>
auto* simpleTableObjectForKey(const Table& table, const Key& key) {
    using Texts = SimpleTableTexts<Key>;
    if (!table.elements) {
        SVX_LOG_DEFAULT(kSimpleTableLogCategory, "%s: table empty", Texts::kLookUpName);
        return static_cast<decltype(table.elements->object.get())>(nullptr);
    }
    const int index = simpleTableFind(table, key);
    return index < table.elementCount ? table.elements[index].object.get() : nullptr;
}

// Takes element `index` out, moving the last element into its place; answers the object, whose
// reference the caller drops once the table is consistent again.
template <class Table>
auto simpleTableTakeElement(Table& table, int index) {
    auto object = std::move(table.elements[index].object);
    const int last = table.elementCount - 1;
    if (index != last)
        table.elements[index] = std::move(table.elements[last]);
    table.elements[last] = {};
    --table.elementCount;
    return object;
}

template <class Key, class Table>
void simpleTableRemove(Table& table, const Key& key) {
    using Texts = SimpleTableTexts<Key>;
    if (!table.elements) {
        SVX_LOG_DEFAULT(kSimpleTableLogCategory, "%s: table empty", Texts::kRemoveName);
        return;
    }
    const int index = simpleTableFind(table, key);
    if (index == table.elementCount) {
        SVX_LOG_DEBUG(kSimpleTableLogCategory, Texts::kNotFound, key, table.elementCount);
        return;
    }
    SVX_LOG_DEBUG(kSimpleTableLogCategory, Texts::kRemoving,
                  simpleTableObjectText(table.elements[index].object), index, table.elementCount);
    auto removed = simpleTableTakeElement(table, index);
}

template <class Key, class Table, class Callback>
void simpleTableEnumerateAndRemove(Table& table, Callback&& callback) {
    using Texts = SimpleTableTexts<Key>;
    if (!table.elements) {
        SVX_LOG_DEFAULT(kSimpleTableLogCategory, "%s: table empty", Texts::kEnumerateName);
        return;
    }
    // Removed objects live until the walk is over, so that their teardown sees a settled table.
    std::vector<decltype(table.elements->object)> removed;
    int i = 0;
    while (i < table.elementCount) {
        bool stop = false;
        bool remove = false;
        callback(table.elements[i].key, table.elements[i].object.get(), &stop, &remove);
        if (remove)
            removed.push_back(simpleTableTakeElement(table, i));  // the moved-in element is visited next
        else
            ++i;
        if (stop)
            break;
    }
}

}  // namespace detail

// --- 32-bit keys ---
// Allocates `capacity` (at least 1) elements; a failed allocation leaves a table that only logs.
template <class T>
void SimpleUInt32ToObjectTable_Init(SimpleUInt32ToObjectTable<T>* table, int capacity) {
    detail::simpleTableInit(*table, capacity);
}
// Frees the element array (and with it any reference still held).
template <class T>
void SimpleUInt32ToObjectTable_Free(SimpleUInt32ToObjectTable<T>* table) {
    detail::simpleTableFree(*table);
}
template <class T>
void SimpleUInt32ToObjectTable_SetObjectForKey(SimpleUInt32ToObjectTable<T>* table, std::uint32_t key,
                                               std::shared_ptr<T> object) {
    detail::simpleTableSet<std::uint32_t>(*table, key, std::move(object));
}
template <class T>
T* SimpleUInt32ToObjectTable_ObjectForKey_NoRetain(const SimpleUInt32ToObjectTable<T>* table,
                                                   std::uint32_t key) {
    return detail::simpleTableObjectForKey<std::uint32_t>(*table, key);
}
template <class T>
void SimpleUInt32ToObjectTable_RemoveObjectForKey(SimpleUInt32ToObjectTable<T>* table, std::uint32_t key) {
    detail::simpleTableRemove<std::uint32_t>(*table, key);
}
// Calls back with (key, object, stop flag, remove flag) for each element; a removed element's place
// is taken by the last one, which is visited next.
template <class T, class Callback>
void SimpleUInt32ToObjectTable_EnumerateAndRemove(SimpleUInt32ToObjectTable<T>* table, Callback&& callback) {
    detail::simpleTableEnumerateAndRemove<std::uint32_t>(*table, std::forward<Callback>(callback));
}

// --- text keys (the key text is copied into the table) ---
template <class T>
void SimpleStringToObjectTable_Init(SimpleStringToObjectTable<T>* table, int capacity) {
    detail::simpleTableInit(*table, capacity);
}
template <class T>
void SimpleStringToObjectTable_Free(SimpleStringToObjectTable<T>* table) {
    detail::simpleTableFree(*table);
}
template <class T>
void SimpleStringToObjectTable_SetObjectForKey(SimpleStringToObjectTable<T>* table, const std::string& key,
                                               std::shared_ptr<T> object) {
    detail::simpleTableSet<std::string>(*table, key, std::move(object));
}
template <class T>
T* SimpleStringToObjectTable_ObjectForKey_NoRetain(const SimpleStringToObjectTable<T>* table,
                                                   const std::string& key) {
    return detail::simpleTableObjectForKey<std::string>(*table, key);
}
template <class T>
void SimpleStringToObjectTable_RemoveObjectForKey(SimpleStringToObjectTable<T>* table,
                                                  const std::string& key) {
    detail::simpleTableRemove<std::string>(*table, key);
}
template <class T, class Callback>
void SimpleStringToObjectTable_EnumerateAndRemove(SimpleStringToObjectTable<T>* table, Callback&& callback) {
    detail::simpleTableEnumerateAndRemove<std::string>(*table, std::forward<Callback>(callback));
}

}  // namespace svx
