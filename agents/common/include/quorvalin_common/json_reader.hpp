#pragma once

// The pull reader: a cursor over the bytes of one JSON document. Records pull their fields from
// it in one pass, value by value, without building a tree; the line and column of an error are
// computed from the byte offset only when an error is made, so the good path pays nothing.
//
// Nesting: arrays and objects opened through `begin_array`, `begin_object` and `read_buffered`
// share one budget for the whole document. 127 levels may be open at once, the outermost
// counting as the first; opening the 128th fails with "recursion limit exceeded". `skip_value`
// does not use the budget and walks any depth without recursion; `skip_counted_value` walks the
// same way but holds the value to the budget, as if it were read.
//
// Positions of errors ("where the reader stood"):
// - a syntax error counts the byte that was looked at and found wrong ("expected value" for
//   `[x` is at column 2); an end of text is at the end ("" gives line 1 column 0);
// - a value of the wrong type or range counts the whole scalar that was read ("invalid type"
//   for `[true` ends at column 5), but not the bracket of an array or object, which is left
//   unread;
// - errors of values set aside in memory have no position until `locate` gives them the
//   reader's current one.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorvalin_common/buffered_value.hpp"
#include "quorvalin_common/json_error.hpp"
#include "quorvalin_common/json_value.hpp"
#include "quorvalin_common/result.hpp"

namespace quorvalin_common {

// What the next value is, from its first byte; the value itself is not checked yet.
enum class JsonNext : std::uint8_t { Null, Bool, Number, String, Array, Object };

inline constexpr std::size_t json_nesting_limit = 128;

class JsonReader {
public:
    // The reader views `text`, which must outlive it (and every stable text it gives).
    explicit JsonReader(std::string_view text) noexcept : text_(text) {}
    // A temporary string would be gone before the first read.
    template <class S>
    requires std::same_as<S, std::string> JsonReader(S&&)
    = delete;

    JsonReader(const JsonReader&) = delete;
    JsonReader& operator=(const JsonReader&) = delete;

    std::string_view text() const noexcept { return text_; }
    // Bytes consumed so far.
    std::size_t offset() const noexcept { return pos_; }
    // Open arrays and objects that count against the budget.
    std::size_t depth() const noexcept { return depth_; }

    // --- Errors -----------------------------------------------------------------------------
    // Line and column of a byte offset (the column counts the bytes before `offset` on its line).
    JsonPosition position_of(std::size_t offset) const noexcept;
    // At the current offset.
    JsonPosition position() const noexcept { return position_of(pos_); }
    JsonError error_here(std::string_view message) const;
    // Counting the byte at the cursor, if any (the byte that was looked at).
    JsonError error_at_next(std::string_view message) const;
    // Gives `error` the current position unless it has one.
    JsonError locate(JsonError error) const { return std::move(error.at(position())); }

    // --- Looking ahead ------------------------------------------------------------------------
    // Skips space, tab, line feed and carriage return. This and the few other steps that every
    // value passes through are inlined wherever they are used: left to itself the compiler
    // calls them out of line in the larger readers, at a cost per value.
    [[gnu::always_inline]] void skip_whitespace() noexcept
    {
        while (pos_ < text_.size() && is_whitespace(text_[pos_])) {
            ++pos_;
        }
    }
    // Skips whitespace and tells what starts next: "EOF while parsing a value" at the end,
    // "expected value" for a byte that starts no value.
    Result<JsonNext, JsonError> peek()
    {
        JsonNext next{};
        if (!raw_peek(next)) [[unlikely]] {
            return fail(take_error());
        }
        return next;
    }
    // After whitespace, whether the text has ended.
    bool at_end() noexcept
    {
        skip_whitespace();
        return pos_ >= text_.size();
    }
    // The next byte after whitespace (0 at the end), without judging it. Not for use between a
    // key and its value.
    char peek_byte() noexcept
    {
        skip_whitespace();
        return pos_ < text_.size() ? text_[pos_] : '\0';
    }

    // --- Values -------------------------------------------------------------------------------
    // Reads the next value when it is a scalar (null, boolean, number, string: the string view
    // is valid until the next read). For an array or an object it returns only the kind and
    // consumes nothing, so the caller can describe it or enter it.
    Result<JsonScalar, JsonError> read_scalar();
    // The same without a result object, for readers that go value by value on a hot path:
    // false on a fault, which `take_fault` then hands out.
    [[gnu::always_inline]] bool read_scalar(JsonScalar& out)
    {
        JsonNext next{};
        return raw_peek(next) && raw_scalar(next, out);
    }
    JsonError take_fault() { return take_error(); }
    // For optional values: takes a null (`taken` true) and leaves any other value in place;
    // false on a fault ("expected ident" for a misspelt null), which `take_fault` hands out.
    [[gnu::always_inline]] bool take_null(bool& taken)
    {
        JsonNext next{};
        if (!raw_peek(next)) {
            return false;
        }
        taken = next == JsonNext::Null;
        return !taken || raw_literal("ull");
    }
    // Reads a string value (escapes decoded); another value fails with
    // "invalid type: {}, expected {expected}".
    Result<JsonText, JsonError> read_string(std::string_view expected = json_words::a_string);
    // Skips one value of any kind and depth, checking that it is well-formed (strings included:
    // escapes, UTF-8, control characters). Uses no nesting budget and no recursion.
    Result<void, JsonError> skip_value();
    // The same, but the value's arrays and objects count against the nesting budget ("recursion
    // limit exceeded" at the bracket that would open one level too many); still no recursion.
    Result<void, JsonError> skip_counted_value();
    // Reads one value of any kind into memory, nesting counted against the budget.
    Result<BufferedValue, JsonError> read_buffered();
    // The text must end here, but for whitespace: "trailing characters" otherwise.
    Result<void, JsonError> finish();

