#pragma once

// A JSON value held in memory, for the values a record sets aside and reads later (the keys of
// the inner layers of an evaluated alert, a server-message payload met before its type).
//
// Numbers keep the reader's classes (`JsonKind`). An object is the ordered list of its
// (key, value) pairs exactly as written: repeated keys stay, so the record that reads it can
// report "duplicate field".
//
// Strings and keys read from a document without escapes are borrowed from that document (no
// copy on the good path): such a value must not outlive the text it was read from. `detach()`
// copies every borrowed string so that the value stands alone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quorvalin_common/json_value.hpp"

namespace quorvalin_common {

// A string of a buffered value: borrowed from the document or owned.
class BufferedString {
public:
    BufferedString() = default;
    // Borrows `text`: it must outlive this string.
    static BufferedString borrow(std::string_view text) noexcept
    {
        BufferedString s;
        s.view_ = text;
        return s;
    }
    // Copies `text`.
    static BufferedString copy(std::string_view text);
    // Borrows a stable reader text, copies one that lives in the reader's scratch buffer.
    static BufferedString from(const JsonText& text)
    {
        return text.stable ? borrow(text.view) : copy(text.view);
    }

    BufferedString(const BufferedString& other) : BufferedString(other.clone()) {}
    BufferedString& operator=(const BufferedString& other)
    {
        if (this != &other) {
            *this = other.clone();
        }
        return *this;
    }
    BufferedString(BufferedString&&) noexcept = default;
    BufferedString& operator=(BufferedString&&) noexcept = default;
    ~BufferedString() = default;

    std::string_view view() const noexcept { return view_; }
    operator std::string_view() const noexcept { return view_; }
    bool owned() const noexcept { return owned_ != nullptr; }
    // Makes a borrowed string owned.
    void detach();

    friend bool operator==(const BufferedString& a, const BufferedString& b) noexcept
    {
        return a.view_ == b.view_;
    }

private:
    BufferedString clone() const { return owned() ? copy(view_) : borrow(view_); }

    std::string_view view_;
    std::unique_ptr<char[]> owned_;
};

class BufferedValue;
struct BufferedMember;

using BufferedArray = std::vector<BufferedValue>;
using BufferedObject = std::vector<BufferedMember>;

class BufferedValue {
public:
    BufferedValue() = default; // null

    static BufferedValue null();
    static BufferedValue boolean(bool b);
    static BufferedValue unsigned_integer(std::uint64_t v);
    // A negative integer; a non-negative one is stored as `Unsigned`, as the reader would.
    static BufferedValue signed_integer(std::int64_t v);
    static BufferedValue floating(double v);
    static BufferedValue string(BufferedString s);
    static BufferedValue string_copy(std::string_view s);
    static BufferedValue array(BufferedArray elements);
    static BufferedValue object(BufferedObject members);

    JsonKind kind() const noexcept { return static_cast<JsonKind>(storage_.index()); }
    bool is_null() const noexcept { return kind() == JsonKind::Null; }
    bool is_array() const noexcept { return kind() == JsonKind::Array; }
    bool is_object() const noexcept { return kind() == JsonKind::Object; }

    // Accessors; each requires the matching kind.
    bool as_bool() const { return std::get<1>(storage_); }
    std::uint64_t as_unsigned() const { return std::get<2>(storage_); }
    std::int64_t as_signed() const { return std::get<3>(storage_); }
    double as_float() const { return std::get<4>(storage_); }
    std::string_view as_string() const { return std::get<5>(storage_).view(); }
    const BufferedArray& elements() const;
    BufferedArray& elements();
    const BufferedObject& members() const;
    BufferedObject& members();

    // The value as the typed reads see it (strings as a stable view into this value).
    JsonScalar scalar() const noexcept;

    // Copies every borrowed string (keys included), recursively.
    void detach();

    friend bool operator==(const BufferedValue& a, const BufferedValue& b);

private:
    using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double,
                                 BufferedString, BufferedArray, std::vector<BufferedMember>>;
    explicit BufferedValue(Storage s);

    Storage storage_;
};

struct BufferedMember {
    BufferedString key;
    BufferedValue value;

    friend bool operator==(const BufferedMember&, const BufferedMember&) = default;
};

inline BufferedValue::BufferedValue(Storage s) : storage_(std::move(s)) {}

// Defined here, where every alternative of the storage is complete.
inline BufferedValue BufferedValue::null() { return BufferedValue(Storage()); }
inline BufferedValue BufferedValue::boolean(bool b) { return BufferedValue(Storage(std::in_place_index<1>, b)); }
inline BufferedValue BufferedValue::unsigned_integer(std::uint64_t v)
{
    return BufferedValue(Storage(std::in_place_index<2>, v));
}
inline BufferedValue BufferedValue::signed_integer(std::int64_t v)
{
    if (v >= 0) {
        return unsigned_integer(static_cast<std::uint64_t>(v));
    }
    return BufferedValue(Storage(std::in_place_index<3>, v));
}
inline BufferedValue BufferedValue::floating(double v) { return BufferedValue(Storage(std::in_place_index<4>, v)); }
inline BufferedValue BufferedValue::string(BufferedString s)
{
    return BufferedValue(Storage(std::in_place_index<5>, std::move(s)));
}
inline BufferedValue BufferedValue::string_copy(std::string_view s) { return string(BufferedString::copy(s)); }
inline BufferedValue BufferedValue::array(BufferedArray elements)
{
    return BufferedValue(Storage(std::in_place_index<6>, std::move(elements)));
}
inline BufferedValue BufferedValue::object(BufferedObject members)
{
    return BufferedValue(Storage(std::in_place_index<7>, std::move(members)));
}
inline const BufferedArray& BufferedValue::elements() const { return std::get<6>(storage_); }
inline BufferedArray& BufferedValue::elements() { return std::get<6>(storage_); }
inline const BufferedObject& BufferedValue::members() const { return std::get<7>(storage_); }
inline BufferedObject& BufferedValue::members() { return std::get<7>(storage_); }

} // namespace quorvalin_common
