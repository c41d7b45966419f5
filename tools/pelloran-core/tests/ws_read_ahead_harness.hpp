#pragma once

// Plays a server's bytes to a client WebSocket stream in memory, in two parts cut at a given
// offset, and records what the stream reads: once straight from the bytes, as Beast reads them
// on its own, and once through the session's read-ahead, reading whatever it says is whole
// without a wait, as the session does. The two must agree, for every byte stream and every cut.
// The unit test and the fuzz target share it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>

#include "ws_transport.hpp"

namespace pelloran_test::ws_read_ahead {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;

// What a client stream made of the bytes: the opening handshake's result, every message read
// in order, and the error that ended the reading.
struct Outcome {
    std::string upgrade;
    std::vector<std::string> messages;
    std::string end;
    // Something the read-ahead promised was whole, and was not.
    bool broke_a_promise = false;

    bool operator==(const Outcome&) const = default;
};

inline std::string describe_error(const beast::error_code& error)
{
    return error ? error.category().name() + std::string(":") + std::to_string(error.value()) : "ok";
}

// The response of a server that accepts the upgrade asked for in `request`.
inline std::string accepting_response(std::string_view request)
{
    constexpr std::string_view field = "Sec-WebSocket-Key: ";
    const auto at = request.find(field);
    if (at == std::string_view::npos) {
        return "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    }
    const auto from = at + field.size();
    const auto key = request.substr(from, request.find("\r\n", from) - from);
    websocket::detail::sec_ws_accept_type accept;
    websocket::detail::make_sec_ws_accept(accept, beast::string_view(key.data(), key.size()));
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           std::string(accept.data(), accept.size()) + "\r\n\r\n";
}

template <class Transport>
class Client {
public:
    explicit Client(std::size_t size_limit) : ws_(io_), remote_(io_)
    {
        ws_.next_layer().connect(remote_);
        ws_.read_message_max(size_limit);
    }

    // `refusal`: the whole response of a server that declines the upgrade; otherwise the server
    // accepts, and `frames` follow its response. The server's bytes arrive in two parts, the
    // first `cut` bytes and the rest, and then the server ends the connection.
    Outcome play(const std::optional<std::string>& refusal, const std::string& frames, std::size_t cut)
    {
        websocket::response_type response;
        ws_.async_handshake(response, "localhost", "/", [&](beast::error_code error) {
            outcome_.upgrade =
                error == websocket::error::upgrade_declined
                    ? "declined " + std::to_string(response.result_int()) + " " + response.body()
                    : describe_error(error);
            if (!error) {
                if constexpr (read_ahead) {
                    ws_.next_layer().frames_follow();
                }
                read_next();
            }
        });
        poll();
        const std::string bytes = refusal ? *refusal : accepting_response(remote_.str()) + frames;
        cut = std::min(cut, bytes.size());
        ws_.next_layer().append(beast::string_view(bytes.data(), cut));
        poll();
        ws_.next_layer().append(beast::string_view(bytes.data() + cut, bytes.size() - cut));
        poll();
        remote_.close();
        poll();
        return outcome_;
    }

private:
    static constexpr bool read_ahead = !std::is_same_v<Transport, beast::test::stream>;

    void poll()
    {
        // Each message is one more round of handlers; a byte stream holds a bounded number.
        for (int i = 0; i < 100000 && io_.poll() > 0; ++i) {
            io_.restart();
        }
        io_.restart();
    }

    void read_next()
    {
        buffer_.clear();
        if constexpr (read_ahead) {
            if (ws_.next_layer().message_ready(ws_.read_message_max())) {
                beast::error_code error;
                ws_.read(buffer_, error);
                if (error == asio::error::would_block) {
                    outcome_.broke_a_promise = true;
                }
                if (handled(error)) {
                    read_next();
                }
                return;
            }
        }
        ws_.async_read(buffer_, [this](beast::error_code error, std::size_t) {
            if (handled(error)) {
                read_next();
            }
        });
    }

    bool handled(const beast::error_code& error)
    {
        if (error) {
            outcome_.end = describe_error(error);
            return false;
        }
        const auto data = buffer_.cdata();
        outcome_.messages.push_back((ws_.got_text() ? "text:" : "binary:") +
                                    std::string(static_cast<const char*>(data.data()), data.size()));
        return true;
    }

    asio::io_context io_;
    websocket::stream<Transport> ws_;
    beast::test::stream remote_;
    beast::flat_buffer buffer_;
    Outcome outcome_;
};

// The two readings of one byte stream cut at one offset.
struct Readings {
    Outcome straight;
    Outcome through_read_ahead;

    // Whether they agree. A response that is no HTTP at all fails the upgrade either way, but
    // not always with the same parser error: the read-ahead hands the parser the response's
    // header alone first, and the parser asks for more where a status line is shorter than
    // "HTTP/1.1" (a parser error, not a status, so no user sees it differ).
    bool agree() const
    {
        if (through_read_ahead.broke_a_promise) {
            return false;
        }
        const auto http_failure = [](const Outcome& o) { return o.upgrade.rfind("beast.http:", 0) == 0; };
        if (http_failure(straight) && http_failure(through_read_ahead)) {
            return straight.messages.empty() && through_read_ahead.messages.empty();
        }
        return straight == through_read_ahead;
    }
};

inline Readings read_both(const std::optional<std::string>& refusal, const std::string& frames,
                          std::size_t cut, std::size_t size_limit)
{
    using Buffered = pelloran_core::ws_session::BufferedTransport<beast::test::stream>;
    return {Client<beast::test::stream>(size_limit).play(refusal, frames, cut),
            Client<Buffered>(size_limit).play(refusal, frames, cut)};
}

} // namespace pelloran_test::ws_read_ahead
