#include "pelloran_core/quic_connection.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace pelloran_core {

namespace asio = boost::asio;
using asio::ip::udp;
using quorvalin_common::Error;
using quorvalin_common::fail;
using quorvalin_common::Result;

namespace {

constexpr std::uint64_t nanoseconds_per_millisecond = 1'000'000;
constexpr std::size_t datagram_buffer_size = 65'536;
// The first server-initiated unidirectional stream; later ones follow every fourth id.
constexpr QuicStreamId first_server_uni_stream = 3;
// TLS 1.3 only, without the middlebox compatibility mode QUIC forbids.
constexpr const char* tls_priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
constexpr std::uint8_t tls_alert_no_application_protocol = 120;

ngtcp2_tstamp now_ns()
{
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

std::chrono::steady_clock::time_point to_time_point(ngtcp2_tstamp ts)
{
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::nanoseconds(static_cast<std::int64_t>(ts))));
}

void random_bytes(std::uint8_t* data, std::size_t length)
{
    if (gnutls_rnd(GNUTLS_RND_RANDOM, data, length) != 0) {
        // The connection ids and tokens only need to be unpredictable to outsiders; GnuTLS's
        // generator failing is not something to carry on from.
        std::abort();
    }
}

bool is_server_uni(QuicStreamId id)
{
    return (id & 0x3) == 0x3;
}

bool is_ip_literal(const std::string& name)
{
    boost::system::error_code ec;
    asio::ip::make_address(name, ec);
    return !ec;
}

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

std::string describe_tls_alert(std::uint8_t alert)
{
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    return fmt::format("TLS alert {} ({})", alert, name ? name : "unknown alert");
}

// The text of a CONNECTION_CLOSE as the peer sent it.
std::string describe_close(const ngtcp2_connection_close_error& ccerr)
{
    std::string text;
    switch (ccerr.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
        text = fmt::format("application error {}", ccerr.error_code);
        break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
        return "the server does not speak QUIC version 1";
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE: return "idle timeout";
    default:
        if (ccerr.error_code >= NGTCP2_CRYPTO_ERROR && ccerr.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
            text = describe_tls_alert(static_cast<std::uint8_t>(ccerr.error_code - NGTCP2_CRYPTO_ERROR));
        } else {
            text = fmt::format("transport error 0x{:x} ({})", ccerr.error_code,
                               transport_error_name(ccerr.error_code));
        }
        break;
    }
    if (ccerr.reason && ccerr.reasonlen > 0) {
        text += fmt::format(": \"{}\"",
                            std::string_view(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen));
    }
    return text;
}

} // namespace

std::string format_duration(std::chrono::steady_clock::duration duration)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
    return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{} ms", ms);
}

