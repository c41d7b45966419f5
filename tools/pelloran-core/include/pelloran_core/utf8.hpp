#pragma once

#include <string_view>

namespace pelloran_core {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
bool valid_utf8(std::string_view text);

} // namespace pelloran_core
