// The WebSocket session over plain TCP.
#include "ws_session_impl.hpp"

namespace pelloran_core::ws_session {

// Runs one session on this coroutine's executor and passes on its result; the arguments, held by
// reference, must outlive the wait.
asio::awaitable<Result<void>> run_plain(const Endpoint& ep, const WsConsumerOptions& options,
                                        FeedSender& feed_tx, ShutdownReceiver& shutdown)
{
    Session<false> session(co_await asio::this_coro::executor, ep, options, feed_tx, shutdown);
    // Awaited here, not returned unawaited, because the session lives in this frame.
    co_return co_await session.run();
}

} // namespace pelloran_core::ws_session