std::string format_endpoint(const udp::endpoint& endpoint)
{
    if (endpoint.address().is_v6()) {
        return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
    }
    return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

class QuicConnection::Impl : public std::enable_shared_from_this<Impl> {
public:
    using Duration = std::chrono::steady_clock::duration;

    Impl(Strand strand, udp::endpoint remote, QuicConnectionSettings settings)
        : strand_(std::move(strand)), socket_(strand_), remote_(std::move(remote)), timer_(strand_),
          wake_(strand_), gap_timer_(strand_), limit_timer_(strand_), settings_(std::move(settings))
    {
        wake_.expires_at(std::chrono::steady_clock::time_point::max());
    }

    ~Impl()
    {
        if (conn_) {
            ngtcp2_conn_del(conn_);
        }
        if (session_) {
            gnutls_deinit(session_);
        }
        if (credentials_) {
            gnutls_certificate_free_credentials(credentials_);
        }
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    Result<void> start();

    // The public operations, run on the strand.
    static asio::awaitable<Result<void>> handshake(std::shared_ptr<Impl> self, std::optional<Duration> limit);
    static asio::awaitable<Result<QuicStreamId>> open_bidi(std::shared_ptr<Impl> self);
    static asio::awaitable<Result<void>> write(std::shared_ptr<Impl> self, QuicStreamId id, std::string bytes,
                                               std::optional<Duration> limit);
    static asio::awaitable<Result<std::size_t>> read_some(std::shared_ptr<Impl> self, QuicStreamId id,
                                                          std::span<std::uint8_t> out,
                                                          std::optional<Duration> limit);
    static asio::awaitable<Result<QuicStreamId>> accept_uni(std::shared_ptr<Impl> self);
    static asio::awaitable<void> close(std::shared_ptr<Impl> self, std::uint64_t code, std::string reason);

    void release(QuicStreamId id);
    void discard(QuicStreamId id);
    void interrupt_waits();
    QuicStreamCounts stream_counts() const;
    // The owner let go: close an established connection politely, drop a half-open one.
    void abandon();

    // Runs `op` on the connection's strand and resumes the caller on its own executor.
    template <class T>
    static asio::awaitable<T> on_strand(std::shared_ptr<Impl> self, asio::awaitable<T> op)
    {
        if (self->strand_.running_in_this_thread()) {
            co_return co_await std::move(op);
        }
        if constexpr (std::is_void_v<T>) {
            co_await asio::co_spawn(self->strand_, std::move(op), asio::use_awaitable);
        } else {
            // co_spawn needs a default-constructible result; a Result is not one.
            auto wrapped = as_optional(std::move(op));
            auto result = co_await asio::co_spawn(self->strand_, std::move(wrapped), asio::use_awaitable);
            co_return std::move(*result);
        }
    }
    template <class T>
    static asio::awaitable<std::optional<T>> as_optional(asio::awaitable<T> op)
    {
        co_return co_await std::move(op);
    }

    template <class F>
    void run_on_strand(F&& f)
    {
        if (strand_.running_in_this_thread()) {
            f();
        } else {
            asio::post(strand_, [self = shared_from_this(), f = std::forward<F>(f)]() mutable { f(); });
        }
    }

    Strand strand_;
    udp::socket socket_;
    udp::endpoint remote_;

private:
    struct Stream {
        QuicStreamId id = 0;
        // Received bytes not yet taken by the application.
        std::string rx;
        std::size_t rx_pos = 0;
        bool fin = false;
        bool reset = false;
        std::uint64_t reset_code = 0;
        bool released = false;
        bool discard = false;
        bool closed = false;    // QUIC is done with the stream
        bool opened_cb = false; // ngtcp2 announced it (then the stream credit is ours to return)
        bool credit_returned = false;
        // Outgoing bytes: chunks stay until acknowledged.
        std::deque<std::string> tx_chunks;
        std::uint64_t tx_base = 0; // stream offset of tx_chunks.front()
        std::uint64_t tx_end = 0;  // offset after the last queued byte
        std::uint64_t tx_sent = 0; // offset up to which QUIC took the bytes
        bool tx_failed = false;
        bool blocked_in_flush = false;

        std::size_t unread() const { return rx.size() - rx_pos; }
    };

    enum class Phase { handshaking, established, closed };

    Result<void> set_up_tls();
    Result<void> set_up_connection();

    Stream& stream(QuicStreamId id);
    Stream* find(QuicStreamId id);
    Stream* callback_stream(QuicStreamId id);
    void consume(Stream& s, std::size_t n);
    void return_stream_credit(Stream& s);
    void forget_if_done(QuicStreamId id);

    void notify() { wake_.cancel(); }
    asio::awaitable<bool> wait(); // false when the wait itself was cancelled
    std::optional<Error> wait_blocker() const;

    class WaitLimit;
    void arm_limit_timer(std::chrono::steady_clock::time_point deadline);
    void on_limit_timer();

    void on_datagram(const std::uint8_t* data, std::size_t length);
    void on_expiry();
    void flush();
    void schedule_flush();
    bool send_datagram(const std::uint8_t* data, std::size_t length);
    void rearm_timer();
    void check_gap();

    void lose(std::string message);
    void refused();
    void fail_with_close(std::string message, const ngtcp2_connection_close_error& ccerr);
    void fail_library(int liberr);
    void fail_tls();
    void shut_down_io();

    static asio::awaitable<void> receive_loop(std::shared_ptr<Impl> self);
    static asio::awaitable<void> timer_loop(std::shared_ptr<Impl> self);
    static asio::awaitable<void> wait_writable(std::shared_ptr<Impl> self);

    // ngtcp2 callbacks
    static int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t offset,
                                   const std::uint8_t* data, std::size_t length, void* user, void*);
    static int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user);
    static int on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                               void* user, void*);
    static int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t final_size, std::uint64_t code,
                               void* user, void*);
    static int on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length, void* user,
                        void*);
    static int on_handshake_completed(ngtcp2_conn*, void* user);
    static int on_handshake_confirmed(ngtcp2_conn*, void* user);
    static void on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*);
    static int on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length,
                                    void* user);
    static int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user, void*);
    static int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user);
    static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

    asio::steady_timer timer_;
    asio::steady_timer wake_;
    asio::steady_timer gap_timer_;
    // When each limited wait runs out. One timer, set for the earliest, wakes every waiter, and
    // each waiter checks its own limit: so a limit costs no timer of its own, and nothing is left
    // to fire into an operation that has ended.
    std::multiset<std::chrono::steady_clock::time_point> limits_;
    asio::steady_timer limit_timer_;
    std::chrono::steady_clock::time_point armed_limit_ = std::chrono::steady_clock::time_point::max();
    QuicConnectionSettings settings_;
    udp::endpoint local_;

    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_session_t session_ = nullptr;
    ngtcp2_conn* conn_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};

    Phase phase_ = Phase::handshaking;
    std::optional<Error> error_;
    bool interrupted_ = false;
    bool handshake_confirmed_ = false;
    bool stateless_reset_ = false;
    std::optional<std::string> alpn_failure_;
    bool flush_scheduled_ = false;
    bool waiting_writable_ = false;
    bool tx_progress_ = false;
    std::vector<std::uint8_t> pending_datagram_;
    std::vector<std::uint8_t> tx_buffer_ = std::vector<std::uint8_t>(datagram_buffer_size);
    std::chrono::steady_clock::time_point armed_expiry_ = std::chrono::steady_clock::time_point::max();

    std::map<QuicStreamId, Stream> streams_;
    QuicStreamId next_uni_ = first_server_uni_stream;
    bool gap_timer_armed_ = false;
    bool gap_expired_ = false;
    std::uint64_t server_streams_opened_ = 0;
    std::uint64_t server_streams_closed_ = 0;
};

// ---- set-up -------------------------------------------------------------------------------

Result<void> QuicConnection::Impl::start()
{
    boost::system::error_code ec;
    socket_.open(remote_.protocol(), ec);
    if (!ec) {
        // A connected socket picks the local address and an ephemeral port of the server's own
        // family, and lets the kernel report an unreachable port.
        socket_.connect(remote_, ec);
    }
    if (ec) {
        return fail(fmt::format("Failed to bind the local UDP endpoint: {}", ec.message()));
    }
    local_ = socket_.local_endpoint(ec);
    if (ec) {
        return fail(fmt::format("Failed to bind the local UDP endpoint: {}", ec.message()));
    }
    socket_.non_blocking(true, ec);
    // Bursts of a fast feed should not be dropped by a small default buffer; best effort.
    boost::system::error_code ignored;
    socket_.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ignored);

    if (auto r = set_up_tls(); !r) {
        return r;
    }
    if (auto r = set_up_connection(); !r) {
        return r;
    }
    flush();
    auto self = shared_from_this();
    asio::co_spawn(strand_, receive_loop(self), asio::detached);
    asio::co_spawn(strand_, timer_loop(self), asio::detached);
    return {};
}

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
    conn_ref_.get_conn = &Impl::get_conn;
    conn_ref_.user_data = this;
    gnutls_session_set_ptr(session_, &conn_ref_);
    rv = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_);
    if (rv != 0) {
        return fail(fmt::format("Failed to set up TLS credentials: {}", gnutls_strerror(rv)));
    }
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
    gnutls_session_set_verify_cert(session_, settings_.server_name.c_str(), 0);
    return {};
}

