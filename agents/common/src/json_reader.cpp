/*
 * Reads JSON by moving pos_ through text_ and checking the grammar on the way. The raw steps
 * record a fault in error_ and answer false or -1; the public functions turn that into a Result. A
 * container is opened and then asked for its next key or element until the answer is 0, and these
 * steps share depth_, first_ (no comma due yet) and colon_pending_ (a key was read, its colon was
 * not). Strings come out as views of the document, or of scratch_ when they held escapes, so they
 * must be used before the next such string. A whole value can also be skipped or built as a
 * BufferedValue.
 */
#include "quorvalin_common/json_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "quorvalin_common/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvalin_common {

namespace {

// Byte classes inside a string: plain, the closing quote, a backslash, a control character that
// must have been escaped, and the lead of a multi-byte UTF-8 sequence (or an invalid byte).
enum : std::uint8_t { kPlain = 0, kQuote = 1, kEscape = 2, kControl = 3, kHigh = 4 };

constexpr std::array<std::uint8_t, 256> make_string_classes()
{
    // Zero is kPlain, so only the other classes are written. The byte 0x7f stays plain, as JSON
    // demands an escape only below 0x20.
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        if (c < 0x20) {
            t[static_cast<std::size_t>(c)] = kControl;
        } else if (c == '"') {
            t[static_cast<std::size_t>(c)] = kQuote;
        } else if (c == '\\') {
            t[static_cast<std::size_t>(c)] = kEscape;
        } else if (c >= 0x80) {
            t[static_cast<std::size_t>(c)] = kHigh;
        }
    }
    return t;
}
constexpr auto kStringClass = make_string_classes();

inline int hex_value(char c) noexcept
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The position of the first byte of the 16 at `p` that ends a plain run of string bytes (a
// quote, a backslash, a control character or a non-ASCII byte), or 16 when there is none.
inline unsigned first_special_of_16(const char* p) noexcept
{
#if defined(__SSE2__)
    // Loads all 16 bytes whatever they hold, so the caller must have checked that they lie inside
    // the text.
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // The comparison with 0x20 is signed and so catches two classes at once: control characters,
    // and bytes from 0x80 on, which count as negative. The byte 0xc3 is -61 here, hence below 32.
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
        _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(special));
    // Bit k of the mask stands for byte k, so the trailing zeros give the offset: a mask of 0b1000
    // gives 3. The builtin is undefined for 0, which is why that case is split off.
    return mask == 0 ? 16 : static_cast<unsigned>(__builtin_ctz(mask));
#else
    for (unsigned k = 0; k < 16; ++k) {
        if (kStringClass[static_cast<unsigned char>(p[k])] != kPlain) {
            return k;
        }
    }
    return 16;
#endif
}

// The offset of the first byte from `i` on that is not whitespace (or `size`), for the place
// where a pretty text has a line break and its indentation: sixteen bytes at a time.
inline std::size_t skip_indentation(const char* base, std::size_t i, std::size_t size) noexcept
{
#if defined(__SSE2__)
    while (i + 16 <= size) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
        const __m128i blank = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
            _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\r'))));
        // Only the low 16 bits stand for bytes. Without the final mask the inversion would set the
        // upper bits too, and a block of nothing but blanks would look like a hit.
        const auto other = ~static_cast<unsigned>(_mm_movemask_epi8(blank)) & 0xffffu;
        if (other != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(other));
        }
        i += 16;
    }
#endif
    while (i < size) {
        const char c = base[i];
        if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
            break;
        }
        ++i;
    }
    return i;
}

// Moves `i` over plain string bytes, 16 at a time, up to the first byte that needs a look (a
// quote, a backslash, a control character or a non-ASCII byte) or to the last 15 bytes.
inline void skip_plain(std::string_view s, std::size_t& i) noexcept
{
    while (i + 16 <= s.size()) {
        const unsigned at = first_special_of_16(s.data() + i);
        i += at;
        if (at < 16) {
            return;
        }
    }
}

