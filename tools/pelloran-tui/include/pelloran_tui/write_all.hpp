#pragma once

#include <string_view>

namespace pelloran_tui {

// Writes all of `bytes` to `fd`, going on after a signal or a partial write. Answers false when
// the descriptor takes no more (a closed terminal, a full disk): the callers carry on without
// the rest rather than retry or report.
bool write_all(int fd, std::string_view bytes) noexcept;

} // namespace pelloran_tui