Result<void> QuicConnection::Impl::set_up_connection()
{
    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.recv_stream_data = &Impl::on_recv_stream_data;
    callbacks.stream_open = &Impl::on_stream_open;
    callbacks.stream_close = &Impl::on_stream_close;
    callbacks.stream_reset = &Impl::on_stream_reset;
    callbacks.acked_stream_data_offset = &Impl::on_acked;
    callbacks.handshake_completed = &Impl::on_handshake_completed;
    callbacks.handshake_confirmed = &Impl::on_handshake_confirmed;
    callbacks.rand = &Impl::on_rand;
    callbacks.get_new_connection_id = &Impl::on_new_connection_id;
    callbacks.extend_max_stream_data = &Impl::on_extend_max_stream_data;
    callbacks.recv_stateless_reset = &Impl::on_stateless_reset;

    ngtcp2_cid dcid{};
    ngtcp2_cid scid{};
    dcid.datalen = 18;
    scid.datalen = 17;
    random_bytes(dcid.data, dcid.datalen);
    random_bytes(scid.data, scid.datalen);

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = settings_.control_stream_window;
    params.initial_max_stream_data_bidi_remote = 0;
    params.initial_max_stream_data_uni = settings_.stream_window;
    params.initial_max_data = settings_.connection_window;
    params.initial_max_streams_bidi = 0;
    params.initial_max_streams_uni = settings_.max_server_streams;
    params.max_idle_timeout =
        static_cast<ngtcp2_duration>(settings_.idle_timeout.count()) * nanoseconds_per_millisecond;

    ngtcp2_path path{};
    path.local.addr = static_cast<ngtcp2_sockaddr*>(static_cast<void*>(local_.data()));
    path.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    path.remote.addr = static_cast<ngtcp2_sockaddr*>(static_cast<void*>(remote_.data()));
    path.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());

    const int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                          &settings, &params, nullptr, this);
    if (rv != 0) {
        conn_ = nullptr;
        return fail(fmt::format("Failed to start the QUIC connection: {}", ngtcp2_strerror(rv)));
    }
    ngtcp2_conn_set_tls_native_handle(conn_, session_);
    if (settings_.keep_alive.count() > 0) {
        // A ping must go out well before the idle timeout could strike.
        const auto keep_alive = std::min(settings_.keep_alive, settings_.idle_timeout / 2);
        ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(keep_alive.count()) *
                                                      nanoseconds_per_millisecond);
    }
    return {};
}

// ---- streams ------------------------------------------------------------------------------

QuicConnection::Impl::Stream& QuicConnection::Impl::stream(QuicStreamId id)
{
    auto [it, inserted] = streams_.try_emplace(id);
    if (inserted) {
        it->second.id = id;
        if (is_server_uni(id)) {
            check_gap();
        }
    }
    return it->second;
}

QuicConnection::Impl::Stream* QuicConnection::Impl::find(QuicStreamId id)
{
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
}

void QuicConnection::Impl::consume(Stream& s, std::size_t n)
{
    s.rx_pos += n;
    if (s.rx_pos == s.rx.size()) {
        s.rx.clear();
        s.rx_pos = 0;
    } else if (s.rx_pos > 64 * 1024 && s.rx_pos * 2 > s.rx.size()) {
        s.rx.erase(0, s.rx_pos);
        s.rx_pos = 0;
    }
    if (conn_ && phase_ != Phase::closed) {
        ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
        ngtcp2_conn_extend_max_offset(conn_, n);
        schedule_flush();
    }
}

void QuicConnection::Impl::return_stream_credit(Stream& s)
{
    // One more server stream may open once the application is done with one: by then it has
    // read the stream to its end or asked the server to stop. Waiting for ngtcp2 to close the
    // stream as well would hold the next message back by a round trip whenever the server's
    // answer to our stop request is still under way. A stream ngtcp2 never announced was
    // already credited by ngtcp2 itself.
    if (!is_server_uni(s.id) || s.credit_returned || !s.released) {
        return;
    }
    s.credit_returned = true;
    if (s.opened_cb && conn_ && phase_ != Phase::closed) {
        ngtcp2_conn_extend_max_streams_uni(conn_, 1);
        schedule_flush();
    }
}

void QuicConnection::Impl::forget_if_done(QuicStreamId id)
{
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second.released && (it->second.closed || is_server_uni(id)) &&
        it->second.id < next_uni_) {
        streams_.erase(it);
    }
}

QuicConnection::Impl::Stream* QuicConnection::Impl::callback_stream(QuicStreamId id)
{
    // A server stream already handed out and released is gone for good: late news about it
    // (the server's answer to our stop request) must not bring it back.
    if (is_server_uni(id) && id < next_uni_ && streams_.count(id) == 0) {
        return nullptr;
    }
    return &stream(id);
}

void QuicConnection::Impl::check_gap()
{
    // Streams are handed out in id order; a lower id the server never uses must not hold the
    // feed forever.
    if (streams_.count(next_uni_) != 0 || gap_timer_armed_) {
        return;
    }
    auto later = streams_.upper_bound(next_uni_);
    while (later != streams_.end() && !is_server_uni(later->first)) {
        ++later;
    }
    if (later == streams_.end()) {
        return;
    }
    gap_timer_armed_ = true;
    gap_expired_ = false;
    gap_timer_.expires_after(settings_.stream_gap_limit);
    gap_timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        self->gap_timer_armed_ = false;
        if (!ec) {
            self->gap_expired_ = true;
            self->notify();
        }
    });
}