// Whether the `n` bytes at `a` and at `b` are the same, a word at a time.
inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept
{
    // memcpy allows the load at any alignment.
    const auto load8 = [](const char* p) {
        std::uint64_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    const auto load4 = [](const char* p) {
        std::uint32_t v;
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    if (n >= 8) {
        // Whole words first, then one that ends exactly at byte n and may overlap the one before:
        // for n = 11, bytes 0 to 7 and then 3 to 10. Nothing past n is read.
        for (std::size_t i = 0; i + 8 < n; i += 8) {
            if (load8(a + i) != load8(b + i)) {
                return false;
            }
        }
        return load8(a + n - 8) == load8(b + n - 8);
    }
    if (n >= 4) {
        // The same overlap with half words: for n = 6, bytes 0 to 3 and then 2 to 5.
        return load4(a) == load4(b) && load4(a + n - 4) == load4(b + n - 4);
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) {
            return false;
        }
    }
    return true;
}

// Open containers of `skip_value`: one bit per level, inline for ordinary depths.
class LevelStack {
public:
    // Level d has bit d % 64 of word d / 64. The four inline words hold levels 0 to 255; level 256
    // falls in word 4, which is heap_[0].
    void push(bool object)
    {
        const std::size_t word = depth_ / 64;
        const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
        if (word < inline_.size()) {
            // The bit is written for an array as well, because a level popped earlier leaves its
            // old bit behind.
            inline_[word] = object ? (inline_[word] | bit) : (inline_[word] & ~bit);
        } else {
            const std::size_t w = word - inline_.size();
            // pop() does not shrink heap_, so the word may still be there. Depth grows by one at a
            // time, so at most one word is missing.
            if (w >= heap_.size()) {
                heap_.push_back(0);
            }
            heap_[w] = object ? (heap_[w] | bit) : (heap_[w] & ~bit);
        }
        ++depth_;
    }
    void pop() noexcept { --depth_; }
    bool empty() const noexcept { return depth_ == 0; }
    std::size_t depth() const noexcept { return depth_; }
    // Needs an open level: at depth 0 the subtraction would wrap around.
    bool top_is_object() const noexcept
    {
        const std::size_t d = depth_ - 1;
        const std::size_t word = d / 64;
        const std::uint64_t bit = std::uint64_t{1} << (d % 64);
        if (word < inline_.size()) {
            return (inline_[word] & bit) != 0;
        }
        return (heap_[word - inline_.size()] & bit) != 0;
    }

private:
    std::array<std::uint64_t, 4> inline_{};
    std::vector<std::uint64_t> heap_;
    std::size_t depth_ = 0;
};

} // namespace

inline void JsonReader::skip_layout() noexcept
{
    // Compact text costs this one test; the block scan starts only when there is whitespace to
    // pass.
    if (pos_ < text_.size() && is_whitespace(text_[pos_])) {
        pos_ = skip_indentation(text_.data(), pos_, text_.size());
    }
}

// Always gives false, so that a step can record the fault and leave in one statement.
bool JsonReader::fault(std::size_t offset, std::string_view message)
{
    error_ = JsonError(std::string(message), position_of(offset));
    return false;
}

bool JsonReader::no_value()
{
    return pos_ >= text_.size() ? fault_here(json_msg::eof_value) : fault_next(json_msg::expected_value);
}

// Counts the line breaks before `offset` from the start of the text, a cost paid only when an
// error is made. The column is the number of bytes since the last break: in "ab\ncde", offset 5
// lies 2 bytes after the line start at 3, so the column is 2. An offset past the end is cut back
// to the end.
JsonPosition JsonReader::position_of(std::size_t offset) const noexcept
{
    offset = std::min(offset, text_.size());
    JsonPosition p;
    std::size_t line_start = 0;
    const char* base = text_.data();
    for (const char* q = base; q < base + offset;) {
        const void* nl = std::memchr(q, '\n', static_cast<std::size_t>(base + offset - q));
        if (nl == nullptr) {
            break;
        }
        ++p.line;
        q = static_cast<const char*>(nl) + 1;
        line_start = static_cast<std::size_t>(q - base);
    }
    p.column = offset - line_start;
    return p;
}

