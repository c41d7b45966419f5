#pragma once

// A loopback TCP forwarder between a client under test and the broker, to play the faults a
// network has: the broker gone (connections cut, new ones refused) or silent (connections
// kept, nothing forwarded).

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace quorvalin_common::testing {

class TcpProxy {
public:
    explicit TcpProxy(unsigned short target_port)
        : target_(boost::asio::ip::address_v4::loopback(), target_port), work_(io_.get_executor())
    {
        open_acceptor(0);
        port_ = acceptor_->local_endpoint().port();
        thread_ = std::thread([this] { io_.run(); });
    }

    ~TcpProxy()
    {
        boost::asio::post(io_, [this] {
            close_all();
            work_.reset();
        });
        thread_.join();
    }

    unsigned short port() const { return port_; }

    // Cuts every connection and refuses new ones.
    void go_down()
    {
        run_here([this] { close_all(); });
    }
    // Accepts and forwards again, on the same port.
    void come_back()
    {
        silent_ = false;
        run_here([this] {
            if (!acceptor_ || !acceptor_->is_open()) {
                open_acceptor(port_);
            }
        });
    }
    // Keeps the connections open but forwards nothing more in either direction.
    void go_silent() { silent_ = true; }

private:
    struct Session : std::enable_shared_from_this<Session> {
        Session(boost::asio::io_context& io, TcpProxy& owner) : client(io), server(io), proxy(owner) {}
        boost::asio::ip::tcp::socket client;
        boost::asio::ip::tcp::socket server;
        TcpProxy& proxy;

        void pump(boost::asio::ip::tcp::socket& from, boost::asio::ip::tcp::socket& to,
                  std::shared_ptr<std::array<char, 65536>> buffer)
        {
            from.async_read_some(
                boost::asio::buffer(*buffer),
                [self = shared_from_this(), &from, &to, buffer](boost::system::error_code ec, std::size_t n) {
                    if (ec) {
                        self->close();
                        return;
                    }
                    if (self->proxy.silent_) {
                        // Swallow what arrives; keep reading so the peer sees no error.
                        self->pump(from, to, buffer);
                        return;
                    }
                    boost::asio::async_write(
                        to, boost::asio::buffer(buffer->data(), n),
                        [self, &from, &to, buffer](boost::system::error_code wec, std::size_t) {
                            if (wec) {
                                self->close();
                                return;
                            }
                            self->pump(from, to, buffer);
                        });
                });
        }
        void close()
        {
            boost::system::error_code ignored;
            client.close(ignored);
            server.close(ignored);
        }
    };

    template <class F>
    void run_here(F f)
    {
        std::promise<void> done;
        boost::asio::post(io_, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    void open_acceptor(unsigned short port)
    {
        acceptor_ = std::make_unique<boost::asio::ip::tcp::acceptor>(io_);
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
        acceptor_->open(endpoint.protocol());
        acceptor_->set_option(boost::asio::socket_base::reuse_address(true));
        acceptor_->bind(endpoint);
        acceptor_->listen();
        accept();
    }

    void accept()
    {
        auto session = std::make_shared<Session>(io_, *this);
        acceptor_->async_accept(session->client, [this, session](boost::system::error_code ec) {
            if (ec) {
                return;
            }
            session->server.async_connect(target_, [this, session](boost::system::error_code cec) {
                if (cec) {
                    session->close();
                    return;
                }
                sessions_.push_back(session);
                session->pump(session->client, session->server, std::make_shared<std::array<char, 65536>>());
                session->pump(session->server, session->client, std::make_shared<std::array<char, 65536>>());
            });
            accept();
        });
    }

    void close_all()
    {
        if (acceptor_) {
            boost::system::error_code ignored;
            acceptor_->close(ignored);
        }
        for (auto& weak : sessions_) {
            if (auto session = weak.lock()) {
                session->close();
            }
        }
        sessions_.clear();
    }

    boost::asio::ip::tcp::endpoint target_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
    std::vector<std::weak_ptr<Session>> sessions_;
    std::atomic<bool> silent_{false};
    unsigned short port_ = 0;
    std::thread thread_;
};

} // namespace quorvalin_common::testing