// ---- waiting ------------------------------------------------------------------------------

asio::awaitable<bool> QuicConnection::Impl::wait()
{
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() == asio::cancellation_type::none;
}

std::optional<Error> QuicConnection::Impl::wait_blocker() const
{
    if (interrupted_) {
        return Error("QUIC connection interrupted");
    }
    if (phase_ == Phase::closed) {
        return error_ ? *error_ : Error("QUIC connection closed");
    }
    return std::nullopt;
}

// One operation's time limit. It starts counting at the operation's first wait (an operation
// that needs none costs nothing) and is given back when the operation ends, however it ends.
class QuicConnection::Impl::WaitLimit {
public:
    WaitLimit(Impl& impl, std::optional<Duration> limit) : impl_(impl), limit_(limit) {}
    ~WaitLimit()
    {
        // The timer is left as it is: should it fire for this limit, it only wakes the waiters
        // once for nothing.
        if (deadline_) {
            impl_.limits_.erase(*deadline_);
        }
    }
    WaitLimit(const WaitLimit&) = delete;
    WaitLimit& operator=(const WaitLimit&) = delete;

    // Asked before each wait: true once the limit has run out.
    bool run_out()
    {
        if (!limit_) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!deadline_) {
            deadline_ = impl_.limits_.insert(now + *limit_);
            impl_.arm_limit_timer(**deadline_);
        }
        return now >= **deadline_;
    }

    // "30 s", "300 ms": the limit as its error states it.
    std::string text() const { return limit_ ? format_duration(*limit_) : std::string(); }

private:
    Impl& impl_;
    std::optional<Duration> limit_;
    std::optional<std::multiset<std::chrono::steady_clock::time_point>::iterator> deadline_;
};

void QuicConnection::Impl::arm_limit_timer(std::chrono::steady_clock::time_point deadline)
{
    if (deadline >= armed_limit_ || phase_ == Phase::closed) {
        return;
    }
    armed_limit_ = deadline;
    // Moving the expiry cancels the wait for the later one; its handler sees the cancellation.
    limit_timer_.expires_at(deadline);
    limit_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        if (auto impl = weak.lock(); impl && !ec) {
            impl->on_limit_timer();
        }
    });
}

void QuicConnection::Impl::on_limit_timer()
{
    armed_limit_ = std::chrono::steady_clock::time_point::max();
    // The waiters whose limit ran out find so when they wake; the timer moves on to the first
    // limit still ahead (those that ran out are gone once their waiters have woken).
    notify();
    const auto ahead = limits_.upper_bound(std::chrono::steady_clock::now());
    if (ahead != limits_.end()) {
        arm_limit_timer(*ahead);
    }
}

asio::awaitable<Result<void>> QuicConnection::Impl::handshake(std::shared_ptr<Impl> self,
                                                              std::optional<Duration> limit)
{
    WaitLimit within(*self, limit);
    for (;;) {
        if (self->interrupted_) {
            co_return fail("QUIC connection interrupted");
        }
        if (self->phase_ == Phase::established) {
            co_return Result<void>{};
        }
        if (auto blocker = self->wait_blocker()) {
            co_return fail(std::move(*blocker));
        }
        if (within.run_out()) {
            // Also a server that answers the handshake halfway: its packets (and, once our side
            // is complete, its acknowledgements of our pings) keep the idle timeout away.
            co_return fail(fmt::format("QUIC handshake with {} not complete within {}",
                                       format_endpoint(self->remote_), within.text()));
        }
        if (!co_await self->wait()) {
            co_return fail("QUIC handshake cancelled");
        }
    }
}

asio::awaitable<Result<QuicStreamId>> QuicConnection::Impl::open_bidi(std::shared_ptr<Impl> self)
{
    if (auto blocker = self->wait_blocker()) {
        co_return fail(std::move(*blocker));
    }
    QuicStreamId id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(self->conn_, &id, nullptr);
    if (rv != 0) {
        co_return fail(fmt::format("Failed to open a QUIC stream: {}", ngtcp2_strerror(rv)));
    }
    self->stream(id);
    co_return id;
}

asio::awaitable<Result<void>> QuicConnection::Impl::write(std::shared_ptr<Impl> self, QuicStreamId id,
                                                          std::string bytes, std::optional<Duration> limit)
{
    if (auto blocker = self->wait_blocker()) {
        co_return fail(std::move(*blocker));
    }
    Stream* s = self->find(id);
    if (!s || s->tx_failed) {
        co_return fail(fmt::format("QUIC stream {} cannot be written", id));
    }
    const std::uint64_t end = s->tx_end + bytes.size();
    s->tx_end = end;
    s->tx_chunks.push_back(std::move(bytes));
    self->flush();
    WaitLimit within(*self, limit);
    for (;;) {
        s = self->find(id);
        if (!s || s->tx_failed) {
            co_return fail(fmt::format("QUIC stream {} was closed before its data was sent", id));
        }
        if (s->tx_sent >= end) {
            co_return Result<void>{};
        }
        if (auto blocker = self->wait_blocker()) {
            co_return fail(std::move(*blocker));
        }
        if (within.run_out()) {
            // Only the server's flow control holds bytes back for so long on a live connection.
            co_return fail(fmt::format("QUIC stream {} not written within {}: the server gives it no room",
                                       id, within.text()));
        }
        if (!co_await self->wait()) {
            co_return fail("QUIC write cancelled");
        }
    }
}

