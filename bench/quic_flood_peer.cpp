// A QUIC alert server for the benchmarks, fast enough that they measure the client: ngtcp2's
// server API with GnuTLS, one connection, every message from memory.
//
//   quic_flood_peer --cert FILE --key FILE --messages FILE --count N [--host 127.0.0.1]
//                   [--port 0] [--alpn quorvalin-alerts] [--mark INDEX=SYMBOL]...
//                   [--reset-secret TEXT]
//
// Prints "PORT <n>" once it listens. To its one client it does what the alert feed does: it
// reads the authentication line on the client's control stream and answers {"status":"ok"},
// then sends N+2 server messages, each on a unidirectional stream of its own behind a 4-byte
// big-endian length, as fast as flow control and congestion control allow and never more
// streams at once than the client grants. The messages file holds one server message per line:
// the first, whose symbol is BEGIN, is sent first; the second, ENDMK, last; the others are
// cycled for the N in between. A mark replaces message INDEX (1 to N) by the first message
// with SYMBOL (five characters, like BEGIN) in place of BEGIN, so that a reader of the screen
// knows how far the feed has come. Ends when the client closes the connection or goes silent.
//
// With a reset secret the stateless reset tokens it hands out are derived from the secret and
// the connection id, and it answers a packet of a connection it does not know with a stateless
// reset: a peer started again with the same secret tells the client of the old connection that
// it is gone, as a restarted server does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace {

constexpr std::size_t max_datagram = 1452;
// The length of every connection id this server hands out.
constexpr std::size_t scid_length = 18;
constexpr const char* tls_priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
const std::string auth_reply = "{\"status\":\"ok\"}\n";

ngtcp2_tstamp now_ns()
{
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void random_bytes(std::uint8_t* data, std::size_t length)
{
    if (gnutls_rnd(GNUTLS_RND_RANDOM, data, length) != 0) {
        std::abort();
    }
}

std::string framed(const std::string& text)
{
    const auto n = static_cast<std::uint32_t>(text.size());
    std::string out;
    out.reserve(4 + text.size());
    out.push_back(static_cast<char>(n >> 24));
    out.push_back(static_cast<char>(n >> 16));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n));
    return out + text;
}

struct Options {
    std::string cert, key, messages, host = "127.0.0.1", alpn = "quorvalin-alerts", reset_secret;
    std::uint64_t count = 100000;
    int port = 0;
    std::map<std::uint64_t, std::string> marks;
};

Options parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        const std::string value = argv[i + 1];
        if (key == "--cert") {
            o.cert = value;
        } else if (key == "--key") {
            o.key = value;
        } else if (key == "--messages") {
            o.messages = value;
        } else if (key == "--count") {
            o.count = std::stoull(value);
        } else if (key == "--host") {
            o.host = value;
        } else if (key == "--port") {
            o.port = std::stoi(value);
        } else if (key == "--alpn") {
            o.alpn = value;
        } else if (key == "--reset-secret") {
            o.reset_secret = value;
        } else if (key == "--mark") {
            const auto eq = value.find('=');
            if (eq == std::string::npos || value.size() - eq - 1 != 5) {
                throw std::runtime_error("--mark takes INDEX=SYMBOL with a five-character symbol");
            }
            o.marks[std::stoull(value.substr(0, eq))] = value.substr(eq + 1);
        } else {
            throw std::runtime_error("unknown option " + key);
        }
    }
    if (o.cert.empty() || o.key.empty() || o.messages.empty()) {
        throw std::runtime_error("--cert, --key and --messages are required");
    }
    return o;
}

// The wire form of every message, kept for the whole run: ngtcp2 sends stream data from the
// caller's memory until the client acknowledges it.
struct Messages {
    std::string begin, end;
    std::vector<std::string> rows;
    std::map<std::uint64_t, std::string> marks;

