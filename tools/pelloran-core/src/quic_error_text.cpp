/*
 * Turns QUIC close errors, TLS alerts, durations and UDP endpoints into text for messages. For a
 * close, describe_close() picks the wording by the kind of error: codes in the TLS range go
 * through describe_tls_alert(), the other transport codes through a name table, and the peer's
 * reason is appended last. The functions share no state and can be called in any order.
 */
#include "quic_error_text.hpp"

#include <chrono>
#include <string_view>

#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "pelloran_core/quic_connection.hpp"

namespace pelloran_core {

namespace {

// Returns string literals, so nobody has to free the result. A code outside the table still gets a
// text, never null.
const char* transport_error_name(std::uint64_t code)
{
    switch (code) {
    case 0x0: return "no error";
    case 0x1: return "internal error";
    case 0x2: return "connection refused";
    case 0x3: return "flow control error";
    case 0x4: return "stream limit error";
    case 0x5: return "stream state error";
    case 0x6: return "final size error";
    case 0x7: return "frame encoding error";
    case 0x8: return "transport parameter error";
    case 0x9: return "connection id limit error";
    case 0xa: return "protocol violation";
    case 0xb: return "invalid token";
    case 0xc: return "application error";
    case 0xd: return "crypto buffer exceeded";
    case 0xe: return "key update error";
    case 0xf: return "AEAD limit reached";
    case 0x10: return "no viable path";
    default: return "unknown error";
    }
}

} // namespace

std::string describe_tls_alert(std::uint8_t alert)
{
    // GnuTLS gives null for an alert number it does not know, hence the fallback below.
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    return fmt::format("TLS alert {} ({})", alert, name ? name : "unknown alert");
}

std::string describe_close(const ngtcp2_connection_close_error& ccerr)
{
    std::string text;
    switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
        text = fmt::format("application error {}", ccerr.error_code);
        break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
        // Returning here, as for the idle timeout, skips the reason appended at the end.
        return "the server does not speak QUIC version 1";
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE: return "idle timeout";
    default:
        // TLS alerts travel as transport codes with the alert in the low byte: 0x128 minus 0x100
        // is 0x28, alert 40.
        if (ccerr.error_code >= NGTCP2_CRYPTO_ERROR && ccerr.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
            text = describe_tls_alert(static_cast<std::uint8_t>(ccerr.error_code - NGTCP2_CRYPTO_ERROR));
        } else {
            text = fmt::format("transport error 0x{:x} ({})", ccerr.error_code,
                               transport_error_name(ccerr.error_code));
        }
        break;
    }
    // The reason is a pointer with a length and no promised terminator, so the view needs both.
    if (ccerr.reason && ccerr.reasonlen > 0) {
        text += fmt::format(": \"{}\"",
                            std::string_view(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen));
    }
    return text;
}

std::string format_duration(std::chrono::steady_clock::duration duration)
{
    // The cast cuts off fractions of a millisecond. 2000 ms gives "2 s", 1500 ms stays "1500 ms",
    // and 0 gives "0 s".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

std::string format_endpoint(const boost::asio::ip::udp::endpoint& endpoint)
{
    // Brackets keep the colons of an IPv6 address apart from the one before the port: [::1]:443.
    if (endpoint.address().is_v6()) {
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    }
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

} // namespace pelloran_core