asio::awaitable<Result<std::size_t>> QuicConnection::Impl::read_some(std::shared_ptr<Impl> self,
                                                                     QuicStreamId id,
                                                                     std::span<std::uint8_t> out,
                                                                     std::optional<Duration> limit)
{
    WaitLimit within(*self, limit);
    for (;;) {
        if (self->interrupted_) {
            co_return fail("QUIC connection interrupted");
        }
        Stream* s = self->find(id);
        if (!s || s->released) {
            co_return fail(fmt::format("QUIC stream {} is not open for reading", id));
        }
        if (s->reset) {
            co_return fail(
                fmt::format("QUIC stream {} was reset by the server (code {})", id, s->reset_code));
        }
        if (s->unread() > 0 && !out.empty()) {
            const std::size_t n = std::min(out.size(), s->unread());
            std::memcpy(out.data(), s->rx.data() + s->rx_pos, n);
            self->consume(*s, n);
            co_return n;
        }
        if (s->fin || out.empty()) {
            co_return std::size_t{0};
        }
        if (auto blocker = self->wait_blocker()) {
            co_return fail(std::move(*blocker));
        }
        if (within.run_out()) {
            co_return fail(fmt::format("QUIC stream {} stalled: no data for {}", id, within.text()));
        }
        if (!co_await self->wait()) {
            co_return fail("QUIC read cancelled");
        }
    }
}

asio::awaitable<Result<QuicStreamId>> QuicConnection::Impl::accept_uni(std::shared_ptr<Impl> self)
{
    for (;;) {
        if (self->interrupted_) {
            co_return fail("QUIC connection interrupted");
        }
        if (self->find(self->next_uni_) == nullptr && self->gap_expired_) {
            self->gap_expired_ = false;
            auto later = self->streams_.upper_bound(self->next_uni_);
            while (later != self->streams_.end() && !is_server_uni(later->first)) {
                ++later;
            }
            if (later != self->streams_.end()) {
                self->next_uni_ = later->first;
            }
        }
        if (self->find(self->next_uni_) != nullptr) {
            const QuicStreamId id = self->next_uni_;
            self->next_uni_ += 4;
            self->gap_timer_.cancel();
            self->check_gap();
            co_return id;
        }
        if (auto blocker = self->wait_blocker()) {
            co_return fail(std::move(*blocker));
        }
        if (!co_await self->wait()) {
            co_return fail("QUIC accept cancelled");
        }
    }
}

void QuicConnection::Impl::release(QuicStreamId id)
{
    Stream* s = find(id);
    if (!s || s->released) {
        return;
    }
    s->released = true;
    const std::size_t unread = s->unread();
    s->rx.clear();
    s->rx_pos = 0;
    if (conn_ && phase_ != Phase::closed) {
        if (unread > 0) {
            ngtcp2_conn_extend_max_offset(conn_, unread);
        }
        if (!s->closed) {
            // Ask the server to stop; what it still sends is dropped (and credited) by ngtcp2.
            ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
        }
        schedule_flush();
    }
    return_stream_credit(*s);
    forget_if_done(id);
}

void QuicConnection::Impl::discard(QuicStreamId id)
{
    Stream* s = find(id);
    if (!s) {
        return;
    }
    s->discard = true;
    const std::size_t unread = s->unread();
    if (unread > 0) {
        consume(*s, unread);
    }
}

QuicStreamCounts QuicConnection::Impl::stream_counts() const
{
    QuicStreamCounts counts;
    counts.tracked = streams_.size();
    counts.held_by_quic = static_cast<std::size_t>(server_streams_opened_ > server_streams_closed_
                                                       ? server_streams_opened_ - server_streams_closed_
                                                       : 0);
    counts.closed_by_quic = server_streams_closed_;
    return counts;
}

void QuicConnection::Impl::interrupt_waits()
{
    interrupted_ = true;
    notify();
}

// ---- the wire -----------------------------------------------------------------------------

asio::awaitable<void> QuicConnection::Impl::receive_loop(std::shared_ptr<Impl> self)
{
    std::vector<std::uint8_t> buffer(datagram_buffer_size);
    while (self->phase_ != Phase::closed) {
        auto [ec, n] =
            co_await self->socket_.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (self->phase_ == Phase::closed) {
            break;
        }
        if (ec) {
            if (ec == asio::error::connection_refused) {
                self->refused();
                break;
            }
            if (ec == asio::error::operation_aborted) {
                break;
            }
            self->lose(fmt::format("UDP receive failed: {}", ec.message()));
            break;
        }
        self->on_datagram(buffer.data(), n);
        // Take what else is queued before answering, so acknowledgements are batched.
        for (int more = 0; more < 64 && self->phase_ != Phase::closed; ++more) {
            boost::system::error_code rec;
            const std::size_t m = self->socket_.receive(asio::buffer(buffer), 0, rec);
            if (rec) {
                break;
            }
            self->on_datagram(buffer.data(), m);
        }
        self->flush();
    }
}

asio::awaitable<void> QuicConnection::Impl::timer_loop(std::shared_ptr<Impl> self)
{
    while (self->phase_ != Phase::closed) {
        auto [ec] = co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        if (self->phase_ == Phase::closed) {
            break;
        }
        if (!ec) {
            self->armed_expiry_ = std::chrono::steady_clock::time_point::max();
            self->on_expiry();
        }
    }
}

void QuicConnection::Impl::on_datagram(const std::uint8_t* data, std::size_t length)
{
    if (phase_ == Phase::closed) {
        return;
    }
    ngtcp2_path path{};
    path.local.addr = static_cast<ngtcp2_sockaddr*>(static_cast<void*>(local_.data()));
    path.local.addrlen = static_cast<ngtcp2_socklen>(local_.size());
    path.remote.addr = static_cast<ngtcp2_sockaddr*>(static_cast<void*>(remote_.data()));
    path.remote.addrlen = static_cast<ngtcp2_socklen>(remote_.size());
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, length, now_ns());
    if (rv == 0) {
        return;
    }
    if (rv == NGTCP2_ERR_DRAINING && stateless_reset_) {
        lose(fmt::format("the QUIC server at {} reset the connection (stateless reset)",
                         format_endpoint(remote_)));
        return;
    }
    if (rv == NGTCP2_ERR_DRAINING) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
        lose(fmt::format("connection closed by the server: {}", describe_close(ccerr)));
        return;
    }
    if (rv == NGTCP2_ERR_CRYPTO) {
        fail_tls();
        return;
    }
    if (rv == NGTCP2_ERR_CALLBACK_FAILURE && alpn_failure_) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, tls_alert_no_application_protocol,
                                                                    nullptr, 0);
        fail_with_close(*alpn_failure_, ccerr);
        return;
    }
    if (rv == NGTCP2_ERR_DISCARD_PKT || rv == NGTCP2_ERR_RETRY) {
        return;
    }
    fail_library(rv);
}

