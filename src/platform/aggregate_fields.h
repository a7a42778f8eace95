// Naming and counting the members of a plain struct, so that a table of its members can be checked
// at compile time to name every one of them.
//
// A collaborator set lists what a class needs from outside; its production form must set every
// member. Next to such a struct sits a table of its members by name (SVX_NAMED_FIELD), visited
// with visitNamedFields(), and a static_assert that the table is as long as the struct is wide
// (aggregateFieldCount), so a member added without joining the table does not compile.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace svx::platform {

// One member of `Aggregate`, with its name.
template <class Aggregate, class Member>
struct NamedField {
    const char* name;
    Member Aggregate::*member;
};

// The table entry of `Aggregate::member`; the name is the member's own, so the two cannot differ.
#define SVX_NAMED_FIELD(Aggregate, member)                                \
    ::svx::platform::NamedField<Aggregate, decltype(Aggregate::member)> { \
#member, &Aggregate::member                                       \
    }

// Calls visit(name, aggregate.member) for each entry of `fields` (a tuple of NamedField), in order.
template <class Aggregate, class Fields, class Visitor>
void visitNamedFields(Aggregate& aggregate, const Fields& fields, Visitor&& visit) {
    std::apply([&](const auto&... field) { (visit(field.name, aggregate.*(field.member)), ...); }, fields);
}

namespace detail {

// Converts to whatever a member wants; only ever named in unevaluated brace initialisers.
struct AnyField {
    template <class T>
    operator T() const;
};

template <class T, class... Fields>
constexpr std::size_t countAggregateFields() {
    if constexpr (requires { T{std::declval<Fields>()..., std::declval<AnyField>()}; })
        return countAggregateFields<T, Fields..., AnyField>();
    else
        return sizeof...(Fields);
}

}  // namespace detail

// How many members an aggregate has: the most initialisers a brace initialiser takes. Holds for
// aggregates whose members are not themselves aggregates (brace elision would count their
// members) and have no base classes.
template <class T>
requires std::is_aggregate_v<T>
inline constexpr std::size_t aggregateFieldCount = detail::countAggregateFields<T>();

}  // namespace svx::platform
