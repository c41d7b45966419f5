/*
 * Joins the version and revision the build must define, as string literals, into one text at
 * compile time.
 */
#include "pelloran_tui/version_text.hpp"

#ifndef PELLORAN_VERSION
#error "PELLORAN_VERSION must be defined by the build"
#endif
#ifndef PELLORAN_REVISION
#error "PELLORAN_REVISION must be defined by the build"
#endif

namespace pelloran_tui {

const std::string_view VERSION_TEXT = PELLORAN_VERSION " (" PELLORAN_REVISION "-dirty)";

} // namespace pelloran_tui
