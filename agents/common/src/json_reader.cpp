#include "quorvalin_common/json_reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

namespace quorvalin_common {

namespace {

// Byte classes inside a string: plain, the closing quote, a backslash, a control character that
// must have been escaped, and the lead of a multi-byte UTF-8 sequence (or an invalid byte).
enum : std::uint8_t { kPlain = 0, kQuote = 1, kEscape = 2, kControl = 3, kHigh = 4 };

constexpr std::array<std::uint8_t, 256> make_string_classes()
{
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

inline bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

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

void append_utf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// The length of the well-formed UTF-8 sequence at `i` (lead byte >= 0x80): 2 to 4, 0 when it is
// malformed (overlong forms, surrogates and code points above U+10FFFF included), and
// `std::size_t(-1)` when the text ends inside it.
std::size_t utf8_sequence(std::string_view s, std::size_t i) noexcept
{
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        if (b0 == 0xe0) {
            lo = 0xa0;
        } else if (b0 == 0xed) {
            hi = 0x9f;
        }
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        if (b0 == 0xf0) {
            lo = 0x90;
        } else if (b0 == 0xf4) {
            hi = 0x8f;
        }
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= s.size()) {
            return static_cast<std::size_t>(-1);
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) {
            return 0;
        }
    }
    return len;
}

// Open containers of `skip_value`: one bit per level, inline for ordinary depths.
class LevelStack {
public:
    void push(bool object)
    {
        const std::size_t word = depth_ / 64;
        const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
        if (word < inline_.size()) {
            inline_[word] = object ? (inline_[word] | bit) : (inline_[word] & ~bit);
        } else {
            const std::size_t w = word - inline_.size();
            if (w >= heap_.size()) {
                heap_.push_back(0);
            }
            heap_[w] = object ? (heap_[w] | bit) : (heap_[w] & ~bit);
        }
        ++depth_;
    }
    void pop() noexcept { --depth_; }
    bool empty() const noexcept { return depth_ == 0; }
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

// Internal steps shared by the member functions; kept out of the header.
struct JsonReaderAccess {
    // Scans a string whose opening quote has been consumed. With `Decode`, the decoded text is
    // returned (a view into the document when it held no escape, else into the scratch buffer).
    template <bool Decode>
    static Result<JsonText, JsonError> string(JsonReader& r)
    {
        const std::string_view s = r.text_;
        const std::size_t start = r.pos_;
        std::size_t i = r.pos_;
        // Fast path: no escape.
        for (;;) {
            if (i >= s.size()) {
                return fail(JsonError(std::string(json_msg::eof_string), r.position_of(s.size())));
            }
            const std::uint8_t cls = kStringClass[static_cast<unsigned char>(s[i])];
            if (cls == kPlain) {
                ++i;
                continue;
            }
            if (cls == kQuote) {
                r.pos_ = i + 1;
                return JsonText{s.substr(start, i - start), true};
            }
            if (cls == kEscape) {
                break;
            }
            if (cls == kControl) {
                return fail(JsonError(std::string(json_msg::control_character), r.position_of(i + 1)));
            }
            const std::size_t len = utf8_sequence(s, i);
            if (len == static_cast<std::size_t>(-1)) {
                return fail(JsonError(std::string(json_msg::eof_string), r.position_of(s.size())));
            }
            if (len == 0) {
                return fail(JsonError(std::string(json_msg::invalid_code_point), r.position_of(i + 1)));
            }
            i += len;
        }
        // Slow path: the text holds escapes.
        std::string& out = r.scratch_;
        if constexpr (Decode) {
            out.assign(s.data() + start, i - start);
        }
        std::size_t run = i; // start of the plain run not yet copied
        for (;;) {
            if (i >= s.size()) {
                return fail(JsonError(std::string(json_msg::eof_string), r.position_of(s.size())));
            }
            const std::uint8_t cls = kStringClass[static_cast<unsigned char>(s[i])];
            if (cls == kPlain) {
                ++i;
                continue;
            }
            if constexpr (Decode) {
                out.append(s.data() + run, i - run);
            }
            if (cls == kQuote) {
                r.pos_ = i + 1;
                if constexpr (Decode) {
                    return JsonText{std::string_view(out), false};
                } else {
                    return JsonText{};
                }
            }
            if (cls == kControl) {
                return fail(JsonError(std::string(json_msg::control_character), r.position_of(i + 1)));
            }
            if (cls == kHigh) {
                const std::size_t len = utf8_sequence(s, i);
                if (len == static_cast<std::size_t>(-1)) {
                    return fail(JsonError(std::string(json_msg::eof_string), r.position_of(s.size())));
                }
                if (len == 0) {
                    return fail(JsonError(std::string(json_msg::invalid_code_point), r.position_of(i + 1)));
                }
                run = i;
                i += len;
                continue;
            }
            // An escape.
            ++i;
            if (i >= s.size()) {
                return fail(JsonError(std::string(json_msg::eof_string), r.position_of(s.size())));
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
            default:
                return fail(JsonError(std::string(json_msg::invalid_escape), r.position_of(i)));
            }
            if (e != 'u') {
                if constexpr (Decode) {
                    out.push_back(simple);
                }
                run = i;
                continue;
            }
            std::uint32_t cp = 0;
            if (auto h = hex4(r, i, cp); !h) {
                return fail(std::move(h).error());
            }
            if (cp >= 0xd800 && cp <= 0xdbff) {
                // A leading surrogate must be followed at once by the escape of a trailing one.
                if (i >= s.size()) {
                    return fail(JsonError(std::string(json_msg::eof_string), r.position_of(s.size())));
                }
                if (s[i] != '\\') {
                    return fail(JsonError(std::string(json_msg::unexpected_end_of_hex_escape),
                                          r.position_of(i + 1)));
                }
                ++i;
                if (i >= s.size()) {
                    return fail(JsonError(std::string(json_msg::eof_string), r.position_of(s.size())));
                }
                if (s[i] != 'u') {
                    return fail(JsonError(std::string(json_msg::unexpected_end_of_hex_escape),
                                          r.position_of(i + 1)));
                }
                ++i;
                std::uint32_t low = 0;
                if (auto h = hex4(r, i, low); !h) {
                    return fail(std::move(h).error());
                }
                if (low < 0xdc00 || low > 0xdfff) {
                    return fail(JsonError(std::string(json_msg::lone_leading_surrogate), r.position_of(i)));
                }
                cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
            } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                // A trailing surrogate with no leading one before it: the reader has one message
                // for every unpaired surrogate.
                return fail(JsonError(std::string(json_msg::lone_leading_surrogate), r.position_of(i)));
            }
            if constexpr (Decode) {
                append_utf8(out, cp);
            }
            run = i;
        }
    }

