#pragma once

#include <cstddef>

namespace pelloran_core {

// The largest message a feed hands over whole: a WebSocket message, a broker delivery's body.
// An alert is a few kilobytes; what is far larger is a fault or an attack, and reading it would
// cost a multiple of its size in memory. Beast's own default for a WebSocket message, 16 MiB.
inline constexpr std::size_t max_feed_message_bytes = std::size_t{16} * 1024 * 1024;

} // namespace pelloran_core