void QuicConnection::Impl::on_expiry()
{
    if (phase_ == Phase::closed) {
        return;
    }
    const int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
    if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        const auto limit = format_duration(settings_.idle_timeout);
        if (phase_ == Phase::handshaking) {
            lose(fmt::format("QUIC handshake timed out: no answer from {} within {}",
                             format_endpoint(remote_), limit));
        } else {
            lose(fmt::format("QUIC connection timed out: nothing from {} for {}", format_endpoint(remote_),
                             limit));
        }
        return;
    }
    if (rv != 0) {
        fail_library(rv);
        return;
    }
    flush();
}

void QuicConnection::Impl::schedule_flush()
{
    if (flush_scheduled_) {
        return;
    }
    flush_scheduled_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        self->flush_scheduled_ = false;
        self->flush();
    });
}

bool QuicConnection::Impl::send_datagram(const std::uint8_t* data, std::size_t length)
{
    boost::system::error_code ec;
    socket_.send(asio::buffer(data, length), 0, ec);
    if (!ec) {
        return true;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again ||
        ec == asio::error::no_buffer_space) {
        pending_datagram_.assign(data, data + length);
        if (!waiting_writable_) {
            waiting_writable_ = true;
            asio::co_spawn(strand_, wait_writable(shared_from_this()), asio::detached);
        }
        return false;
    }
    if (ec == asio::error::connection_refused) {
        refused();
        return false;
    }
    lose(fmt::format("UDP send failed: {}", ec.message()));
    return false;
}

