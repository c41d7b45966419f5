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
//
// The value is 16 bytes: scalars and strings live in it, arrays and objects on the heap. Moving
// one is copying those bytes, which keeps setting values aside cheap.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvalin_common/json_value.hpp"

namespace quorvalin_common {

// A string of a buffered value: borrowed from the document or owned.
class BufferedString {
public:
    BufferedString() noexcept = default;
    // Borrows `text`: it must outlive this string.
    static BufferedString borrow(std::string_view text) noexcept
    {
        BufferedString s;
        s.data_ = text.data();
        s.size_ = text.size();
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
    BufferedString(BufferedString&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0))
    {
    }
    BufferedString& operator=(BufferedString&& other) noexcept
    {
        if (this != &other) {
            release();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~BufferedString() { release(); }

    std::string_view view() const noexcept { return {data_, size_ & size_mask}; }
    operator std::string_view() const noexcept { return view(); }
    bool owned() const noexcept { return (size_ & owned_bit) != 0; }
    // Makes a borrowed string owned.
    void detach();

    friend bool operator==(const BufferedString& a, const BufferedString& b) noexcept
    {
        return a.view() == b.view();
    }

private:
    static constexpr std::size_t owned_bit = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);
    static constexpr std::size_t size_mask = ~owned_bit;

    BufferedString clone() const { return owned() ? copy(view()) : borrow(view()); }
    void release() noexcept
    {
        if (owned()) {
            delete[] data_;
        }
    }

    const char* data_ = nullptr;
    std::size_t size_ = 0; // the top bit says the bytes are owned
};

class BufferedValue;
struct BufferedMember;

using BufferedArray = std::vector<BufferedValue>;
using BufferedObject = std::vector<BufferedMember>;

class BufferedValue {
public:
    BufferedValue() noexcept = default; // null

    static BufferedValue null() noexcept { return {}; }
    static BufferedValue boolean(bool b) noexcept;
    static BufferedValue unsigned_integer(std::uint64_t v) noexcept;
    // A negative integer; a non-negative one is stored as `Unsigned`, as the reader would.
    static BufferedValue signed_integer(std::int64_t v) noexcept;
    static BufferedValue floating(double v) noexcept;
    static BufferedValue string(BufferedString s) noexcept;
    static BufferedValue array(BufferedArray elements);
    static BufferedValue object(BufferedObject members);

    BufferedValue(const BufferedValue& other);
    BufferedValue& operator=(const BufferedValue& other);
    BufferedValue(BufferedValue&& other) noexcept : kind_(other.kind_), text_(std::move(other.text_))
    {
        payload_ = other.payload_;
        other.kind_ = JsonKind::Null;
    }
    BufferedValue& operator=(BufferedValue&& other) noexcept
    {
        if (this != &other) {
            if (kind_ >= JsonKind::Array) {
                release();
            }
            kind_ = other.kind_;
            text_ = std::move(other.text_);
            payload_ = other.payload_;
            other.kind_ = JsonKind::Null;
        }
        return *this;
    }
    ~BufferedValue()
    {
        if (kind_ >= JsonKind::Array) {
            release();
        }
    }

    JsonKind kind() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == JsonKind::Null; }
    bool is_array() const noexcept { return kind_ == JsonKind::Array; }
    bool is_object() const noexcept { return kind_ == JsonKind::Object; }

    // Accessors; each requires the matching kind.
    bool as_bool() const noexcept { return payload_.boolean; }
    std::uint64_t as_unsigned() const noexcept { return payload_.unsigned_value; }
    std::int64_t as_signed() const noexcept { return payload_.signed_value; }
    double as_float() const noexcept { return payload_.float_value; }
    std::string_view as_string() const noexcept { return text_.view(); }
    const BufferedArray& elements() const noexcept { return *payload_.array; }
    BufferedArray& elements() noexcept { return *payload_.array; }
    const BufferedObject& members() const noexcept { return *payload_.object; }
    BufferedObject& members() noexcept { return *payload_.object; }

    // The value as the typed reads see it (strings as a stable view into this value).
    JsonScalar scalar() const noexcept;

    // Copies every borrowed string (keys included), recursively.
    void detach();

    friend bool operator==(const BufferedValue& a, const BufferedValue& b);

private:
    friend class JsonReader;
    void release() noexcept;

    JsonKind kind_ = JsonKind::Null;
    BufferedString text_; // for `String`
    union Payload {
        bool boolean;
        std::uint64_t unsigned_value;
        std::int64_t signed_value;
        double float_value;
        BufferedArray* array;
        BufferedObject* object;
    } payload_{};
};

struct BufferedMember {
    BufferedString key;
    BufferedValue value;

    friend bool operator==(const BufferedMember&, const BufferedMember&) = default;
};

inline BufferedValue BufferedValue::boolean(bool b) noexcept
{
    BufferedValue v;
    v.kind_ = JsonKind::Bool;
    v.payload_.boolean = b;
    return v;
}
inline BufferedValue BufferedValue::unsigned_integer(std::uint64_t n) noexcept
{
    BufferedValue v;
    v.kind_ = JsonKind::Unsigned;
    v.payload_.unsigned_value = n;
    return v;
}
inline BufferedValue BufferedValue::signed_integer(std::int64_t n) noexcept
{
    if (n >= 0) {
        return unsigned_integer(static_cast<std::uint64_t>(n));
    }
    BufferedValue v;
    v.kind_ = JsonKind::Signed;
    v.payload_.signed_value = n;
    return v;
}
inline BufferedValue BufferedValue::floating(double d) noexcept
{
    BufferedValue v;
    v.kind_ = JsonKind::Float;
    v.payload_.float_value = d;
    return v;
}
inline BufferedValue BufferedValue::string(BufferedString s) noexcept
{
    BufferedValue v;
    v.kind_ = JsonKind::String;
    v.text_ = std::move(s);
    return v;
}

} // namespace quorvalin_common