    explicit Messages(const Options& o)
    {
        std::ifstream in(o.messages);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) {
                lines.push_back(line);
            }
        }
        if (lines.size() < 3) {
            throw std::runtime_error("the messages file needs BEGIN, ENDMK and at least one row");
        }
        const auto at = lines[0].find("BEGIN");
        if (at == std::string::npos) {
            throw std::runtime_error("the first message must carry the symbol BEGIN");
        }
        begin = framed(lines[0]);
        end = framed(lines[1]);
        for (std::size_t i = 2; i < lines.size(); ++i) {
            rows.push_back(framed(lines[i]));
        }
        for (const auto& [index, symbol] : o.marks) {
            std::string text = lines[0];
            text.replace(at, 5, symbol);
            marks[index] = framed(text);
        }
    }

    // Message i of the run: 0 is BEGIN, 1 to count the rows, count + 1 ENDMK.
    const std::string& at(std::uint64_t i, std::uint64_t count) const
    {
        if (i == 0) {
            return begin;
        }
        if (i > count) {
            return end;
        }
        if (auto m = marks.find(i); m != marks.end()) {
            return m->second;
        }
        return rows[(i - 1) % rows.size()];
    }
};

class Peer {
public:
    Peer(const Options& options, const Messages& messages) : options_(options), messages_(messages)
    {
        if (int rv = gnutls_certificate_allocate_credentials(&credentials_); rv != 0) {
            throw std::runtime_error(gnutls_strerror(rv));
        }
        if (int rv = gnutls_certificate_set_x509_key_file(credentials_, options.cert.c_str(),
                                                          options.key.c_str(), GNUTLS_X509_FMT_PEM);
            rv != 0) {
            throw std::runtime_error(std::string("cannot load the certificate: ") + gnutls_strerror(rv));
        }
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<std::uint16_t>(options.port));
        if (fd_ < 0 || inet_pton(AF_INET, options.host.c_str(), &addr.sin_addr) != 1 ||
            bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            throw std::runtime_error(std::string("cannot bind: ") + std::strerror(errno));
        }
        const int buffer = 4 * 1024 * 1024;
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        local_len_ = sizeof local_;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &local_len_);
    }

    ~Peer()
    {
        if (conn_) {
            ngtcp2_conn_del(conn_);
        }
        if (session_) {
            gnutls_deinit(session_);
        }
        gnutls_certificate_free_credentials(credentials_);
        if (fd_ >= 0) {
            close(fd_);
        }
    }

    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int port() const { return ntohs(reinterpret_cast<const sockaddr_in&>(local_).sin_port); }

    // Until the connection ends; false when it ended with an error of ours.
    bool run()
    {
        std::vector<std::uint8_t> buffer(65536);
        for (;;) {
            int timeout = -1;
            if (conn_) {
                const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
                const ngtcp2_tstamp now = now_ns();
                timeout = expiry <= now ? 0
                                        : static_cast<int>(std::min<ngtcp2_tstamp>(
                                              (expiry - now + 999'999) / 1'000'000, 60'000));
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeout) < 0 && errno != EINTR) {
                return fail("poll", std::strerror(errno));
            }
            for (int i = 0; i < 256; ++i) {
                sockaddr_storage from{};
                socklen_t from_len = sizeof from;
                const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &from_len);
                if (n < 0) {
                    break;
                }
                if (!on_datagram(buffer.data(), static_cast<std::size_t>(n), from, from_len)) {
                    return done_;
                }
            }
            if (!conn_) {
                continue;
            }
            if (ngtcp2_conn_get_expiry(conn_) <= now_ns()) {
                const int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
                if (rv == NGTCP2_ERR_IDLE_CLOSE) {
                    std::fprintf(stderr, "quic_flood_peer: the client went silent\n");
                    return done_;
                }
                if (rv != 0) {
                    return fail("handle_expiry", ngtcp2_strerror(rv));
                }
            }
            if (!write()) {
                return false;
            }
        }
    }

