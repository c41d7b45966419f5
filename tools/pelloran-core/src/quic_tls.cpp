/*
 * Builds the TLS side of a QUIC client connection on GnuTLS and turns a failed handshake into a
 * message and a close code. Set-up ties the session to the connection through conn_ref_, so that
 * ngtcp2's GnuTLS helpers can get from the session back to conn_. When the handshake completes,
 * the negotiated application protocol is compared with the one offered, and a mismatch is kept in
 * alpn_failure_ for fail_tls to report later.
 */
#include "quic_connection_impl.hpp"

#include <string_view>

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "quic_error_text.hpp"

namespace pelloran_core {

namespace {

// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
constexpr const char* tls_priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

bool is_ip_literal(const std::string& name)
{
    boost::system::error_code ec;
    asio::ip::make_address(name, ec);
    return !ec;
}

} // namespace

// ---- set-up -------------------------------------------------------------------------------

Result<void> QuicConnection::Impl::set_up_tls()
{
    int rv = gnutls_certificate_allocate_credentials(&credentials_);
    if (rv != 0) {
        return fail(fmt::format("Failed to set up TLS credentials: {}", gnutls_strerror(rv)));
    }
    // Tests (and users with a private CA) name their roots the way OpenSSL-based tools expect.
    const char* cert_file = std::getenv("SSL_CERT_FILE");
    if (cert_file && *cert_file) {
        rv = gnutls_certificate_set_x509_trust_file(credentials_, cert_file, GNUTLS_X509_FMT_PEM);
        // The trust loaders return the number of certificates they processed, so a positive rv is
        // a success here, unlike in the calls where any non-zero value is a failure.
        if (rv < 0) {
            return fail(fmt::format("Failed to load trusted certificates from {}: {}", cert_file,
                                    gnutls_strerror(rv)));
        }
    } else {
        rv = gnutls_certificate_set_x509_system_trust(credentials_);
        if (rv < 0) {
            return fail(
                fmt::format("Failed to load the system's trusted certificates: {}", gnutls_strerror(rv)));
        }
    }

    // QUIC does without TLS's EndOfEarlyData message, hence the second flag.
    rv = gnutls_init(&session_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    if (rv != 0) {
        return fail(fmt::format("Failed to set up the TLS session: {}", gnutls_strerror(rv)));
    }
    const char* error_position = nullptr;
    rv = gnutls_priority_set_direct(session_, tls_priority, &error_position);
    if (rv != 0) {
        return fail(fmt::format("Failed to set the TLS priorities: {}", gnutls_strerror(rv)));
    }
    if (ngtcp2_crypto_gnutls_configure_client_session(session_) != 0) {
        return fail("Failed to set up the QUIC crypto configuration");
    }
    // ngtcp2's helpers read the session pointer as an ngtcp2_crypto_conn_ref, so it must hold
    // conn_ref_ and not the Impl itself. Both have to stay at the same address for as long as the
    // session is in use.
    conn_ref_.get_conn = &Impl::get_conn;
    conn_ref_.user_data = this;
    gnutls_session_set_ptr(session_, &conn_ref_);
    // GnuTLS stores a pointer to the credentials, not a copy, so credentials_ may be freed only
    // after the session.
    rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
    if (rv != 0) {
        return fail(fmt::format("Failed to set up TLS credentials: {}", gnutls_strerror(rv)));
    }
    // GnuTLS takes the bare protocol name here; the length byte of the wire format must not be
    // part of it.
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(settings_.alpn.data()),
                        static_cast<unsigned int>(settings_.alpn.size())};
    rv = gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    if (rv != 0) {
        return fail(fmt::format("Failed to set the application protocol: {}", gnutls_strerror(rv)));
    }
    // Server Name Indication carries host names only; an address is still verified below.
    if (!is_ip_literal(settings_.server_name)) {
        rv = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, settings_.server_name.data(),
                                    settings_.server_name.size());
        if (rv != 0) {
            return fail(
                fmt::format("Invalid server name '{}': {}", settings_.server_name, gnutls_strerror(rv)));
        }
    }
    // The name is kept by pointer, so settings_.server_name must not change while the session
    // lives. The check runs within the handshake, so a bad certificate makes the handshake itself
    // fail.
    gnutls_session_set_verify_cert(session_, settings_.server_name.c_str(), 0);
    return {};
}
// ---- failure ------------------------------------------------------------------------------

void QuicConnection::Impl::fail_tls()
{
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    std::string message;
    const unsigned status = gnutls_session_get_verify_cert_status(session_);
    if (status != 0) {
        gnutls_datum_t out{};
        // GnuTLS allocates out.data when this succeeds. The message is formatted before
        // gnutls_free because the view points into that buffer.
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
            message = fmt::format("certificate verification failed for '{}': {}", settings_.server_name,
                                  std::string_view(reinterpret_cast<const char*>(out.data), out.size));
            gnutls_free(out.data);
        } else {
            message = fmt::format("certificate verification failed for '{}'", settings_.server_name);
        }
    } else if (alpn_failure_) {
        // Left by on_handshake_completed, and preferred to the alert because it names the protocol
        // that was asked for.
        message = *alpn_failure_;
    } else if (alert != 0) {
        message = fmt::format("TLS handshake failed: {}", describe_tls_alert(alert));
    } else {
        message = "TLS handshake failed";
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    // QUIC carries a TLS alert as the transport error 0x100 plus the alert: alert 42 is sent as
    // 0x12a. With no alert held, handshake_failure (40) stands in and gives 0x128. The null
    // pointer and 0 mean that no reason phrase is sent.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, alert != 0 ? alert : static_cast<std::uint8_t>(GNUTLS_A_HANDSHAKE_FAILURE), nullptr, 0);
    fail_with_close(std::move(message), ccerr);
}
// ---- callbacks ----------------------------------------------------------------------------

int QuicConnection::Impl::on_handshake_completed(ngtcp2_conn*, void* user)
{
    auto* self = static_cast<Impl*>(user);
    gnutls_datum_t selected{};
    const int rv = gnutls_alpn_get_selected_protocol(self->session_, &selected);
    // The view points into memory GnuTLS owns and is used only within this call. With no protocol
    // selected it is empty, which differs from any non-empty settings_.alpn.
    const std::string_view got =
        rv == 0 ? std::string_view(reinterpret_cast<const char*>(selected.data), selected.size)
                : std::string_view{};
    if (got != self->settings_.alpn) {
        // ngtcp2 gets only an error code from this callback, so the text is stored for fail_tls.
        // With "h3" offered and "h2" selected it names both.
        self->alpn_failure_ =
            rv == 0 ? fmt::format("the server chose the application protocol \"{}\" instead of \"{}\"", got,
                                  self->settings_.alpn)
                    : fmt::format("the server did not agree to the application protocol \"{}\"",
                                  self->settings_.alpn);
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}
ngtcp2_conn* QuicConnection::Impl::get_conn(ngtcp2_crypto_conn_ref* ref)
{
    // Relies on set_up_tls having put the Impl into user_data. conn_ is read at the time of the
    // call, so the connection need not exist yet when the session is set up.
    return static_cast<Impl*>(ref->user_data)->conn_;
}

} // namespace pelloran_core
