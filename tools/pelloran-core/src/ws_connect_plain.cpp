// The connect of a WebSocket session over plain TCP: lookup, TCP, the upgrade.
#include "ws_session_impl.hpp"

namespace pelloran_core::ws_session {

template asio::awaitable<Result<void>> open_connection<false>(Connection<false>&, HostLookup&,
                                                              const Endpoint&, websocket::response_type&,
                                                              ConnectStep&);

} // namespace pelloran_core::ws_session