JsonError JsonReader::error_here(std::string_view message) const
{
    return JsonError(std::string(message), position_of(pos_));
}

// Counts the byte at pos_ as already read, so that the column points at it counting from 1. At the
// end of the text there is no such byte, and the end itself is the position.
JsonError JsonReader::error_at_next(std::string_view message) const
{
    return JsonError(std::string(message), position_of(pos_ < text_.size() ? pos_ + 1 : pos_));
}

// --- Steps ----------------------------------------------------------------------------------

bool JsonReader::raw_colon()
{
    // Cleared before the colon is looked for, so it is asked for once even when the check fails.
    colon_pending_ = false;
    skip_whitespace();
    if (pos_ >= text_.size()) {
        return fault_next(json_msg::eof_object);
    }
    if (text_[pos_] != ':') {
        return fault_next(json_msg::expected_colon);
    }
    ++pos_;
    return true;
}

// `rest` is the literal without its first letter, so "ull" for null. A wrong byte is stepped over
// before the fault is placed, and its column is therefore the one reported. What follows the
// literal is not looked at: after "nullx" the x is left for the next step.
bool JsonReader::raw_literal(std::string_view rest)
{
    ++pos_; // the first letter, already matched by peek
    for (char c : rest) {
        if (pos_ >= text_.size()) {
            return fault_here(json_msg::eof_value);
        }
        if (text_[pos_] != c) {
            ++pos_;
            return fault_here(json_msg::expected_ident);
        }
        ++pos_;
    }
    return true;
}

// Reads four hex digits at `i` and leaves `i` just after them, or just after the first bad one.
// The digits 00e9 build up 0, 0, 0xe and 0xe9.
bool JsonReader::hex4(std::size_t& i, std::uint32_t& cp)
{
    const std::string_view s = text_;
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
        if (i >= s.size()) {
            return fault(s.size(), json_msg::eof_string);
        }
        const int h = hex_value(s[i]);
        ++i;
        if (h < 0) {
            return fault(i, json_msg::invalid_escape);
        }
        v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    cp = v;
    return true;
}

// Nearly every string of a body is short plain ASCII: found in one or two loads of 16 bytes
// and handed out as a view of the document. Anything else, and a string in the last 16 bytes of
// the text, where a load would reach past its end, takes the full scan from the start.
template <bool Decode>
bool JsonReader::raw_string(JsonText& out)
{
    const char* const base = text_.data();
    // pos_ stays at the first byte after the opening quote while `i` moves by blocks. That gives
    // the view its start, and lets the full scan begin afresh from the same place.
    for (std::size_t i = pos_; i + 16 <= text_.size(); i += 16) {
        const unsigned at = first_special_of_16(base + i);
        if (at == 16) {
            continue;
        }
        if (base[i + at] != '"') {
            break;
        }
        // The flag is true for a view of the document and false for a view of scratch_.
        out = JsonText{std::string_view(base + pos_, i + at - pos_), true};
        pos_ = i + at + 1;
        return true;
    }
    return raw_string_full<Decode>(out);
}

