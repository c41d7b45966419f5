#pragma once

// The pull reader: a cursor over the bytes of one JSON document. Records pull their fields from
// it in one pass, value by value, without building a tree; the line and column of an error are
// computed from the byte offset only when an error is made, so the good path pays nothing.
//
// Nesting: arrays and objects opened through `begin_array`, `begin_object` and `read_buffered`
// share one budget for the whole document. 127 levels may be open at once, the outermost
// counting as the first; opening the 128th fails with "recursion limit exceeded". `skip_value`
// does not use the budget and walks any depth without recursion.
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
        requires std::same_as<S, std::string>
    JsonReader(S&&) = delete;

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
    // Skips space, tab, line feed and carriage return.
    void skip_whitespace() noexcept
    {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
                return;
            }
            ++pos_;
        }
    }
    // Skips whitespace and tells what starts next: "EOF while parsing a value" at the end,
    // "expected value" for a byte that starts no value.
    Result<JsonNext, JsonError> peek();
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
    // Reads a string value (escapes decoded); another value fails with
    // "invalid type: {}, expected {expected}".
    Result<JsonText, JsonError> read_string(std::string_view expected = json_words::a_string);
    // Skips one value of any kind and depth, checking that it is well-formed (strings included:
    // escapes, UTF-8, control characters). Uses no nesting budget and no recursion.
    Result<void, JsonError> skip_value();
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
    Result<std::optional<JsonText>, JsonError> next_key();

    // --- Arrays -------------------------------------------------------------------------------
    // Enters the array whose `[` is next (after whitespace); uses one level of the budget.
    Result<void, JsonError> begin_array();
    // Whether another element follows (the reader then stands before it); false when the array
    // closed (its `]` consumed and its level given back).
    Result<bool, JsonError> next_element();
    // For a record read from an array of a fixed number of elements, after its last element:
    // the array must close now. "trailing comma" for `,]`, "trailing characters" for a comma
    // followed by anything else.
    Result<void, JsonError> end_fixed_array();

private:
    friend struct JsonReaderAccess;

    Result<JsonText, JsonError> scan_string();           // after the opening quote
    Result<JsonScalar, JsonError> scan_number();         // at the first byte
    Result<void, JsonError> expect_literal(std::string_view rest); // after the first byte
    Result<void, JsonError> validate_string();           // after the opening quote, no output
    Result<void, JsonError> open_level();                // at the bracket
    Result<BufferedValue, JsonError> buffered_at(JsonNext next);
    // Before a value: takes the `:` after a key, then skips whitespace.
    Result<void, JsonError> before_value();

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    std::string scratch_; // decoded strings that held escapes
    // Whether the innermost open object or array has yet to give its first entry. One flag is
    // enough: a level that closes always returns to a parent that has just read a value.
    bool first_ = false;
    // A key was read and its `:` not yet taken.
    bool colon_pending_ = false;
};

} // namespace quorvalin_common
