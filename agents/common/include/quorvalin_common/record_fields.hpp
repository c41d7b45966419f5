#pragma once

// Table-driven reading of the alert records: each record lists its fields once (key, member,
// typed read, whether it may be absent), and the object and array forms are read from that
// list. The field order of the list is the declared order, which fixes both the array layout
// and the order in which absent required keys are reported.

#include <bitset>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "quorvalin_common/buffered_value.hpp"
#include "quorvalin_common/json_error.hpp"
#include "quorvalin_common/json_read.hpp"
#include "quorvalin_common/json_reader.hpp"
#include "quorvalin_common/result.hpp"

namespace quorvalin_common::records {

enum class Presence : std::uint8_t {
    Required, // absent: "missing field"
    Optional, // absent or null: none
    Default,  // absent: the member's initial value; null is a wrong type like any other
};

template <class T>
struct is_optional : std::false_type {
};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {
};

template <class R, class M, class Read>
struct Field {
    std::string_view key;
    M R::*member;
    Read read;
    Presence presence;
    // In the array form, whether the array may stop before this field.
    bool may_end_array;
};

template <class R, class M, class Read>
constexpr Field<R, M, Read> required(std::string_view key, M R::*member, Read read)
{
    return {key, member, read, Presence::Required, false};
}
template <class R, class M, class Read>
constexpr Field<R, M, Read> optional(std::string_view key, M R::*member, Read read)
{
    static_assert(is_optional<M>::value);
    return {key, member, read, Presence::Optional, true};
}
// Optional in the object form, but the array must still hold a value (null allowed) for it.
template <class R, class M, class Read>
constexpr Field<R, M, Read> optional_in_array(std::string_view key, M R::*member, Read read)
{
    static_assert(is_optional<M>::value);
    return {key, member, read, Presence::Optional, false};
}
template <class R, class M, class Read>
constexpr Field<R, M, Read> defaulted(std::string_view key, M R::*member, Read read)
{
    return {key, member, read, Presence::Default, true};
}

// Reads `value` into the field's member: an optional member takes null as none.
template <class R, class M, class Read, JsonSource S>
Result<void, JsonError> assign(const Field<R, M, Read>& field, R& record, S& value)
{
    if constexpr (requires { field.read.into(value, record.*field.member); }) {
        // Straight into the member (an optional one included), where the read offers it.
        return field.read.into(value, record.*field.member);
    } else if constexpr (std::is_same_v<Read, json::read_string_fn>) {
        // Texts go straight into the member, without passing through results.
        if constexpr (is_optional<M>::value) {
            bool null = false;
            if constexpr (std::is_same_v<std::remove_cv_t<S>, JsonReader>) {
                if (!value.take_null(null)) {
                    return fail(value.take_fault());
                }
            } else {
                null = value.is_null();
            }
            if (null) {
                (record.*field.member).reset();
                return {};
            }
            return json::read_string_into(value, (record.*field.member).emplace());
        } else {
            return json::read_string_into(value, record.*field.member);
        }
    } else if constexpr (is_optional<M>::value) {
        auto read = json::read_optional(value, field.read);
        if (!read) {
            return fail(std::move(read).error());
        }
        record.*field.member = std::move(*read);
    } else {
        auto read = field.read(value);
        if (!read) {
            return fail(std::move(read).error());
        }
        record.*field.member = std::move(*read);
    }
    return {};
}

// The same, keeping a fault in `outcome` and leaving it untouched otherwise: assigning a result
// moves its error text, which the good path need not pay for, field after field.
template <class R, class M, class Read, JsonSource S>
void assign_to(Result<void, JsonError>& outcome, const Field<R, M, Read>& field, R& record, S& value)
{
    if (auto r = assign(field, record, value); !r) {
        outcome = std::move(r);
    }
}

// Calls `f(field, index)` for each field of the tuple in order; `f` returns true to stop.
template <class Fields, class F, std::size_t... I>
constexpr bool visit_fields_impl(const Fields& fields, F&& f, std::index_sequence<I...>)
{
    return (f(std::get<I>(fields), I) || ...);
}
template <class Fields, class F>
constexpr bool visit_fields(const Fields& fields, F&& f)
{
    return visit_fields_impl(fields, std::forward<F>(f),
                             std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

// Calls `f(field)` for the field with number `index` (below the number of fields), through a
// table: the layers look a field up by number for every key of every body.
template <class Fields, class F, std::size_t... I>
void with_field_impl(const Fields& fields, std::size_t index, F& f, std::index_sequence<I...>)
{
    using Call = void (*)(const Fields&, F&);
    static constexpr Call calls[] = {[](const Fields& all, F& g) { g(std::get<I>(all)); }...};
    calls[index](fields, f);
}
template <class Fields, class F>
void with_field(const Fields& fields, std::size_t index, F&& f)
{
    with_field_impl(fields, index, f, std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

template <class Fields>
constexpr std::size_t field_count = std::tuple_size_v<std::remove_cvref_t<Fields>>;

// The number of the field named `key` (byte for byte), or the number of fields for a key of
// none. Records with many fields look keys up their own quicker way and hand that to the
// readers below instead.
template <class Fields>
std::size_t field_index(const Fields& fields, std::string_view key) noexcept
{
    std::size_t index = field_count<Fields>;
    visit_fields(fields, [&](const auto& field, std::size_t i) {
        if (field.key != key) {
            return false;
        }
        index = i;
        return true;
    });
    return index;
}

template <class Fields, std::size_t... I>
constexpr auto required_mask_impl(const Fields& fields, std::index_sequence<I...>)
{
    std::bitset<sizeof...(I)> mask;
    ((mask[I] = std::get<I>(fields).presence == Presence::Required), ...);
    return mask;
}
template <class Fields>
auto required_mask(const Fields& fields)
{
    return required_mask_impl(fields, std::make_index_sequence<std::tuple_size_v<Fields>>{});
}

// The first required field not met, as "missing field `{}`"; none when all were met.
template <class Fields, std::size_t N>
std::optional<JsonError> missing_required(const Fields& fields, const SeenFields<N>& seen)
{
    static const auto mask = required_mask(fields);
    const std::size_t first = seen.first_missing(mask);
    if (first == N) {
        return std::nullopt;
    }
    std::string_view key;
    with_field(fields, first, [&](const auto& field) { key = field.key; });
    return JsonError(missing_field_message(key));
}

// Reads the object form from `members`, walking them in order and leaving out `skip` (the
// entry that an outer reader already consumed, e.g. the details' tag). `index_of(key)` gives a
// key's field number, or the number of fields for a key that is left alone. A repeated key
// fails before its second value is looked at; value errors come before missing keys.
template <class R, class Fields, class IndexOf>
Result<R, JsonError> read_object_form(const Fields& fields, std::span<const BufferedMember> members,
                                      const BufferedMember* skip, IndexOf&& index_of)
{
    constexpr std::size_t n = field_count<Fields>;
    R record{};
    SeenFields<n> seen;
    for (const BufferedMember& member : members) {
        if (&member == skip) {
            continue;
        }
        const std::string_view key = member.key.view();
        const std::size_t i = index_of(key);
        if (i >= n) {
            continue;
        }
        if (!seen.mark(i)) {
            return fail(JsonError(duplicate_field_message(key)));
        }
        Result<void, JsonError> outcome;
        with_field(fields, i, [&](const auto& field) { assign_to(outcome, field, record, member.value); });
        if (!outcome) {
            return fail(std::move(outcome).error());
        }
    }
    if (auto missing = missing_required(fields, seen)) {
        return fail(std::move(*missing));
    }
    return record;
}

template <class R, class Fields>
Result<R, JsonError> read_object_form(const Fields& fields, std::span<const BufferedMember> members,
                                      const BufferedMember* skip = nullptr)
{
    return read_object_form<R>(fields, members, skip,
                               [&](std::string_view key) { return field_index(fields, key); });
}

// The object form read member by member from either source, for records read from the text
// with the reader's positions: a key of no field is passed over, a repeated key fails before
// its value is looked at, a value by its field's read; then the first required key not met,
// placed where the object closed.
template <class R, class Fields, JsonSource S>
Result<R, JsonError> read_object_members(const Fields& fields, S& src)
{
    constexpr std::size_t n = field_count<Fields>;
    R record{};
    SeenFields<n> seen;
    auto walk = json::for_each_member(src, [&](JsonText key, auto& value) -> Result<void, JsonError> {
        const std::size_t i = field_index(fields, key.view);
        if (i >= n) {
            return json::skip(value);
        }
        if (!seen.mark(i)) {
            return fail(json::error(value, duplicate_field_message(key.view)));
        }
        Result<void, JsonError> outcome;
        with_field(fields, i, [&](const auto& field) { assign_to(outcome, field, record, value); });
        return outcome;
    });
    if (!walk) {
        return fail(std::move(walk).error());
    }
    if (auto missing = missing_required(fields, seen)) {
        return fail(json::error(src, missing->message()));
    }
    return record;
}

// The array form straight from the text: one value per field in declared order. An array that
// closes before a field that may not be left off fails with "invalid length {fields before
// it}, expected {array_text}" where it closed; values beyond the last field fail as the reader's
// fixed arrays do.
template <class R, class Fields>
Result<R, JsonError> read_array_elements(const Fields& fields, JsonReader& src, std::string_view array_text)
{
    R record{};
    if (auto opened = src.begin_array(); !opened) {
        return fail(std::move(opened).error());
    }
    Result<void, JsonError> outcome;
    bool closed = false;
    visit_fields(fields, [&](const auto& field, std::size_t i) {
        if (!closed) {
            auto more = src.next_element();
            if (!more) {
                outcome = fail(std::move(more).error());
                return true;
            }
            closed = !*more;
        }
        if (closed) {
            if (!field.may_end_array) {
                outcome = fail(src.error_here(invalid_length_message(i, array_text)));
            }
        } else {
            assign_to(outcome, field, record, src);
        }
        return !outcome.ok();
    });
    if (!outcome) {
        return fail(std::move(outcome).error());
    }
    if (!closed) {
        if (auto end = src.end_fixed_array(); !end) {
            return fail(std::move(end).error());
        }
    }
    return record;
}

// Reads the array form: one value per field in declared order. An array that stops before a
// field that may not be left off fails with "invalid length {fields before it}, expected
// {array_text}"; values beyond the last field fail, after all fields were read, with
// "invalid length {values}, expected {n} elements in sequence".
template <class R, class Fields>
Result<R, JsonError> read_array_form(const Fields& fields, std::span<const BufferedValue> values,
                                     std::string_view array_text)
{
    constexpr std::size_t n = field_count<Fields>;
    R record{};
    Result<void, JsonError> outcome;
    visit_fields(fields, [&](const auto& field, std::size_t i) {
        if (i < values.size()) {
            assign_to(outcome, field, record, values[i]);
        } else if (!field.may_end_array) {
            outcome = fail(JsonError(invalid_length_message(i, array_text)));
        }
        return !outcome.ok();
    });
    if (!outcome) {
        return fail(std::move(outcome).error());
    }
    if (values.size() > n) {
        const std::string expected =
            std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
        return fail(JsonError(invalid_length_message(values.size(), expected)));
    }
    return record;
}

// Gives every field that `seen` does not hold its member's initial value, as a record made
// afresh has it. Kept out of the readers' loops, which it would otherwise make too large for the
// compiler to inline what they call for every field.
template <class R, class Fields, std::size_t N>
[[gnu::noinline]] void reset_unseen(const Fields& fields, const SeenFields<N>& seen, R& record)
{
    [[maybe_unused]] static const R initial{};
    visit_fields(fields, [&](const auto& field, std::size_t i) {
        if (seen.seen(i)) {
            return false;
        }
        auto& member = record.*field.member;
        if constexpr (is_optional<std::remove_cvref_t<decltype(member)>>::value) {
            member.reset();
        } else {
            member = initial.*field.member;
        }
        return false;
    });
}

// Whether a record read into may hold an earlier one (read_object_quick).
enum class Into { fresh, held };

// The quick reading of an object form straight from the text into `record`, for bodies that
// hold nothing unusual: the reader stands inside the object (its `{` taken). Any doubt (a
// repeated key, the key `refused`, a bad value, a missing key, a syntax error) gives up with
// some error, and the caller reads the whole body again by the exact rules, which find the right
// message. `index_of` is as for read_object_form.
//
// With `Into::held`, `record` may hold an earlier record: the fields read are read into its
// members, whose texts keep their storage, and every field the body leaves out takes its
// initial value, so that a reader can take the next record into the storage of the one before.
// A fresh record (`Into::fresh`) has its initial values already and is spared that walk.
template <class R, class Fields, class IndexOf>
Result<void, JsonError> read_object_quick(const Fields& fields, JsonReader& reader,
                                          std::optional<std::string_view> refused, R& record,
                                          IndexOf&& index_of, Into into = Into::fresh)
{
    constexpr std::size_t n = field_count<Fields>;
    SeenFields<n> seen;
    std::size_t expected = 0; // bodies write the fields in their declared order: tried first
    for (;;) {
        JsonText key;
        int more = 0;
        std::size_t index = n;
        Result<void, JsonError> outcome;
        if (expected < n) {
            // No field is named as the refused key, so the expected name is never that key.
            with_field(fields, expected, [&](const auto& field) {
                more = reader.next_key(key, field.key);
                if (more == 2) {
                    index = expected;
                    if (seen.mark(index)) {
                        assign_to(outcome, field, record, reader);
                    } else {
                        outcome = fail(JsonError());
                    }
                }
            });
        } else {
            more = reader.next_key(key);
        }
        if (more < 0) {
            return fail(reader.take_fault());
        }
        if (more == 0) {
            break;
        }
        if (index == n) {
            const std::string_view name = key.view;
            if (refused && name == *refused) {
                return fail(JsonError());
            }
            index = index_of(name);
            if (index >= n) {
                // Read into memory, as the exact rules do, so that the nesting budget counts it.
                auto skipped = reader.read_buffered();
                if (!skipped) {
                    return fail(std::move(skipped).error());
                }
                continue;
            }
            if (!seen.mark(index)) {
                return fail(JsonError());
            }
            with_field(fields, index, [&](const auto& field) { assign_to(outcome, field, record, reader); });
        }
        expected = index + 1;
        if (!outcome) {
            return outcome;
        }
    }
    if (auto missing = missing_required(fields, seen)) {
        return fail(std::move(*missing));
    }
    if (into == Into::held) {
        reset_unseen(fields, seen, record);
    }
    return {};
}

template <class R, class Fields>
Result<void, JsonError> read_object_quick(const Fields& fields, JsonReader& reader,
                                          std::optional<std::string_view> refused, R& record)
{
    return read_object_quick(fields, reader, refused, record,
                             [&](std::string_view key) { return field_index(fields, key); });
}

} // namespace quorvalin_common::records
