#pragma once

// The words for what a QUIC peer or the TLS layer said: transport and application errors of a
// CONNECTION_CLOSE, TLS alerts.

#include <cstdint>
#include <string>

#include <ngtcp2/ngtcp2.h>

namespace pelloran_core {

std::string describe_tls_alert(std::uint8_t alert);

// The text of a CONNECTION_CLOSE as the peer sent it.
std::string describe_close(const ngtcp2_connection_close_error& ccerr);

} // namespace pelloran_core