// With Decode false the string is checked just as strictly but no text is built. After an escape,
// `out` then views whatever scratch_ held before, so such callers must ignore it.
template <bool Decode>
bool JsonReader::raw_string_full(JsonText& out)
{
    const std::string_view s = text_;
    const std::size_t start = pos_;
    std::size_t i = pos_;
    // Fast path: no escape.
    for (;;) {
        skip_plain(s, i);
        if (i >= s.size()) {
            return fault(s.size(), json_msg::eof_string);
        }
        const std::uint8_t cls = kStringClass[static_cast<unsigned char>(s[i])];
        // A plain byte is met here only near the end of the text, where fewer than 16 bytes are
        // left and skip_plain stops loading blocks.
        if (cls == kPlain) {
            ++i;
            continue;
        }
        if (cls == kQuote) {
            pos_ = i + 1;
            out = JsonText{std::string_view(s.data() + start, i - start), true};
            return true;
        }
        if (cls == kEscape) {
            break;
        }
        if (cls == kControl) {
            return fault(i + 1, json_msg::control_character);
        }
        // Three outcomes: the sequence is cut off by the end of the text, it is invalid (0), or it
        // has a length to step over.
        const std::size_t len = utf8::sequence_length(s, i);
        if (len == utf8::cut) {
            return fault(s.size(), json_msg::eof_string);
        }
        if (len == 0) {
            return fault(i + 1, json_msg::invalid_code_point);
        }
        i += len;
    }
    // Slow path: the text holds escapes.
    std::string& buf = scratch_;
    if constexpr (Decode) {
        // Everything before the first backslash has been checked already and is copied in one go.
        buf.assign(s.data() + start, i - start);
    }
    std::size_t run = i; // start of the plain run not yet copied
    for (;;) {
        skip_plain(s, i);
        if (i >= s.size()) {
            return fault(s.size(), json_msg::eof_string);
        }
        const std::uint8_t cls = kStringClass[static_cast<unsigned char>(s[i])];
        if (cls == kPlain) {
            ++i;
            continue;
        }
        if constexpr (Decode) {
            // Each stop copies the bytes from `run` up to here, and the branches that go on set
            // `run` anew. For the source text ab\ncd, "ab" came with the assign, the line break is
            // pushed on its own, and "cd" is copied at the closing quote.
            buf.append(s.data() + run, i - run);
        }
        if (cls == kQuote) {
            pos_ = i + 1;
            // This view lasts until the next string with escapes is decoded into scratch_.
            out = JsonText{std::string_view(buf), false};
            return true;
        }
        if (cls == kControl) {
            return fault(i + 1, json_msg::control_character);
        }
        if (cls == kHigh) {
            const std::size_t len = utf8::sequence_length(s, i);
            if (len == utf8::cut) {
                return fault(s.size(), json_msg::eof_string);
            }
            if (len == 0) {
                return fault(i + 1, json_msg::invalid_code_point);
            }
            // The run begins at the sequence itself, so its bytes are copied at the next stop
            // together with the plain text after them.
            run = i;
            i += len;
            continue;
        }
        // An escape.
        ++i;
        if (i >= s.size()) {
            return fault(s.size(), json_msg::eof_string);
        }
        const char e = s[i++];
        char simple = 0;
        switch (e) {
        case '"': simple = '"'; break;
        case '\\': simple = '\\'; break;
        case '/': simple = '/'; break;
        case 'b': simple = '\b'; break;
        case 'f': simple = '\f'; break;
        case 'n': simple = '\n'; break;
        case 'r': simple = '\r'; break;
        case 't': simple = '\t'; break;
        case 'u': break;
        default: return fault(i, json_msg::invalid_escape);
        }
        if (e != 'u') {
            if constexpr (Decode) {
                buf.push_back(simple);
            }
            run = i;
            continue;
        }
        std::uint32_t cp = 0;
        if (!hex4(i, cp)) {
            return false;
        }
        if (cp >= 0xd800 && cp <= 0xdbff) {
            // A leading surrogate must be followed at once by the escape of a trailing one.
            if (i >= s.size()) {
                return fault(s.size(), json_msg::eof_string);
            }
            if (s[i] != '\\') {
                return fault(i + 1, json_msg::unexpected_end_of_hex_escape);
            }
            ++i;
            if (i >= s.size()) {
                return fault(s.size(), json_msg::eof_string);
            }
            if (s[i] != 'u') {
                return fault(i + 1, json_msg::unexpected_end_of_hex_escape);
            }
            ++i;
            std::uint32_t low = 0;
            if (!hex4(i, low)) {
                return false;
            }
            if (low < 0xdc00 || low > 0xdfff) {
                return fault(i, json_msg::lone_leading_surrogate);
            }
            // Each surrogate carries 10 bits above 0x10000. For d83d de00: 0x10000 + (0x3d << 10)
            // + 0x200 = 0x1f600.
            cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
        } else if (cp >= 0xdc00 && cp <= 0xdfff) {
            // A trailing surrogate with no leading one before it: the reader has one message
            // for every unpaired surrogate.
            return fault(i, json_msg::lone_leading_surrogate);
        }
        if constexpr (Decode) {
            utf8::append(buf, cp);
        }
        run = i;
    }
}

