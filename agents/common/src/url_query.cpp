/*
 * Adds an API key to a URL's query, percent-encoded so that a character such as '&' or '#' in the
 * key cannot end the value early.
 */
#include "quorvalin_common/url_query.hpp"

namespace quorvalin_common {

namespace {

bool is_unreserved(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

} // namespace

std::string percent_encode_query_value(std::string_view value)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char ch : value) {
        // A plain char may be negative from 0x80 up, and the shift below would then index outside
        // hex.
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string with_api_key(std::string_view url, std::string_view api_key)
{
    if (api_key.empty()) {
        return std::string(url);
    }
    // A fragment is never sent to the server: the key must go into the query before it.
    const std::size_t fragment = url.find('#');
    const std::string_view base = url.substr(0, fragment);
    std::string out(base);
    // With the key "a b", "/p?x=1#top" becomes "/p?x=1&api_key=a%20b#top", and "/p" becomes
    // "/p?api_key=a%20b".
    out += base.find('?') == std::string_view::npos ? '?' : '&';
    out += "api_key=";
    out += percent_encode_query_value(api_key);
    if (fragment != std::string_view::npos) {
        out += url.substr(fragment);
    }
    return out;
}

} // namespace quorvalin_common
