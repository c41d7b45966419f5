#pragma once

#include <string>

#include "pelloran_core/config.hpp"
#include "pelloran_tui/args.hpp"

namespace pelloran_tui {

enum class FeedKind { quic, websocket, rabbitmq };

// QUIC only for the protocol text "quic" exactly; then WebSocket when a URL is set; else RabbitMQ.
FeedKind choose_feed(const ResolvedConnection& connection);

// The banner's connection line (without its LF). `connection.websocket_url` is the URL after the
// API key was added to it. Passwords and API keys are masked.
std::string connection_line(FeedKind feed, const ResolvedConnection& connection,
                            const pelloran_core::RabbitMQConfig& rabbitmq);

} // namespace pelloran_tui