    // --- Objects ------------------------------------------------------------------------------
    // Enters the object whose `{` is next (after whitespace); uses one level of the budget.
    Result<void, JsonError> begin_object();
    // The next key of the open object; none when the object closed (its `}` consumed and its
    // level given back). The key view is valid until the next read. The reader then stands
    // just after the key, so that an error about the key ("duplicate field") is placed there;
    // the `:` is taken by the next read of the value ("expected `:`" if it is missing).
    Result<std::optional<JsonText>, JsonError> next_key()
    {
        JsonText key;
        const int more = raw_next_key(key, {});
        if (more < 0) [[unlikely]] {
            return fail(take_error());
        }
        return more == 0 ? std::optional<JsonText>{} : std::optional<JsonText>{key};
    }

    // The same without a result object, for readers that go key by key on a hot path: 1 for a
    // key, 0 when the object closed, -1 on a fault, which `take_fault` then hands out.
    int next_key(JsonText& key) { return raw_next_key(key, {}); }
    // The same, trying `expected` first, the key a record expects next (a field name: no
    // quote, backslash or control character in it): 2 when the key is written exactly so and
    // was taken without being scanned; 1 for any other key (which may still decode to
    // `expected`, through escapes), 0 and -1 as above. Records of senders that write their keys
    // in one order pay for a key about as much as for comparing it.
    int next_key(JsonText& key, std::string_view expected) { return raw_next_key(key, expected); }

    // --- Arrays -------------------------------------------------------------------------------
    // Enters the array whose `[` is next (after whitespace); uses one level of the budget.
    Result<void, JsonError> begin_array();
    // Whether another element follows (the reader then stands before it); false when the array
    // closed (its `]` consumed and its level given back).
    Result<bool, JsonError> next_element()
    {
        const int more = raw_next_element();
        if (more < 0) [[unlikely]] {
            return fail(take_error());
        }
        return more == 1;
    }
    // The same without a result object: 1 when an element follows, 0 when the array closed, -1
    // on a fault, which `take_fault` then hands out.
    int next_element_raw() { return raw_next_element(); }
    // For a record read from an array of a fixed number of elements, after its last element:
    // the array must close now. "trailing comma" for `,]`, "trailing characters" for a comma
    // followed by anything else.
    Result<void, JsonError> end_fixed_array();

private:
    // The steps below return false on a fault, which they keep in `error_` for the public
    // functions to hand out: the good path builds no error objects.
    bool fault(std::size_t offset, std::string_view message);
    bool fault_here(std::string_view message) { return fault(pos_, message); }
    // Counting the byte at the cursor.
    bool fault_next(std::string_view message)
    {
        return fault(pos_ < text_.size() ? pos_ + 1 : pos_, message);
    }
    JsonError take_error() { return std::move(error_); }

    [[gnu::always_inline]] bool raw_peek(JsonNext& next)
    {
        if (colon_pending_) {
            // Nearly always the `:` stands right after the key.
            if (pos_ < text_.size() && text_[pos_] == ':') {
                colon_pending_ = false;
                ++pos_;
            } else if (!raw_colon()) {
                return false;
            }
        }
        skip_whitespace();
        if (pos_ < text_.size()) [[likely]] {
            switch (text_[pos_]) {
            case '"': next = JsonNext::String; return true;
            case '{': next = JsonNext::Object; return true;
            case '[': next = JsonNext::Array; return true;
            case 't':
            case 'f': next = JsonNext::Bool; return true;
            case 'n': next = JsonNext::Null; return true;
            case '-':
            case '0':
            case '1':
            case '2':
            case '3':
            case '4':
            case '5':
            case '6':
            case '7':
            case '8':
            case '9': next = JsonNext::Number; return true;
            default: break;
            }
        }
        return no_value();
    }
    static bool is_whitespace(char c) noexcept
    {
        // The four whitespace bytes lie below the blank, where one mask tells them from the
        // control characters.
        constexpr std::uint64_t whitespace = std::uint64_t{1} << ' ' | std::uint64_t{1} << '\t' |
                                             std::uint64_t{1} << '\n' | std::uint64_t{1} << '\r';
        const auto b = static_cast<unsigned char>(c);
        return b <= ' ' && ((whitespace >> b) & 1) != 0;
    }
    // Skips whitespace where a pretty text puts a line break and its indentation (between the
    // entries of objects and arrays), sixteen bytes at a time.
    void skip_layout() noexcept;
    bool no_value(); // "EOF while parsing a value" or "expected value"
    bool raw_colon();
    bool raw_literal(std::string_view rest); // the first letter matched already
    template <bool Decode>
    bool raw_string(JsonText& out); // after the opening quote
    template <bool Decode>
    bool raw_string_full(JsonText& out); // the same, for any string
    bool raw_number(JsonScalar& out);
    bool raw_number_full(JsonScalar& out); // the same, for any number
    bool raw_scalar(JsonNext next, JsonScalar& out);
    bool raw_open(char bracket); // at the bracket, after raw_peek
    // 2: the expected key, 1: another key, 0: the object closed, -1: a fault
    int raw_next_key(JsonText& key, std::string_view expected);
    int raw_next_element(); // 1: an element follows, 0: closed, -1: a fault
    bool raw_skip(bool counted);
    bool raw_buffered(JsonNext next, BufferedValue& out);
    bool hex4(std::size_t& i, std::uint32_t& cp);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::string scratch_; // decoded strings that held escapes
    // Whether the innermost open object or array has yet to give its first entry. One flag is
    // enough: a level that closes always returns to a parent that has just read a value.
    bool first_ = false;
    // A key was read and its `:` not yet taken.
    bool colon_pending_ = false;
    JsonError error_;
};

} // namespace quorvalin_common
