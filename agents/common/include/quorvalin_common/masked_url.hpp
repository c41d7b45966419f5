#pragma once

#include <string>
#include <string_view>

namespace quorvalin_common {

// The form of a URL that may be shown on the terminal or written to the log: the password of
// its user information and the value of every `api_key` query parameter become "***". Anything
// that does not parse as a URL is masked as far as it can be; when unsure which part is the
// password, more is hidden rather than less. The real URL still goes to the peer.
std::string masked_url(std::string_view url);

} // namespace quorvalin_common
