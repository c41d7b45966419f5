// The connect of a WebSocket session over TLS: lookup, TCP, TLS and the upgrade.
#include "ws_session_impl.hpp"

namespace pelloran_core::ws_session {

template asio::awaitable<Result<void>> open_connection<true>(Connection<true>&, HostLookup&, const Endpoint&,
                                                             websocket::response_type&, ConnectStep&);

} // namespace pelloran_core::ws_session