private:
    struct Pending {
        std::int64_t stream;
        const std::string* data;
        std::size_t offset;
        bool fin;
    };

    bool fail(const char* what, const char* text)
    {
        std::fprintf(stderr, "quic_flood_peer: %s: %s\n", what, text);
        return false;
    }

    void reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const
    {
        if (options_.reset_secret.empty()) {
            random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
            return;
        }
        ngtcp2_crypto_generate_stateless_reset_token(
            token, reinterpret_cast<const std::uint8_t*>(options_.reset_secret.data()),
            options_.reset_secret.size(), &cid);
    }

    // A short-header packet of a connection this process never had.
    void send_reset(const std::uint8_t* data, std::size_t length, const sockaddr_storage& from,
                    socklen_t from_len)
    {
        ngtcp2_version_cid vc{};
        if (options_.reset_secret.empty() || (data[0] & 0x80) != 0 ||
            ngtcp2_pkt_decode_version_cid(&vc, data, length, scid_length) != 0) {
            return;
        }
        ngtcp2_cid dcid;
        ngtcp2_cid_init(&dcid, vc.dcid, vc.dcidlen);
        std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
        reset_token(token, dcid);
        // Shorter than what it answers, so that two endpoints cannot reset each other forever.
        if (length < 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 1) {
            return;
        }
        std::uint8_t unpredictable[64];
        const std::size_t randlen =
            std::min(sizeof unpredictable, length - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1);
        random_bytes(unpredictable, randlen);
        std::uint8_t packet[128];
        const ngtcp2_ssize n =
            ngtcp2_pkt_write_stateless_reset(packet, sizeof packet, token, unpredictable, randlen);
        if (n > 0) {
            sendto(fd_, packet, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&from),
                   from_len);
        }
    }

    bool on_datagram(std::uint8_t* data, std::size_t length, const sockaddr_storage& from, socklen_t from_len)
    {
        if (!conn_) {
            ngtcp2_pkt_hd hd;
            if (ngtcp2_accept(&hd, data, length) != 0) {
                send_reset(data, length, from, from_len);
                return true;
            }
            remote_ = from;
            remote_len_ = from_len;
            if (!accept(hd)) {
                return false;
            }
        }
        ngtcp2_path path = current_path();
        ngtcp2_pkt_info pi{};
        const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, length, now_ns());
        if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_CLOSING) {
            // The client closed the connection: the run is over.
            std::fprintf(stderr, "quic_flood_peer: the client closed the connection after %llu messages\n",
                         static_cast<unsigned long long>(next_message_));
            done_ = true;
            return false;
        }
        if (rv != 0 && rv != NGTCP2_ERR_DISCARD_PKT) {
            return fail("read_pkt", ngtcp2_strerror(rv));
        }
        return true;
    }

    ngtcp2_path current_path()
    {
        ngtcp2_path path{};
        path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_);
        path.local.addrlen = local_len_;
        path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_);
        path.remote.addrlen = remote_len_;
        return path;
    }

    bool accept(const ngtcp2_pkt_hd& hd)
    {
        ngtcp2_callbacks callbacks{};
        callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
        callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
        callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
        callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
        callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
        callbacks.update_key = ngtcp2_crypto_update_key_cb;
        callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
        callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
        callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
        callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
        callbacks.recv_stream_data = &Peer::on_stream_data;
        callbacks.rand = [](std::uint8_t* dest, std::size_t length, const ngtcp2_rand_ctx*) {
            random_bytes(dest, length);
        };
        callbacks.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token,
                                             std::size_t length, void* user) {
            cid->datalen = length;
            random_bytes(cid->data, length);
            static_cast<Peer*>(user)->reset_token(token, *cid);
            return 0;
        };

        ngtcp2_cid scid{};
        scid.datalen = scid_length;
        random_bytes(scid.data, scid.datalen);

        ngtcp2_settings settings;
        ngtcp2_settings_default(&settings);
        settings.initial_ts = now_ns();

        ngtcp2_transport_params params;
        ngtcp2_transport_params_default(&params);
        // The client's control stream carries the authentication line and pongs.
        params.initial_max_streams_bidi = 1;
        params.initial_max_stream_data_bidi_remote = 64 * 1024;
        params.initial_max_data = 1024 * 1024;
        params.max_idle_timeout = 30ull * NGTCP2_SECONDS;
        params.original_dcid = hd.dcid;
        params.stateless_reset_token_present = 1;
        reset_token(params.stateless_reset_token, scid);

        ngtcp2_path path = current_path();
        if (int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks, &settings,
                                            &params, nullptr, this);
            rv != 0) {
            conn_ = nullptr;
            return fail("conn_server_new", ngtcp2_strerror(rv));
        }

        gnutls_init(&session_, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA);
        if (gnutls_priority_set_direct(session_, tls_priority, nullptr) != 0 ||
            ngtcp2_crypto_gnutls_configure_server_session(session_) != 0 ||
            gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, credentials_) != 0) {
            return fail("TLS", "cannot set up the server session");
        }
        gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(options_.alpn.data())),
                            static_cast<unsigned int>(options_.alpn.size())};
        gnutls_alpn_set_protocols(session_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
        conn_ref_.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
            return static_cast<Peer*>(ref->user_data)->conn_;
        };
        conn_ref_.user_data = this;
        gnutls_session_set_ptr(session_, &conn_ref_);
        ngtcp2_conn_set_tls_native_handle(conn_, session_);
        return true;
    }

    static int on_stream_data(ngtcp2_conn* conn, std::uint32_t, std::int64_t stream, std::uint64_t,
                              const std::uint8_t* data, std::size_t length, void* user, void*)
    {
        auto* self = static_cast<Peer*>(user);
        ngtcp2_conn_extend_max_stream_offset(conn, stream, length);
        ngtcp2_conn_extend_max_offset(conn, length);
        if (!self->authenticated_ && ngtcp2_is_bidi_stream(stream)) {
            self->line_.append(reinterpret_cast<const char*>(data), length);
            if (self->line_.find('\n') != std::string::npos) {
                self->authenticated_ = true;
                self->pending_.push_back(Pending{stream, &auth_reply, 0, false});
            }
        }
        return 0;
    }

    // The next stream with something to send: what is under way first, then a new message once
    // the client has answered the authentication and grants one more stream.
    Pending* next_pending()
    {
        if (!pending_.empty()) {
            return &pending_.front();
        }
        if (!authenticated_ || next_message_ > options_.count + 1 || stream_blocked_) {
            return nullptr;
        }
        std::int64_t id = -1;
        const int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
        if (rv != 0) {
            // NGTCP2_ERR_STREAM_ID_BLOCKED: the client grants the next stream once it is done
            // with one of the open ones; the packet that says so brings us back here.
            stream_blocked_ = true;
            return nullptr;
        }
        pending_.push_back(Pending{id, &messages_.at(next_message_++, options_.count), 0, true});
        return &pending_.front();
    }

    bool write()
    {
        std::uint8_t packet[max_datagram];
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const ngtcp2_tstamp ts = now_ns();
        stream_blocked_ = false;
        bool data_blocked = false;
        for (int packets = 0; packets < 4096; ++packets) {
            Pending* p = data_blocked ? nullptr : next_pending();
            ngtcp2_vec vec{};
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
            std::int64_t stream = -1;
            if (p) {
                vec.base = reinterpret_cast<std::uint8_t*>(const_cast<char*>(p->data->data())) + p->offset;
                vec.len = p->data->size() - p->offset;
                flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (p->fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
                stream = p->stream;
            }
            ngtcp2_ssize written = -1;
            const ngtcp2_ssize n =
                ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, packet, sizeof packet, &written, flags,
                                          stream, p ? &vec : nullptr, p ? 1 : 0, ts);
            if (p && written >= 0) {
                p->offset += static_cast<std::size_t>(written);
                if (p->offset == p->data->size()) {
                    pending_.pop_front();
                }
            }
            if (n == NGTCP2_ERR_WRITE_MORE) {
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                data_blocked = true;
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                // The client stopped the stream: nothing more goes on it.
                pending_.pop_front();
                continue;
            }
            if (n < 0) {
                return fail("writev_stream", ngtcp2_strerror(static_cast<int>(n)));
            }
            if (n == 0) {
                break;
            }
            if (sendto(fd_, packet, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&remote_),
                       remote_len_) < 0 &&
                errno != EAGAIN && errno != ENOBUFS) {
                return fail("sendto", std::strerror(errno));
            }
        }
        ngtcp2_conn_update_pkt_tx_time(conn_, ts);
        return true;
    }

    const Options& options_;
    const Messages& messages_;
    int fd_ = -1;
    sockaddr_storage local_{};
    socklen_t local_len_ = 0;
    sockaddr_storage remote_{};
    socklen_t remote_len_ = 0;
    gnutls_certificate_credentials_t credentials_ = nullptr;
    gnutls_session_t session_ = nullptr;
    ngtcp2_conn* conn_ = nullptr;
    ngtcp2_crypto_conn_ref conn_ref_{};
    std::string line_;
    bool authenticated_ = false;
    bool stream_blocked_ = false;
    bool done_ = false;
    std::uint64_t next_message_ = 0;
    std::deque<Pending> pending_;
};

} // namespace

int main(int argc, char** argv)
{
    try {
        const Options options = parse(argc, argv);
        const Messages messages(options);
        Peer peer(options, messages);
        std::printf("PORT %d\n", peer.port());
        std::fflush(stdout);
        return peer.run() ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quic_flood_peer: %s\n", e.what());
        return 2;
    }
}