    static Result<void, JsonError> hex4(const JsonReader& r, std::size_t& i, std::uint32_t& cp)
    {
        const std::string_view s = r.text_;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (i >= s.size()) {
                return fail(JsonError(std::string(json_msg::eof_string), r.position_of(s.size())));
            }
            const int h = hex_value(s[i]);
            ++i;
            if (h < 0) {
                return fail(JsonError(std::string(json_msg::invalid_escape), r.position_of(i)));
            }
            v = (v << 4) | static_cast<std::uint32_t>(h);
        }
        cp = v;
        return {};
    }

    // After the opening bracket or a comma inside an array or object, what the decoded
    // structure expects next, shared by the structured walk and the skip.
    static Result<void, JsonError> colon(JsonReader& r)
    {
        r.skip_whitespace();
        if (r.pos_ >= r.text_.size()) {
            return fail(r.error_at_next(json_msg::eof_object));
        }
        if (r.text_[r.pos_] != ':') {
            return fail(r.error_at_next(json_msg::expected_colon));
        }
        ++r.pos_;
        return {};
    }

    // A scalar whose first byte (after whitespace) is at pos_.
    static Result<void, JsonError> skip_scalar(JsonReader& r, JsonNext next)
    {
        switch (next) {
        case JsonNext::Null: return r.expect_literal("ull");
        case JsonNext::Bool: return r.expect_literal(r.text_[r.pos_] == 't' ? "rue" : "alse");
        case JsonNext::Number: {
            auto n = r.scan_number();
            if (!n) {
                return fail(std::move(n).error());
            }
            return {};
        }
        case JsonNext::String: {
            ++r.pos_;
            auto t = string<false>(r);
            if (!t) {
                return fail(std::move(t).error());
            }
            return {};
        }
        default: return {};
        }
    }
};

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

