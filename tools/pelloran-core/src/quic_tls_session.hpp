#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "quorvalin_common/result.hpp"

namespace pelloran_core {

// The TLS 1.3 client session of one QUIC connection, with the credentials it verifies the server
// against: it owns both GnuTLS handles and frees them with itself. ngtcp2 drives the handshake
// through `native_handle`; the QUIC connection must be destroyed first, since it uses the
// session to the end.
class QuicTlsSession {
public:
    QuicTlsSession() = default;
    // GnuTLS keeps a pointer to the server name it verifies the certificate for: the session
    // stays where it was set up.
    QuicTlsSession(const QuicTlsSession&) = delete;
    QuicTlsSession& operator=(const QuicTlsSession&) = delete;

    // TLS 1.3 only, the server's certificate verified against the system's roots (or those named
    // by SSL_CERT_FILE) for `server_name`, `alpn` the one application protocol offered. GnuTLS
    // finds the connection through `conn_ref`, which must outlive the session. Once only.
    quorvalin_common::Result<void> init(std::string server_name, std::string alpn,
                                        ngtcp2_crypto_conn_ref& conn_ref);

    gnutls_session_t native_handle() const { return session_.get(); }

    // Called once the handshake is complete: false when the server chose another application
    // protocol or none, which `alpn_failure` then states.
    bool check_alpn();
    const std::optional<std::string>& alpn_failure() const { return alpn_failure_; }

    // Why the handshake failed, given the TLS alert ngtcp2 holds (0 for none): the certificate
    // check first, then the application protocol, then the alert.
    std::string handshake_failure(std::uint8_t alert) const;

private:
    struct FreeCredentials {
        void operator()(gnutls_certificate_credentials_t c) const { gnutls_certificate_free_credentials(c); }
    };
    struct FreeSession {
        void operator()(gnutls_session_t s) const { gnutls_deinit(s); }
    };

    std::string server_name_;
    std::string alpn_;
    // Declared first, freed last: the session refers to the credentials.
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, FreeCredentials> credentials_;
    std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, FreeSession> session_;
    std::optional<std::string> alpn_failure_;
};

} // namespace pelloran_core
