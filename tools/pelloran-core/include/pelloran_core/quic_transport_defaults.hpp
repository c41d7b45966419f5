#pragma once

#include <chrono>
#include <cstdint>

// What a QUIC client connection asks of its peer and of itself unless told otherwise: the one
// place each of these numbers is written. The connection's settings start from them and the
// consumer's options refer to them. ngtcp2's transport defaults are zero, so every limit here is
// ours; the windows are extended again as the application takes or discards bytes, so they bound
// memory, never the length of a feed.
namespace pelloran_core::quic_transport_defaults {

// Silence longer than this ends the connection (also while the handshake is under way).
inline constexpr std::chrono::milliseconds idle_timeout{30'000};
// Ping after this much silence: a quiet but healthy feed must not hit the idle timeout, and a
// server that went away must be noticed while its port still refuses our packets (a restarted
// server ignores a connection it never knew).
inline constexpr std::chrono::milliseconds keep_alive{2'000};
// A server stream id that never shows up while later ones wait is skipped after this long.
inline constexpr std::chrono::milliseconds stream_gap_limit{30'000};
// Everything the server may have in flight towards us at once.
inline constexpr std::uint64_t connection_window = 16u * 1024 * 1024;
// One server stream: room for the largest message (4-byte prefix + 1,000,000) and more.
inline constexpr std::uint64_t stream_window = 1024 * 1024 + 64 * 1024;
// The control stream carries one reply line of at most 4096 bytes.
inline constexpr std::uint64_t control_stream_window = 64 * 1024;
// Server streams open at once; one more is allowed each time one is finished.
inline constexpr std::uint64_t max_server_streams = 100;

} // namespace pelloran_core::quic_transport_defaults