JsonError JsonReader::error_at_next(std::string_view message) const
{
    return JsonError(std::string(message), position_of(pos_ < text_.size() ? pos_ + 1 : pos_));
}

Result<void, JsonError> JsonReader::before_value()
{
    if (colon_pending_) {
        colon_pending_ = false;
        if (auto r = JsonReaderAccess::colon(*this); !r) {
            return r;
        }
    }
    skip_whitespace();
    return {};
}

Result<JsonNext, JsonError> JsonReader::peek()
{
    if (auto r = before_value(); !r) {
        return fail(std::move(r).error());
    }
    if (pos_ >= text_.size()) {
        return fail(error_here(json_msg::eof_value));
    }
    switch (text_[pos_]) {
    case '{': return JsonNext::Object;
    case '[': return JsonNext::Array;
    case '"': return JsonNext::String;
    case 't':
    case 'f': return JsonNext::Bool;
    case 'n': return JsonNext::Null;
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
    case '9': return JsonNext::Number;
    default: return fail(error_at_next(json_msg::expected_value));
    }
}

Result<void, JsonError> JsonReader::expect_literal(std::string_view rest)
{
    ++pos_; // the first letter, already matched by peek
    for (char c : rest) {
        if (pos_ >= text_.size()) {
            return fail(error_here(json_msg::eof_value));
        }
        if (text_[pos_] != c) {
            ++pos_;
            return fail(error_here(json_msg::expected_ident));
        }
        ++pos_;
    }
    return {};
}

