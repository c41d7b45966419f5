// The connect of a WebSocket session over plain TCP: lookup, TCP, the upgrade.
#include "ws_session_impl.hpp"

namespace pelloran_core::ws_session {

template asio::awaitable<Result<void>> open_connection<false>(Connection<false>&, tcp::resolver&,
                                                              const Endpoint&, websocket::response_type&,
                                                              std::chrono::steady_clock::duration);

} // namespace pelloran_core::ws_session
