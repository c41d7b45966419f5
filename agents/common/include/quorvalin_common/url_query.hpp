#pragma once

#include <string>
#include <string_view>

namespace quorvalin_common {

// Percent-encodes every byte outside the unreserved set (letters, digits, "-", ".", "_", "~"),
// so a value cannot end its query parameter early or add parameters of its own. A value made of
// unreserved characters only comes back unchanged.
std::string percent_encode_query_value(std::string_view value);

// The WebSocket URL with the API key in its query: the URL, "&" when its query already exists
// and "?" otherwise, "api_key=" and the encoded key, placed before a fragment if there is one.
// An empty key leaves the URL unchanged.
std::string with_api_key(std::string_view url, std::string_view api_key);

} // namespace quorvalin_common