Result<JsonScalar, JsonError> JsonReader::scan_number()
{
    const std::size_t start = pos_;
    const std::string_view s = text_;
    bool negative = false;
    if (s[pos_] == '-') {
        negative = true;
        ++pos_;
        if (pos_ >= s.size()) {
            return fail(error_here(json_msg::eof_value));
        }
    }
    std::uint64_t value = 0;
    bool overflow = false;
    const std::size_t int_start = pos_;
    if (s[pos_] == '0') {
        ++pos_;
        if (pos_ < s.size() && is_digit(s[pos_])) {
            return fail(error_at_next(json_msg::invalid_number));
        }
    } else if (is_digit(s[pos_])) {
        while (pos_ < s.size() && is_digit(s[pos_])) {
            const auto d = static_cast<std::uint64_t>(s[pos_] - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
                overflow = true;
            } else {
                value = value * 10 + d;
            }
            ++pos_;
        }
    } else {
        return fail(error_at_next(json_msg::invalid_number));
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    std::size_t frac_start = pos_;
    std::size_t frac_end = pos_;
    if (pos_ < s.size() && s[pos_] == '.') {
        ++pos_;
        if (pos_ >= s.size()) {
            return fail(error_here(json_msg::eof_value));
        }
        if (!is_digit(s[pos_])) {
            return fail(error_at_next(json_msg::invalid_number));
        }
        frac_start = pos_;
        while (pos_ < s.size() && is_digit(s[pos_])) {
            ++pos_;
        }
        frac_end = pos_;
        is_float = true;
    }
    std::int64_t exponent = 0;
    if (pos_ < s.size() && (s[pos_] == 'e' || s[pos_] == 'E')) {
        ++pos_;
        bool exp_negative = false;
        if (pos_ < s.size() && (s[pos_] == '+' || s[pos_] == '-')) {
            exp_negative = s[pos_] == '-';
            ++pos_;
        }
        if (pos_ >= s.size()) {
            return fail(error_here(json_msg::eof_value));
        }
        if (!is_digit(s[pos_])) {
            return fail(error_at_next(json_msg::invalid_number));
        }
        while (pos_ < s.size() && is_digit(s[pos_])) {
            if (exponent < 1'000'000'000) {
                exponent = exponent * 10 + (s[pos_] - '0');
            }
            ++pos_;
        }
        if (exp_negative) {
            exponent = -exponent;
        }
        is_float = true;
    }

    JsonScalar out;
    if (!is_float && !overflow) {
        if (!negative) {
            out.kind = JsonKind::Unsigned;
            out.unsigned_value = value;
            return out;
        }
        if (value != 0 && value <= std::uint64_t{1} << 63) {
            out.kind = JsonKind::Signed;
            out.signed_value = value == (std::uint64_t{1} << 63)
                                   ? std::numeric_limits<std::int64_t>::min()
                                   : -static_cast<std::int64_t>(value);
            return out;
        }
        // "-0" and integers beyond the 64-bit ranges are floats.
    }
    out.kind = JsonKind::Float;
    double d = 0.0;
    const auto res = std::from_chars(s.data() + start, s.data() + pos_, d);
    if (res.ec == std::errc::result_out_of_range) {
        // Too small to hold reads as zero; too large is an error. The size of the number is
        // the place of its first significant digit plus its exponent.
        std::int64_t magnitude = 0;
        bool found = false;
        for (std::size_t k = int_start; k < int_end; ++k) {
            if (s[k] != '0') {
                magnitude = static_cast<std::int64_t>(int_end - k) - 1;
                found = true;
                break;
            }
        }
        if (!found) {
            for (std::size_t k = frac_start; k < frac_end; ++k) {
                if (s[k] != '0') {
                    magnitude = -static_cast<std::int64_t>(k - frac_start) - 1;
                    found = true;
                    break;
                }
            }
        }
        if (found && magnitude + exponent >= 0) {
            return fail(error_here(json_msg::number_out_of_range));
        }
        d = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc{}) {
        return fail(error_here(json_msg::invalid_number));
    }
    out.float_value = d;
    return out;
}

Result<JsonScalar, JsonError> JsonReader::read_scalar()
{
    auto next = peek();
    if (!next) {
        return fail(std::move(next).error());
    }
    JsonScalar out;
    switch (*next) {
    case JsonNext::Null:
        if (auto r = expect_literal("ull"); !r) {
            return fail(std::move(r).error());
        }
        out.kind = JsonKind::Null;
        return out;
    case JsonNext::Bool: {
        const bool t = text_[pos_] == 't';
        if (auto r = expect_literal(t ? "rue" : "alse"); !r) {
            return fail(std::move(r).error());
        }
        out.kind = JsonKind::Bool;
        out.boolean = t;
        return out;
    }
    case JsonNext::Number: return scan_number();
    case JsonNext::String: {
        ++pos_;
        auto t = scan_string();
        if (!t) {
            return fail(std::move(t).error());
        }
        out.kind = JsonKind::String;
        out.text = *t;
        return out;
    }
    case JsonNext::Array: out.kind = JsonKind::Array; return out;
    case JsonNext::Object: out.kind = JsonKind::Object; return out;
    }
    return out;
}

Result<JsonText, JsonError> JsonReader::scan_string()
{
    return JsonReaderAccess::string<true>(*this);
}

Result<void, JsonError> JsonReader::validate_string()
{
    auto t = JsonReaderAccess::string<false>(*this);
    if (!t) {
        return fail(std::move(t).error());
    }
    return {};
}

Result<JsonText, JsonError> JsonReader::read_string(std::string_view expected)
{
    if (auto r = before_value(); !r) {
        return fail(std::move(r).error());
    }
    if (pos_ < text_.size() && text_[pos_] == '"') {
        ++pos_;
        return scan_string();
    }
    auto s = read_scalar();
    if (!s) {
        return fail(std::move(s).error());
    }
    return fail(error_here(invalid_type_message(*s, expected)));
}

Result<void, JsonError> JsonReader::skip_value()
{
    LevelStack levels;
    for (;;) {
        // A value is expected here.
        auto next = peek();
        if (!next) {
            return fail(std::move(next).error());
        }
        bool entered = false;
        if (*next == JsonNext::Array) {
            ++pos_;
            skip_whitespace();
            if (pos_ >= text_.size()) {
                return fail(error_here(json_msg::eof_list));
            }
            if (text_[pos_] == ']') {
                ++pos_;
            } else {
                levels.push(false);
                entered = true;
            }
        } else if (*next == JsonNext::Object) {
            ++pos_;
            skip_whitespace();
            if (pos_ >= text_.size()) {
                return fail(error_here(json_msg::eof_object));
            }
            if (text_[pos_] == '}') {
                ++pos_;
            } else if (text_[pos_] == '"') {
                ++pos_;
                if (auto r = validate_string(); !r) {
                    return r;
                }
                if (auto r = JsonReaderAccess::colon(*this); !r) {
                    return r;
                }
                levels.push(true);
                entered = true;
            } else {
                return fail(error_at_next(json_msg::key_must_be_string));
            }
        } else if (auto r = JsonReaderAccess::skip_scalar(*this, *next); !r) {
            return r;
        }
        if (entered) {
            continue;
        }
        // A value is complete: close what ends here, until another value is expected.
        bool want_value = false;
        while (!levels.empty() && !want_value) {
            skip_whitespace();
            const bool object = levels.top_is_object();
            if (pos_ >= text_.size()) {
                return fail(error_here(object ? json_msg::eof_object : json_msg::eof_list));
            }
            const char c = text_[pos_];
            if (c == (object ? '}' : ']')) {
                ++pos_;
                levels.pop();
                continue;
            }
            if (c != ',') {
                return fail(error_at_next(object ? json_msg::expected_object_comma_or_end
                                                 : json_msg::expected_list_comma_or_end));
            }
            ++pos_;
            skip_whitespace();
            if (pos_ >= text_.size()) {
                return fail(error_here(json_msg::eof_value));
            }
            if (text_[pos_] == (object ? '}' : ']')) {
                return fail(error_at_next(json_msg::trailing_comma));
            }
            if (object) {
                if (text_[pos_] != '"') {
                    return fail(error_at_next(json_msg::key_must_be_string));
                }
                ++pos_;
                if (auto r = validate_string(); !r) {
                    return r;
                }
                if (auto r = JsonReaderAccess::colon(*this); !r) {
                    return r;
                }
            }
            want_value = true;
        }
        if (!want_value) {
            return {};
        }
    }
}

Result<void, JsonError> JsonReader::open_level()
{
    if (depth_ + 1 >= json_nesting_limit) {
        return fail(error_at_next(json_msg::recursion_limit));
    }
    ++depth_;
    return {};
}

Result<void, JsonError> JsonReader::begin_object()
{
    if (auto r = before_value(); !r) {
        return r;
    }
    if (pos_ >= text_.size() || text_[pos_] != '{') {
        return fail(pos_ >= text_.size() ? error_here(json_msg::eof_value)
                                         : error_at_next(json_msg::expected_value));
    }
    if (auto r = open_level(); !r) {
        return r;
    }
    ++pos_;
    first_ = true;
    return {};
}

Result<std::optional<JsonText>, JsonError> JsonReader::next_key()
{
    skip_whitespace();
    if (pos_ >= text_.size()) {
        return fail(error_here(json_msg::eof_object));
    }
    char c = text_[pos_];
    if (first_) {
        first_ = false;
    } else if (c == ',') {
        ++pos_;
        skip_whitespace();
        if (pos_ >= text_.size()) {
            return fail(error_here(json_msg::eof_value));
        }
        c = text_[pos_];
        if (c == '}') {
            return fail(error_at_next(json_msg::trailing_comma));
        }
        if (c != '"') {
            return fail(error_at_next(json_msg::key_must_be_string));
        }
    } else if (c != '}') {
        return fail(error_at_next(json_msg::expected_object_comma_or_end));
    }
    if (c == '}') {
        ++pos_;
        --depth_;
        return std::optional<JsonText>{};
    }
    if (c != '"') {
        return fail(error_at_next(json_msg::key_must_be_string));
    }
    ++pos_;
    auto key = scan_string();
    if (!key) {
        return fail(std::move(key).error());
    }
    colon_pending_ = true;
    return std::optional<JsonText>{*key};
}

Result<void, JsonError> JsonReader::begin_array()
{
    if (auto r = before_value(); !r) {
        return r;
    }
    if (pos_ >= text_.size() || text_[pos_] != '[') {
        return fail(pos_ >= text_.size() ? error_here(json_msg::eof_value)
                                         : error_at_next(json_msg::expected_value));
    }
    if (auto r = open_level(); !r) {
        return r;
    }
    ++pos_;
    first_ = true;
    return {};
}

Result<bool, JsonError> JsonReader::next_element()
{
    skip_whitespace();
    if (pos_ >= text_.size()) {
        return fail(error_here(json_msg::eof_list));
    }
    const char c = text_[pos_];
    if (c == ']') {
        ++pos_;
        --depth_;
        first_ = false;
        return false;
    }
    if (first_) {
        first_ = false;
        return true;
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
    return true;
}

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

Result<BufferedValue, JsonError> JsonReader::read_buffered()
{
    auto next = peek();
    if (!next) {
        return fail(std::move(next).error());
    }
    return buffered_at(*next);
}

Result<BufferedValue, JsonError> JsonReader::buffered_at(JsonNext next)
{
    switch (next) {
    case JsonNext::Array: {
        if (auto r = begin_array(); !r) {
            return fail(std::move(r).error());
        }
        BufferedArray elements;
        for (;;) {
            auto more = next_element();
            if (!more) {
                return fail(std::move(more).error());
            }
            if (!*more) {
                return BufferedValue::array(std::move(elements));
            }
            auto v = read_buffered();
            if (!v) {
                return v;
            }
            elements.push_back(std::move(*v));
        }
    }
    case JsonNext::Object: {
        if (auto r = begin_object(); !r) {
            return fail(std::move(r).error());
        }
        BufferedObject members;
        for (;;) {
            auto key = next_key();
            if (!key) {
                return fail(std::move(key).error());
            }
            if (!*key) {
                return BufferedValue::object(std::move(members));
            }
            BufferedString k = BufferedString::from(**key);
            auto v = read_buffered();
            if (!v) {
                return v;
            }
            members.push_back(BufferedMember{std::move(k), std::move(*v)});
        }
    }
    default: break;
    }
    auto s = read_scalar();
    if (!s) {
        return fail(std::move(s).error());
    }
    switch (s->kind) {
    case JsonKind::Null: return BufferedValue::null();
    case JsonKind::Bool: return BufferedValue::boolean(s->boolean);
    case JsonKind::Unsigned: return BufferedValue::unsigned_integer(s->unsigned_value);
    case JsonKind::Signed: return BufferedValue::signed_integer(s->signed_value);
    case JsonKind::Float: return BufferedValue::floating(s->float_value);
    case JsonKind::String: return BufferedValue::string(BufferedString::from(s->text));
    default: break;
    }
    return BufferedValue::null();
}

Result<void, JsonError> JsonReader::finish()
{
    skip_whitespace();
    if (pos_ < text_.size()) {
        return fail(error_at_next(json_msg::trailing_characters));
    }
    return {};
}

} // namespace quorvalin_common
