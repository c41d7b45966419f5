#pragma once

#include <string>
#include <string_view>

#include <sys/types.h>

#include "quorvalin_common/result.hpp"

namespace pelloran_core {

// Opens `path` with the open(2) `flags` and `mode` given and keeps the descriptor only when it
// is a regular file. The open itself never blocks (a FIFO without a writer would otherwise hold
// it until one came) and never makes a terminal the controlling one; the descriptor that comes
// back blocks as usual and is closed on exec. The failure is the system's description of it,
// or the kind of file found instead (see file_kind_text).
quorvalin_common::Result<int, std::string> open_regular_file(const std::string& path, int flags,
                                                             mode_t mode = 0);

// Why a file of this mode is not taken, in the system's own voice: "Is a directory", "Is a
// named pipe (FIFO), not a regular file", ...; empty for a regular file.
std::string_view file_kind_text(mode_t mode);

} // namespace pelloran_core