// Expects pos_ on the first byte of the value and `next` to match it. For an array or object only
// the kind is set and pos_ stays at the bracket, so the caller can still open it or name it in an
// error.
bool JsonReader::raw_scalar(JsonNext next, JsonScalar& out)
{
    switch (next) {
    case JsonNext::Null: out.kind = JsonKind::Null; return raw_literal("ull");
    case JsonNext::Bool: {
        // The peek only says Bool; the first letter tells which literal must follow.
        const bool t = text_[pos_] == 't';
        out.kind = JsonKind::Bool;
        out.boolean = t;
        return raw_literal(t ? "rue" : "alse");
    }
    case JsonNext::Number: return raw_number(out);
    case JsonNext::String:
        ++pos_;
        out.kind = JsonKind::String;
        return raw_string<true>(out.text);
    case JsonNext::Array: out.kind = JsonKind::Array; return true;
    case JsonNext::Object: out.kind = JsonKind::Object; return true;
    }
    return true;
}

bool JsonReader::raw_open(char bracket)
{
    if (pos_ >= text_.size() || text_[pos_] != bracket) {
        return no_value();
    }
    // Tested before depth_ grows, so the deepest container accepted is at json_nesting_limit - 1.
    if (depth_ + 1 >= json_nesting_limit) {
        return fault_next(json_msg::recursion_limit);
    }
    ++depth_;
    ++pos_;
    // Tells the next key or element step that no comma is due.
    first_ = true;
    return true;
}

// Steps to the next member of the open object: -1 is a fault, 0 means the object was closed, 1
// that `key` was read, and 2 that the key is exactly `expected`. An empty `expected` turns that
// shortcut off.
int JsonReader::raw_next_key(JsonText& key, std::string_view expected)
{
    skip_layout();
    if (pos_ >= text_.size()) {
        fault_here(json_msg::eof_object);
        return -1;
    }
    char c = text_[pos_];
    // The first member needs no comma; the tests further down then accept either its quote or the
    // '}' of an empty object.
    if (first_) {
        first_ = false;
    } else if (c == ',') {
        ++pos_;
        skip_layout();
        if (pos_ >= text_.size()) {
            fault_here(json_msg::eof_value);
            return -1;
        }
        c = text_[pos_];
        if (c == '}') {
            fault_next(json_msg::trailing_comma);
            return -1;
        }
        if (c != '"') {
            fault_next(json_msg::key_must_be_string);
            return -1;
        }
    } else if (c != '}') {
        fault_next(json_msg::expected_object_comma_or_end);
        return -1;
    }
    if (c == '}') {
        ++pos_;
        --depth_;
        return 0;
    }
    if (c != '"') {
        fault_next(json_msg::key_must_be_string);
        return -1;
    }
    ++pos_;
    // The expected name holds no quote, backslash or control byte: when the text holds it and
    // then a quote, that is the whole key, as a scan would have found it.
    const std::size_t n = expected.size();
    // The strict bound leaves room for the closing quote. Testing that quote keeps out longer
    // keys: when "id" is expected, "idx" has an x in its place.
    if (n != 0 && pos_ + n < text_.size() && text_[pos_ + n] == '"' &&
        same_bytes(text_.data() + pos_, expected.data(), n)) {
        key = JsonText{std::string_view(text_.data() + pos_, n), true};
        pos_ += n + 1;
        // The colon itself is still unread; raw_colon takes it and clears the flag.
        colon_pending_ = true;
        return 2;
    }
    if (!raw_string<true>(key)) {
        return -1;
    }
    colon_pending_ = true;
    return 1;
}

