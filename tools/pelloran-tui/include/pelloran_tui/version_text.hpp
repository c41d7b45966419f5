#pragma once

#include <string_view>

namespace pelloran_tui {

// "0.9.334 (<revision>-dirty)", the revision being the build's eight-character source id: what
// --version prints and the status line shows.
extern const std::string_view VERSION_TEXT;

} // namespace pelloran_tui