asio::awaitable<void> QuicConnection::Impl::wait_writable(std::shared_ptr<Impl> self)
{
    co_await self->socket_.async_wait(udp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
    self->waiting_writable_ = false;
    if (self->phase_ == Phase::closed) {
        co_return;
    }
    std::vector<std::uint8_t> datagram;
    datagram.swap(self->pending_datagram_);
    if (!datagram.empty() && !self->send_datagram(datagram.data(), datagram.size())) {
        co_return;
    }
    self->flush();
}

void QuicConnection::Impl::flush()
{
    if (phase_ == Phase::closed || !conn_ || waiting_writable_) {
        return;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_tstamp ts = now_ns();
    for (auto& [id, s] : streams_) {
        s.blocked_in_flush = false;
    }
    std::vector<ngtcp2_vec> vec;
    for (int packets = 0; packets < 1024;) {
        Stream* pending = nullptr;
        for (auto& [id, s] : streams_) {
            if (!s.tx_failed && !s.blocked_in_flush && s.tx_sent < s.tx_end) {
                pending = &s;
                break;
            }
        }
        vec.clear();
        QuicStreamId stream_id = -1;
        if (pending) {
            stream_id = pending->id;
            std::uint64_t offset = pending->tx_base;
            for (const std::string& chunk : pending->tx_chunks) {
                const std::uint64_t chunk_end = offset + chunk.size();
                if (chunk_end > pending->tx_sent) {
                    const std::size_t skip =
                        static_cast<std::size_t>(pending->tx_sent > offset ? pending->tx_sent - offset : 0);
                    vec.push_back(
                        ngtcp2_vec{reinterpret_cast<std::uint8_t*>(const_cast<char*>(chunk.data())) + skip,
                                   chunk.size() - skip});
                }
                offset = chunk_end;
            }
        }
        ngtcp2_ssize written_data = -1;
        const ngtcp2_ssize n = ngtcp2_conn_writev_stream(
            conn_, &ps.path, &pi, tx_buffer_.data(), tx_buffer_.size(), &written_data,
            pending ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE, stream_id,
            vec.empty() ? nullptr : vec.data(), vec.size(), ts);
        if (n < 0) {
            if (n == NGTCP2_ERR_WRITE_MORE) {
                if (pending && written_data > 0) {
                    pending->tx_sent += static_cast<std::uint64_t>(written_data);
                    tx_progress_ = true;
                }
                if (pending && pending->tx_sent >= pending->tx_end) {
                    continue;
                }
                if (pending) {
                    pending->blocked_in_flush = true;
                }
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                if (pending) {
                    pending->blocked_in_flush = true;
                }
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                if (pending) {
                    pending->tx_failed = true;
                    tx_progress_ = true;
                }
                continue;
            }
            fail_library(static_cast<int>(n));
            return;
        }
        if (pending && written_data > 0) {
            pending->tx_sent += static_cast<std::uint64_t>(written_data);
            tx_progress_ = true;
        }
        if (n == 0) {
            break;
        }
        ++packets;
        if (!send_datagram(tx_buffer_.data(), static_cast<std::size_t>(n))) {
            break;
        }
    }
    if (phase_ == Phase::closed) {
        return;
    }
    ngtcp2_conn_update_pkt_tx_time(conn_, ts);
    rearm_timer();
    if (tx_progress_) {
        tx_progress_ = false;
        notify();
    }
}

void QuicConnection::Impl::rearm_timer()
{
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    const auto when = expiry == std::numeric_limits<ngtcp2_tstamp>::max()
                          ? std::chrono::steady_clock::time_point::max()
                          : to_time_point(expiry);
    if (when != armed_expiry_) {
        armed_expiry_ = when;
        timer_.expires_at(when);
    }
}

// ---- failure ------------------------------------------------------------------------------

void QuicConnection::Impl::shut_down_io()
{
    boost::system::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    gap_timer_.cancel();
    limit_timer_.cancel();
    notify();
}

void QuicConnection::Impl::refused()
{
    // An ICMP port-unreachable for one of our datagrams: nothing listens at the server's port
    // (any more). A killed server sends no close, and a restarted one drops packets of a
    // connection it never knew, so waiting for the idle timeout would leave the user without
    // alerts for half a minute after the server is back.
    if (phase_ == Phase::handshaking) {
        lose(fmt::format("no QUIC server answers at {} (connection refused)", format_endpoint(remote_)));
    } else {
        lose(fmt::format("the QUIC server at {} has gone away (connection refused)",
                         format_endpoint(remote_)));
    }
}

void QuicConnection::Impl::lose(std::string message)
{
    if (phase_ == Phase::closed) {
        return;
    }
    phase_ = Phase::closed;
    error_ = Error(std::move(message));
    shut_down_io();
}

void QuicConnection::Impl::fail_with_close(std::string message, const ngtcp2_connection_close_error& ccerr)
{
    if (phase_ == Phase::closed) {
        return;
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_buffer_.data(),
                                                              tx_buffer_.size(), &ccerr, now_ns());
    if (n > 0) {
        boost::system::error_code ignored;
        socket_.send(asio::buffer(tx_buffer_.data(), static_cast<std::size_t>(n)), 0, ignored);
    }
    lose(std::move(message));
}

void QuicConnection::Impl::fail_library(int liberr)
{
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
    fail_with_close(fmt::format("QUIC error: {}", ngtcp2_strerror(liberr)), ccerr);
}

void QuicConnection::Impl::fail_tls()
{
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    std::string message;
    const unsigned status = gnutls_session_get_verify_cert_status(session_);
    if (status != 0) {
        gnutls_datum_t out{};
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
            message = fmt::format("certificate verification failed for '{}': {}", settings_.server_name,
                                  std::string_view(reinterpret_cast<const char*>(out.data), out.size));
            gnutls_free(out.data);
        } else {
            message = fmt::format("certificate verification failed for '{}'", settings_.server_name);
        }
    } else if (alpn_failure_) {
        message = *alpn_failure_;
    } else if (alert != 0) {
        message = fmt::format("TLS handshake failed: {}", describe_tls_alert(alert));
    } else {
        message = "TLS handshake failed";
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, alert != 0 ? alert : static_cast<std::uint8_t>(GNUTLS_A_HANDSHAKE_FAILURE), nullptr, 0);
    fail_with_close(std::move(message), ccerr);
}

asio::awaitable<void> QuicConnection::Impl::close(std::shared_ptr<Impl> self, std::uint64_t code,
                                                  std::string reason)
{
    if (self->phase_ == Phase::closed) {
        co_return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(
        &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
    self->fail_with_close("QUIC connection closed", ccerr);
}

void QuicConnection::Impl::abandon()
{
    if (phase_ == Phase::established) {
        ngtcp2_connection_close_error ccerr;
        ngtcp2_connection_close_error_default(&ccerr);
        ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
        fail_with_close("QUIC connection released", ccerr);
    } else {
        lose("QUIC connection released");
    }
}

// ---- callbacks ----------------------------------------------------------------------------

int QuicConnection::Impl::on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                              std::uint64_t, const std::uint8_t* data, std::size_t length,
                                              void* user, void*)
{
    auto* self = static_cast<Impl*>(user);
    Stream* s = self->callback_stream(id);
    if (!s || s->discard || s->released) {
        ngtcp2_conn_extend_max_stream_offset(self->conn_, id, length);
        ngtcp2_conn_extend_max_offset(self->conn_, length);
    } else if (length > 0) {
        s->rx.append(reinterpret_cast<const char*>(data), length);
    }
    if (s && (flags & NGTCP2_STREAM_DATA_FLAG_FIN)) {
        s->fin = true;
    }
    self->notify();
    return 0;
}

int QuicConnection::Impl::on_stream_open(ngtcp2_conn*, std::int64_t id, void* user)
{
    auto* self = static_cast<Impl*>(user);
    if (is_server_uni(id)) {
        ++self->server_streams_opened_;
    }
    if (Stream* s = self->callback_stream(id)) {
        s->opened_cb = true;
    }
    self->notify();
    return 0;
}

int QuicConnection::Impl::on_stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t id,
                                          std::uint64_t code, void* user, void*)
{
    auto* self = static_cast<Impl*>(user);
    if (is_server_uni(id)) {
        ++self->server_streams_closed_;
    }
    Stream* found = self->callback_stream(id);
    if (!found) {
        return 0;
    }
    Stream& s = *found;
    s.closed = true;
    if (!s.fin && !s.reset && (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) {
        s.reset = true;
        s.reset_code = code;
    }
    // QUIC no longer needs the outgoing bytes.
    s.tx_chunks.clear();
    s.tx_base = s.tx_end;
    if (s.tx_sent < s.tx_end) {
        s.tx_failed = true;
    }
    self->return_stream_credit(s);
    self->forget_if_done(id);
    self->notify();
    return 0;
}

int QuicConnection::Impl::on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                                          void* user, void*)
{
    auto* self = static_cast<Impl*>(user);
    Stream* s = self->callback_stream(id);
    if (s && !s->fin) {
        s->reset = true;
        s->reset_code = code;
    }
    self->notify();
    return 0;
}

int QuicConnection::Impl::on_acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t length,
                                   void* user, void*)
{
    auto* self = static_cast<Impl*>(user);
    Stream* s = self->find(id);
    if (!s) {
        return 0;
    }
    const std::uint64_t acked = offset + length;
    while (!s->tx_chunks.empty() && s->tx_base + s->tx_chunks.front().size() <= acked) {
        s->tx_base += s->tx_chunks.front().size();
        s->tx_chunks.pop_front();
    }
    return 0;
}