// Steps to the next element of the open array: -1 is a fault, 0 means the array was closed, and 1
// leaves pos_ at the first byte after any comma and layout.
int JsonReader::raw_next_element()
{
    skip_layout();
    if (pos_ >= text_.size()) {
        fault_here(json_msg::eof_list);
        return -1;
    }
    const char c = text_[pos_];
    if (c == ']') {
        ++pos_;
        --depth_;
        // An empty array ends with first_ still set. Left so, the enclosing container would take
        // its next element without a comma and accept [[] 1].
        first_ = false;
        return 0;
    }
    if (first_) {
        first_ = false;
        return 1;
    }
    if (c != ',') {
        fault_next(json_msg::expected_list_comma_or_end);
        return -1;
    }
    ++pos_;
    skip_layout();
    if (pos_ >= text_.size()) {
        fault_here(json_msg::eof_value);
        return -1;
    }
    if (text_[pos_] == ']') {
        fault_next(json_msg::trailing_comma);
        return -1;
    }
    return 1;
}

// Passes over one value in a loop, keeping the open levels in a LevelStack, so deep nesting costs
// bits and not call frames. depth_ is not changed by the levels opened here. With `counted` they
// are held to the nesting limit all the same.
bool JsonReader::raw_skip(bool counted)
{
    LevelStack levels;
    JsonText ignored;
    JsonScalar scalar;
    for (;;) {
        // A value is expected here.
        JsonNext next{};
        if (!raw_peek(next)) {
            return false;
        }
        // The same bound as in raw_open, with the levels opened here added to depth_. An empty
        // container is tested too, although it is never pushed.
        if (counted && (next == JsonNext::Array || next == JsonNext::Object) &&
            depth_ + levels.depth() + 1 >= json_nesting_limit) {
            return fault_next(json_msg::recursion_limit);
        }
        bool entered = false;
        if (next == JsonNext::Array) {
            ++pos_;
            skip_whitespace();
            if (pos_ >= text_.size()) {
                return fault_here(json_msg::eof_list);
            }
            // An empty container is complete at once. Only one with content is pushed, and its
            // first value is then read at the top of the loop.
            if (text_[pos_] == ']') {
                ++pos_;
            } else {
                levels.push(false);
                entered = true;
            }
        } else if (next == JsonNext::Object) {
            ++pos_;
            skip_whitespace();
            if (pos_ >= text_.size()) {
                return fault_here(json_msg::eof_object);
            }
            if (text_[pos_] == '}') {
                ++pos_;
            } else if (text_[pos_] == '"') {
                ++pos_;
                // Key and colon are taken here, so that the top of the loop finds a value for
                // objects and arrays alike.
                if (!raw_string<false>(ignored) || !raw_colon()) {
                    return false;
                }
                levels.push(true);
                entered = true;
            } else {
                return fault_next(json_msg::key_must_be_string);
            }
        } else if (next == JsonNext::String) {
            ++pos_;
            if (!raw_string<false>(ignored)) {
                return false;
            }
        } else if (!raw_scalar(next, scalar)) {
            return false;
        }
        if (entered) {
            continue;
        }
        // A value is complete: close what ends here, until another value is expected.
        bool want_value = false;
        // A closing bracket completes a container, which is in turn a value of the level above, so
        // the loop goes on. In [[1],2], the bracket after 1 pops the inner level, and the comma
        // then asks for 2.
        while (!levels.empty() && !want_value) {
            skip_whitespace();
            const bool object = levels.top_is_object();
            if (pos_ >= text_.size()) {
                return fault_here(object ? json_msg::eof_object : json_msg::eof_list);
            }
            const char c = text_[pos_];
            if (c == (object ? '}' : ']')) {
                ++pos_;
                levels.pop();
                continue;
            }
            if (c != ',') {
                return fault_next(object ? json_msg::expected_object_comma_or_end
                                         : json_msg::expected_list_comma_or_end);
            }
            ++pos_;
            skip_whitespace();
            if (pos_ >= text_.size()) {
                return fault_here(json_msg::eof_value);
            }
            if (text_[pos_] == (object ? '}' : ']')) {
                return fault_next(json_msg::trailing_comma);
            }
            if (object) {
                if (text_[pos_] != '"') {
                    return fault_next(json_msg::key_must_be_string);
                }
                ++pos_;
                if (!raw_string<false>(ignored) || !raw_colon()) {
                    return false;
                }
            }
            want_value = true;
        }
        // The loop ended because no level is open, so the value asked for has been passed in full.
        if (!want_value) {
            return true;
        }
    }
}

