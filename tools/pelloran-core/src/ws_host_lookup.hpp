#pragma once

// The host lookup of a WebSocket connect, for ws_session_impl.hpp and no other.

#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/system/error_code.hpp>

namespace pelloran_core::ws_session {

// The system resolver's answer for one host and port: its addresses in the order given, or why
// there are none, with the error codes (and so the texts) of Asio's own resolver.
struct LookupAnswer {
    boost::system::error_code error;
    std::vector<boost::asio::ip::tcp::endpoint> addresses;
};

inline boost::system::error_code lookup_error(int rc)
{
    namespace error = boost::asio::error;
    switch (rc) {
    case EAI_AGAIN: return error::host_not_found_try_again;
    case EAI_BADFLAGS: return error::invalid_argument;
    case EAI_FAIL: return error::no_recovery;
    case EAI_FAMILY: return error::address_family_not_supported;
    case EAI_MEMORY: return error::no_memory;
    case EAI_NONAME:
    case EAI_ADDRFAMILY:
    case EAI_NODATA: return error::host_not_found;
    case EAI_SERVICE: return error::service_not_found;
    case EAI_SOCKTYPE: return error::socket_type_not_supported;
    default: return {errno, boost::asio::error::get_system_category()};
    }
}

// Blocks for as long as the resolver takes: IPv4 and IPv6 addresses of TCP, of address families
// the machine has configured.
inline LookupAnswer blocking_lookup(const std::string& host, const std::string& port)
{
    addrinfo hints{};
    hints.ai_flags = AI_ADDRCONFIG;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0) {
        return {lookup_error(rc), {}};
    }
    LookupAnswer answer;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET || ai->ai_family == AF_INET6) {
            boost::asio::ip::tcp::endpoint endpoint;
            std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
            endpoint.resize(ai->ai_addrlen);
            answer.addresses.push_back(endpoint);
        }
    }
    ::freeaddrinfo(found);
    return answer;
}

// A lookup that a stop or a deadline can give up at once. The resolver's call cannot be
// interrupted, so it runs on a thread of its own that nobody waits for; `cancel` completes the
// wait with `operation_aborted` there and then, and the thread's answer, whenever it comes, is
// dropped. (Asio's resolver would keep both the wait and, at the end, the runtime's own stop
// until the resolver answers: half a minute with a name server that never does.)
class HostLookup {
public:
    using Addresses = std::vector<boost::asio::ip::tcp::endpoint>;
    using Signature = void(boost::system::error_code, Addresses);

    explicit HostLookup(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
    ~HostLookup() { cancel(); }
    HostLookup(const HostLookup&) = delete;
    HostLookup& operator=(const HostLookup&) = delete;

    // Completes with the addresses in the resolver's order, or with its error.
    template <class Token>
    auto async_resolve(std::string host, std::string port, Token&& token)
    {
        return boost::asio::async_initiate<Token, Signature>(
            [this](auto handler, std::string h, std::string p) {
                boost::asio::any_io_executor work =
                    boost::asio::prefer(boost::asio::get_associated_executor(handler, ex_),
                                        boost::asio::execution::outstanding_work.tracked);
                start(boost::asio::any_completion_handler<Signature>(std::move(handler)), std::move(work),
                      std::move(h), std::move(p));
            },
            token, std::move(host), std::move(port));
    }

    // Gives the lookup under way up, if there is one.
    void cancel()
    {
        if (!pending_) {
            return;
        }
        std::lock_guard lock(pending_->mutex);
        pending_->complete(boost::asio::error::operation_aborted, {});
        pending_.reset();
    }

private:
    // What the thread and the waiting session share. Only what holds the mutex may complete
    // the wait, and only once; the executor is kept busy meanwhile, so a runtime does not end
    // under a wait that is still owed.
    struct Pending {
        std::mutex mutex;
        std::optional<boost::asio::any_completion_handler<Signature>> handler;
        boost::asio::any_io_executor work;

        void complete(boost::system::error_code error, Addresses addresses)
        {
            if (!handler) {
                return;
            }
            boost::asio::post(work, boost::asio::append(std::move(*handler), error, std::move(addresses)));
            handler.reset();
            work = {};
        }
    };

    void start(boost::asio::any_completion_handler<Signature> handler, boost::asio::any_io_executor work,
               std::string host, std::string port)
    {
        cancel();
        auto pending = std::make_shared<Pending>();
        pending->work = std::move(work);
        pending->handler.emplace(std::move(handler));
        pending_ = pending;
        try {
            std::thread([pending, host = std::move(host), port = std::move(port)] {
                LookupAnswer answer = blocking_lookup(host, port);
                std::lock_guard lock(pending->mutex);
                pending->complete(answer.error, std::move(answer.addresses));
            }).detach();
        } catch (const std::system_error& e) {
            std::lock_guard lock(pending->mutex);
            pending->complete({e.code().value(), boost::system::system_category()}, {});
        }
    }

    boost::asio::any_io_executor ex_;
    std::shared_ptr<Pending> pending_;
};

} // namespace pelloran_core::ws_session
