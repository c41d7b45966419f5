#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "pelloran_core/feed_event.hpp"
#include "pelloran_core/shutdown_signal.hpp"
#include "pelloran_core/ws_consumer.hpp"
#include "quorvalin_common/result.hpp"

// One WebSocket session, from the connect to its end, in a translation unit per transport:
// Beast's templates compile slowly, and the plain and the TLS stream are two instantiations that
// build side by side.
namespace pelloran_core::ws_session {

// Where one URL says to connect.
struct Endpoint {
    bool tls = false;
    std::string host;        // for the lookup and the certificate check: no brackets
    std::string port;        // explicit, else 80 / 443
    std::string host_header; // as written in the URL, with the port when the URL has one
    std::string request_target;
};

// Success only when the session stopped on the shutdown signal; otherwise the error that ended it.
boost::asio::awaitable<quorvalin_common::Result<void>> run_plain(const Endpoint& ep,
                                                                 const WsConsumerOptions& options,
                                                                 FeedSender& feed_tx,
                                                                 ShutdownReceiver& shutdown);
boost::asio::awaitable<quorvalin_common::Result<void>> run_tls(const Endpoint& ep,
                                                               const WsConsumerOptions& options,
                                                               FeedSender& feed_tx,
                                                               ShutdownReceiver& shutdown);

} // namespace pelloran_core::ws_session
