/*
 * Copies a URL for display, with the password in its user information and the values of api_key
 * parameters replaced by asterisks. masked_url works from left to right through scheme, authority,
 * path, query and fragment, and leaves the query to mask_query, which compares decoded names. Text
 * without a valid scheme skips the authority step, yet its query is still masked.
 */
#include "quorvalin_common/masked_url.hpp"

#include <cctype>

namespace quorvalin_common {

namespace {

constexpr std::string_view mask = "***";

bool is_scheme(std::string_view s)
{
    // The cast matters: the cctype functions are undefined for negative char values, which bytes
    // above 0x7F can be.
    if (s.empty() || std::isalpha(static_cast<unsigned char>(s.front())) == 0) {
        return false;
    }
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) == 0 && c != '+' && c != '-' && c != '.') {
            return false;
        }
    }
    return true;
}

int hex_value(char c)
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
    // Marks a character that is no hex digit, since 0 is a valid value.
    return -1;
}

// A server decodes the parameter name before it looks at it, so "api%5Fkey" is the key too.
std::string decode_name(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape needs two characters after the percent sign. For "%5F" the result is 5 * 16 +
        // 15 = 95, an underscore. A cut or malformed escape is kept letter for letter.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]);
            const int lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i] == '+' ? ' ' : s[i];
    }
    return out;
}

std::string mask_query(std::string_view query)
{
    std::string out;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = query.find('&', start);
        const std::string_view param =
            query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        const std::size_t eq = param.find('=');
        // A parameter without "=" or with an empty value has nothing to hide and is copied
        // unchanged. The name is decoded just for the comparison; the output keeps its original
        // spelling.
        if (eq != std::string_view::npos && eq + 1 < param.size() &&
            decode_name(param.substr(0, eq)) == "api_key") {
            out += param.substr(0, eq + 1);
            out += mask;
        } else {
            out += param;
        }
        if (end == std::string_view::npos) {
            break;
        }
        out += '&';
        // After a trailing "&" this equals the length of the query, where substr still gives an
        // empty view, so the loop ends normally with the "&" kept.
        start = end + 1;
    }
    return out;
}

} // namespace

std::string masked_url(std::string_view url)
{
    std::string out;
    std::size_t rest = 0; // where the part after the authority begins

    const std::size_t scheme_end = url.find("://");
    if (scheme_end != std::string_view::npos && is_scheme(url.substr(0, scheme_end))) {
        const std::size_t auth_start = scheme_end + 3;
        std::size_t auth_end = url.find_first_of("/?#", auth_start);
        if (auth_end == std::string_view::npos) {
            auth_end = url.size();
        }
        // The last "@" counts, because a password may contain an unencoded one. The position is
        // relative to auth_start, not to the whole URL.
        std::size_t at = url.substr(auth_start, auth_end - auth_start).rfind('@');
        if (at == std::string_view::npos) {
            // A password with an unencoded "/", "?" or "#" would end the authority early: take
            // the last "@" before the query as the end of the user information instead.
            const std::size_t query_start = url.find_first_of("?#", auth_start);
            const std::size_t last_at =
                url.substr(auth_start, query_start == std::string_view::npos ? std::string_view::npos
                                                                             : query_start - auth_start)
                    .rfind('@');
            if (last_at != std::string_view::npos &&
                url.substr(auth_start, last_at).find(':') != std::string_view::npos) {
                at = last_at;
                auth_end = url.find_first_of("/?#", auth_start + last_at);
                if (auth_end == std::string_view::npos) {
                    auth_end = url.size();
                }
            }
        }
        out += url.substr(0, auth_start);
        if (at != std::string_view::npos) {
            const std::string_view userinfo = url.substr(auth_start, at);
            const std::size_t colon = userinfo.find(':');
            // The first colon separates user and password, so further colons belong to the
            // password and are masked with it. An empty password is left as it is.
            if (colon != std::string_view::npos && colon + 1 < userinfo.size()) {
                out += userinfo.substr(0, colon + 1);
                out += mask;
            } else {
                out += userinfo;
            }
            out += url.substr(auth_start + at, auth_end - (auth_start + at));
        } else {
            out += url.substr(auth_start, auth_end - auth_start);
        }
        rest = auth_end;
    }

    const std::size_t query = url.find('?', rest);
    const std::size_t fragment = url.find('#', rest);
    // A "?" after the "#" is part of the fragment and starts no query.
    if (query == std::string_view::npos || (fragment != std::string_view::npos && fragment < query)) {
        out += url.substr(rest);
        return out;
    }
    out += url.substr(rest, query + 1 - rest);
    const std::size_t query_end = fragment == std::string_view::npos ? url.size() : fragment;
    out += mask_query(url.substr(query + 1, query_end - query - 1));
    out += url.substr(query_end);
    return out;
}

} // namespace quorvalin_common
