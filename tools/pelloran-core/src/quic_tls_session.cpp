/*
 * Sets up a GnuTLS client session for QUIC, checks the negotiated application protocol and words
 * the reason for a failed handshake. init has to succeed before the other two methods are used,
 * since they query the session it creates. check_alpn records a mismatch in alpn_failure_, which
 * handshake_failure reads afterwards, so the order of these calls decides which reason is given.
 */
#include "quic_tls_session.hpp"

#include <cstdlib>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "quic_error_text.hpp"

namespace pelloran_core {

using quorvalin_common::fail;
using quorvalin_common::Result;

namespace {

// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
constexpr const char* tls_priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// True for text that parses as an IPv4 or IPv6 address, such as "::1"; a name such as "localhost"
// sets ec and gives false without an exception.
bool is_ip_literal(const std::string& name)
{
    boost::system::error_code ec;
    boost::asio::ip::make_address(name, ec);
    return !ec;
}

} // namespace

Result<void> QuicTlsSession::init(std::string server_name, std::string alpn, ngtcp2_crypto_conn_ref& conn_ref)
{
    // Both strings move into members first because the calls below use the members' storage, and
    // the verification name has to outlast this function.
    server_name_ = std::move(server_name);
    alpn_ = std::move(alpn);

    gnutls_certificate_credentials_t credentials = nullptr;
    int rv = gnutls_certificate_allocate_credentials(&credentials);
    if (rv != 0) {
        return fail(fmt::format("Failed to set up TLS credentials: {}", gnutls_strerror(rv)));
    }
    // Ownership is taken right after allocation, so each early return below frees the credentials.
    // The raw handle stays usable for the GnuTLS calls that follow.
    credentials_.reset(credentials);
    // Tests (and users with a private CA) name their roots the way OpenSSL-based tools expect.
    const char* cert_file = std::getenv("SSL_CERT_FILE");
    if (cert_file && *cert_file) {
        rv = gnutls_certificate_set_x509_trust_file(credentials, cert_file, GNUTLS_X509_FMT_PEM);
        // A count of processed certificates comes back on success, so only negative values are
        // errors; testing for non-zero would reject a file with one good root.
        if (rv < 0) {
            return fail(fmt::format("Failed to load trusted certificates from {}: {}", cert_file,
                                    gnutls_strerror(rv)));
        }
    } else {
        rv = gnutls_certificate_set_x509_system_trust(credentials);
        if (rv < 0) {
            return fail(
                fmt::format("Failed to load the system's trusted certificates: {}", gnutls_strerror(rv)));
        }
    }

    gnutls_session_t session = nullptr;
    // The second flag leaves out the EndOfEarlyData message, which QUIC does not use.
    rv = gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv != 0) {
        return fail(fmt::format("Failed to set up the TLS session: {}", gnutls_strerror(rv)));
    }
    // From here on a failed step also releases the session, through the unique_ptr's deleter.
    session_.reset(session);
    const char* error_position = nullptr;
    rv = gnutls_priority_set_direct(session, tls_priority, &error_position);
    if (rv != 0) {
        return fail(fmt::format("Failed to set the TLS priorities: {}", gnutls_strerror(rv)));
    }
    // Installs ngtcp2's hooks on the session, through which handshake data and traffic secrets
    // reach the QUIC connection instead of a TLS record layer.
    if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
        return fail("Failed to set up the QUIC crypto configuration");
    }
    // The session's user pointer belongs to ngtcp2's helpers, which cast it back to
    // ngtcp2_crypto_conn_ref; storing anything else there would break them.
    gnutls_session_set_ptr(session, &conn_ref);
    rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials);
    if (rv != 0) {
        return fail(fmt::format("Failed to set up TLS credentials: {}", gnutls_strerror(rv)));
    }
    // The datum holds the plain name without a length prefix: "h3" is passed as 2 bytes.
    gnutls_datum_t protocol{reinterpret_cast<unsigned char*>(alpn_.data()),
                            static_cast<unsigned int>(alpn_.size())};
    rv = gnutls_alpn_set_protocols(session, &protocol, 1, GNUTLS_ALPN_MANDATORY);
    if (rv != 0) {
        return fail(fmt::format("Failed to set the application protocol: {}", gnutls_strerror(rv)));
    }
    // Server Name Indication carries host names only; an address is still verified below.
    if (!is_ip_literal(server_name_)) {
        rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name_.data(), server_name_.size());
        if (rv != 0) {
            return fail(fmt::format("Invalid server name '{}': {}", server_name_, gnutls_strerror(rv)));
        }
    }
    // This only registers the name; the certificate is checked later, during the handshake. An
    // address is matched against the certificate's IP address entries.
    gnutls_session_set_verify_cert(session, server_name_.c_str(), 0);
    return {};
}

bool QuicTlsSession::check_alpn()
{
    gnutls_datum_t selected{};
    const int rv = gnutls_alpn_get_selected_protocol(session_.get(), &selected);
    // A non-zero rv means no protocol was negotiated, and got is then empty. Otherwise the view
    // borrows GnuTLS's memory, so its text is copied into alpn_failure_ by the formatting below.
    const std::string_view got =
        rv == 0 ? std::string_view(reinterpret_cast<const char*>(selected.data), selected.size)
                : std::string_view{};
    if (got == alpn_) {
        return true;
    }
    alpn_failure_ =
        rv == 0
            ? fmt::format("the server chose the application protocol \"{}\" instead of \"{}\"", got, alpn_)
            : fmt::format("the server did not agree to the application protocol \"{}\"", alpn_);
    return false;
}

std::string QuicTlsSession::handshake_failure(std::uint8_t alert) const
{
    const unsigned status = gnutls_session_get_verify_cert_status(session_.get());
    if (status != 0) {
        gnutls_datum_t out{};
        // On success the printed text is allocated by GnuTLS and must be released with
        // gnutls_free, which is why the message is built in a local string before the return.
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
            std::string message =
                fmt::format("certificate verification failed for '{}': {}", server_name_,
                            std::string_view(reinterpret_cast<const char*>(out.data), out.size));
            gnutls_free(out.data);
            return message;
        }
        return fmt::format("certificate verification failed for '{}'", server_name_);
    }
    if (alpn_failure_) {
        return *alpn_failure_;
    }
    // 0 stands for "no alert" here, so it is never passed on to be described.
    if (alert != 0) {
        return fmt::format("TLS handshake failed: {}", describe_tls_alert(alert));
    }
    return "TLS handshake failed";
}

} // namespace pelloran_core