// Builds the value in place: nothing is carried up through the levels.
bool JsonReader::raw_buffered(JsonNext next, BufferedValue& out)
{
    // Calls itself once per level; raw_open bounds that depth by refusing containers at the
    // nesting limit.
    switch (next) {
    // Nothing is written to `out` for null, so it must arrive newly constructed, as it does from
    // each caller here.
    case JsonNext::Null: return raw_literal("ull");
    case JsonNext::Bool: {
        const bool t = text_[pos_] == 't';
        out.kind_ = JsonKind::Bool;
        out.payload_.boolean = t;
        return raw_literal(t ? "rue" : "alse");
    }
    case JsonNext::Number: {
        JsonScalar n;
        if (!raw_number(n)) {
            return false;
        }
        // The kind decides which payload member is written, and later reads must go by it.
        out.kind_ = n.kind;
        switch (n.kind) {
        case JsonKind::Unsigned: out.payload_.unsigned_value = n.unsigned_value; break;
        case JsonKind::Signed: out.payload_.signed_value = n.signed_value; break;
        default: out.payload_.float_value = n.float_value; break;
        }
        return true;
    }
    case JsonNext::String: {
        ++pos_;
        JsonText t;
        if (!raw_string<true>(t)) {
            return false;
        }
        out.kind_ = JsonKind::String;
        // Taken at once, since `t` may view scratch_, which a later string with escapes
        // overwrites.
        out.text_ = BufferedString::from(t);
        return true;
    }
    case JsonNext::Array: {
        if (!raw_open('[')) {
            return false;
        }
        // The allocation comes before the kind: if it throws, `out` does not yet claim to hold an
        // array.
        out.payload_.array = new BufferedArray();
        out.kind_ = JsonKind::Array;
        BufferedArray& elements = *out.payload_.array;
        for (;;) {
            const int more = raw_next_element();
            if (more <= 0) {
                return more == 0;
            }
            JsonNext inner{};
            if (!raw_peek(inner)) {
                return false;
            }
            // The element is added first and filled in place. The reference to it holds during the
            // call, which appends only to containers inside that element.
            elements.emplace_back();
            if (!raw_buffered(inner, elements.back())) {
                return false;
            }
        }
    }
    case JsonNext::Object: {
        if (!raw_open('{')) {
            return false;
        }
        out.payload_.object = new BufferedObject();
        out.kind_ = JsonKind::Object;
        BufferedObject& members = *out.payload_.object;
        members.reserve(8);
        for (;;) {
            JsonText key;
            // No name is expected here, so the answer is never 2.
            const int more = raw_next_key(key, {});
            if (more <= 0) {
                return more == 0;
            }
            // The key is stored before the value is read, as the value may overwrite scratch_.
            // Members are appended in the order of the text, with no check for a repeated key.
            members.push_back(BufferedMember{BufferedString::from(key), BufferedValue()});
            JsonNext inner{};
            if (!raw_peek(inner)) {
                return false;
            }
            if (!raw_buffered(inner, members.back().value)) {
                return false;
            }
        }
    }
    }
    return true;
}

