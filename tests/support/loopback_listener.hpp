#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>
#include <iostream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

namespace pelloran_test {

// A loopback port that listens and never accepts: a client's connect completes in the kernel's
// queue, where `connections` finds it. Shows whether a client tried a port at all.
class LoopbackListener {
public:
    explicit LoopbackListener(unsigned short port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 16) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~LoopbackListener()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    bool listening() const { return fd_ >= 0; }

    // How many connections arrived since the last call.
    int connections()
    {
        int n = 0;
        for (;;) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return n;
            }
            ::close(client);
            ++n;
        }
    }

private:
    int fd_ = -1;
};

// Listeners on every port that a loose reading of a URL's port could reach, so that a test can
// show that none of them was tried.
class LoopbackListeners {
public:
    explicit LoopbackListeners(std::initializer_list<unsigned short> ports)
    {
        for (const unsigned short port : ports) {
            listeners_.try_emplace(port, port);
        }
    }

    // A failure for each port that saw a connection since the last call. A port another
    // program holds cannot show one: it is named instead, every one or only `reached` (the
    // port the case at hand would reach).
    void expect_no_connections(std::optional<unsigned short> reached = std::nullopt)
    {
        for (auto& [port, listener] : listeners_) {
            if (listener.listening()) {
                EXPECT_EQ(listener.connections(), 0) << "port " << port;
            } else if (!reached || *reached == port) {
                std::cout << "port " << port << " is taken: a connect there cannot be seen\n";
            }
        }
    }

private:
    std::map<unsigned short, LoopbackListener> listeners_;
};

} // namespace pelloran_test