int QuicConnection::Impl::on_handshake_completed(ngtcp2_conn*, void* user)
{
    auto* self = static_cast<Impl*>(user);
    gnutls_datum_t selected{};
    const int rv = gnutls_alpn_get_selected_protocol(self->session_, &selected);
    const std::string_view got =
        rv == 0 ? std::string_view(reinterpret_cast<const char*>(selected.data), selected.size)
                : std::string_view{};
    if (got != self->settings_.alpn) {
        self->alpn_failure_ =
            rv == 0 ? fmt::format("the server chose the application protocol \"{}\" instead of \"{}\"", got,
                                  self->settings_.alpn)
                    : fmt::format("the server did not agree to the application protocol \"{}\"",
                                  self->settings_.alpn);
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
}

int QuicConnection::Impl::on_handshake_confirmed(ngtcp2_conn*, void* user)
{
    auto* self = static_cast<Impl*>(user);
    self->handshake_confirmed_ = true;
    if (self->phase_ == Phase::handshaking) {
        self->phase_ = Phase::established;
    }
    self->notify();
    return 0;
}

void QuicConnection::Impl::on_rand(std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*)
{
    random_bytes(dest, length);
}

int QuicConnection::Impl::on_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                               std::size_t length, void*)
{
    cid->datalen = length;
    random_bytes(cid->data, length);
    random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

int QuicConnection::Impl::on_extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* user,
                                                    void*)
{
    static_cast<Impl*>(user)->schedule_flush();
    return 0;
}

int QuicConnection::Impl::on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user)
{
    // A server that lost the connection's state (a restart) answers with a reset that carries
    // the token it gave us; ngtcp2 has checked the token and drains the connection.
    static_cast<Impl*>(user)->stateless_reset_ = true;
    return 0;
}

ngtcp2_conn* QuicConnection::Impl::get_conn(ngtcp2_crypto_conn_ref* ref)
{
    return static_cast<Impl*>(ref->user_data)->conn_;
}

// ---- the handle ---------------------------------------------------------------------------

Result<QuicConnection> QuicConnection::connect(Strand strand, const udp::endpoint& server,
                                               QuicConnectionSettings settings)
{
    auto impl = std::make_shared<Impl>(std::move(strand), server, std::move(settings));
    if (auto r = impl->start(); !r) {
        return fail(std::move(r).error());
    }
    return QuicConnection(std::move(impl));
}

QuicConnection::QuicConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicConnection::QuicConnection(QuicConnection&&) noexcept = default;

QuicConnection& QuicConnection::operator=(QuicConnection&& other) noexcept
{
    QuicConnection old(std::move(*this));
    impl_ = std::move(other.impl_);
    return *this;
}

QuicConnection::~QuicConnection()
{
    if (impl_) {
        impl_->run_on_strand([impl = impl_] { impl->abandon(); });
    }
}

asio::awaitable<Result<void>>
QuicConnection::handshake(std::optional<std::chrono::steady_clock::duration> limit)
{
    return Impl::on_strand(impl_, Impl::handshake(impl_, limit));
}

asio::awaitable<Result<QuicStreamId>> QuicConnection::open_bidi_stream()
{
    return Impl::on_strand(impl_, Impl::open_bidi(impl_));
}

asio::awaitable<Result<void>> QuicConnection::write(QuicStreamId stream, std::string bytes,
                                                    std::optional<std::chrono::steady_clock::duration> limit)
{
    return Impl::on_strand(impl_, Impl::write(impl_, stream, std::move(bytes), limit));
}

asio::awaitable<Result<std::size_t>>
QuicConnection::read_some(QuicStreamId stream, std::span<std::uint8_t> out,
                          std::optional<std::chrono::steady_clock::duration> limit)
{
    return Impl::on_strand(impl_, Impl::read_some(impl_, stream, out, limit));
}

asio::awaitable<Result<void>>
QuicConnection::read_exact(QuicStreamId stream, std::span<std::uint8_t> out,
                           std::optional<std::chrono::steady_clock::duration> limit)
{
    std::size_t got = 0;
    while (got < out.size()) {
        auto n = co_await read_some(stream, out.subspan(got), limit);
        if (!n) {
            co_return fail(std::move(n).error());
        }
        if (*n == 0) {
            co_return fail(
                fmt::format("QUIC stream {} finished after {} of {} bytes", stream, got, out.size()));
        }
        got += *n;
    }
    co_return Result<void>{};
}

asio::awaitable<Result<QuicStreamId>> QuicConnection::accept_uni_stream()
{
    return Impl::on_strand(impl_, Impl::accept_uni(impl_));
}

void QuicConnection::release_stream(QuicStreamId stream)
{
    impl_->run_on_strand([impl = impl_, stream] { impl->release(stream); });
}

void QuicConnection::discard_incoming(QuicStreamId stream)
{
    impl_->run_on_strand([impl = impl_, stream] { impl->discard(stream); });
}

void QuicConnection::interrupt()
{
    impl_->run_on_strand([impl = impl_] { impl->interrupt_waits(); });
}

QuicConnection::Interrupter QuicConnection::interrupter() const
{
    Interrupter i;
    i.impl_ = impl_;
    return i;
}

void QuicConnection::Interrupter::operator()() const
{
    if (auto impl = impl_.lock()) {
        impl->run_on_strand([impl] { impl->interrupt_waits(); });
    }
}

asio::awaitable<void> QuicConnection::close(std::uint64_t app_error_code, std::string reason)
{
    return Impl::on_strand(impl_, Impl::close(impl_, app_error_code, std::move(reason)));
}

QuicStreamCounts QuicConnection::stream_counts() const
{
    return impl_->stream_counts();
}

const udp::endpoint& QuicConnection::remote_endpoint() const
{
    return impl_->remote_;
}
const QuicConnection::Strand& QuicConnection::strand() const
{
    return impl_->strand_;
}

} // namespace pelloran_core