// --- Public face ----------------------------------------------------------------------------

Result<JsonScalar, JsonError> JsonReader::read_scalar()
{
    JsonNext next{};
    JsonScalar out;
    if (!raw_peek(next) || !raw_scalar(next, out)) {
        return fail(take_error());
    }
    return out;
}

Result<JsonText, JsonError> JsonReader::read_string(std::string_view expected)
{
    JsonNext next{};
    if (!raw_peek(next)) {
        return fail(take_error());
    }
    if (next == JsonNext::String) {
        ++pos_;
        JsonText out;
        if (!raw_string<true>(out)) {
            return fail(take_error());
        }
        return out;
    }
    // Not a string: the value is read so that the message can name it. If it is malformed, its own
    // fault is returned instead.
    JsonScalar s;
    if (!raw_scalar(next, s)) {
        return fail(take_error());
    }
    return fail(error_here(invalid_type_message(s, expected)));
}

// The nesting limit is not applied to the levels inside the skipped value; skip_counted_value is
// the form that applies it.
Result<void, JsonError> JsonReader::skip_value()
{
    if (!raw_skip(false)) {
        return fail(take_error());
    }
    return {};
}

Result<void, JsonError> JsonReader::skip_counted_value()
{
    if (!raw_skip(true)) {
        return fail(take_error());
    }
    return {};
}

Result<BufferedValue, JsonError> JsonReader::read_buffered()
{
    JsonNext next{};
    BufferedValue out;
    if (!raw_peek(next) || !raw_buffered(next, out)) {
        return fail(take_error());
    }
    return out;
}

// For use after the top-level value: only whitespace may be left.
Result<void, JsonError> JsonReader::finish()
{
    skip_whitespace();
    if (pos_ < text_.size()) {
        return fail(error_at_next(json_msg::trailing_characters));
    }
    return {};
}

Result<void, JsonError> JsonReader::begin_object()
{
    JsonNext next{};
    // The peek brings pos_ to the value. Its answer is not needed, because raw_open tests the
    // bracket itself.
    if (!raw_peek(next) || !raw_open('{')) {
        return fail(take_error());
    }
    return {};
}

Result<void, JsonError> JsonReader::begin_array()
{
    JsonNext next{};
    if (!raw_peek(next) || !raw_open('[')) {
        return fail(take_error());
    }
    return {};
}

// Closes an array whose length the caller knows, after the last element it wants. Only ']'
// succeeds. A comma with another value behind it is reported as trailing characters: after reading
// two elements of [1,2,3], the error is placed at the 3.
Result<void, JsonError> JsonReader::end_fixed_array()
{
    skip_whitespace();
    if (pos_ >= text_.size()) {
        return fail(error_here(json_msg::eof_list));
    }
    const char c = text_[pos_];
    if (c == ']') {
        ++pos_;
        --depth_;
        // Cleared for the same reason as in raw_next_element: the enclosing container must ask for
        // a comma next.
        first_ = false;
        return {};
    }
    if (c != ',') {
        return fail(error_at_next(json_msg::expected_list_comma_or_end));
    }
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) {
        return fail(error_here(json_msg::eof_value));
    }
    if (text_[pos_] == ']') {
        return fail(error_at_next(json_msg::trailing_comma));
    }
    return fail(error_at_next(json_msg::trailing_characters));
}

} // namespace quorvalin_common
