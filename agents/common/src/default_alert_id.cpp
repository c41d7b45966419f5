#include "quorvalin_common/base_alert.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace quorvalin_common {
namespace {

using Bytes = std::array<unsigned char, 16>;

// getrandom blocks only until the kernel's pool is first seeded, then never fails for a few
// hundred bytes; a signal can still interrupt the wait, so the call is repeated.
template <std::size_t N>
bool getrandom_exactly(std::array<unsigned char, N>& bytes)
{
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        filled += static_cast<std::size_t>(got);
    }
    return true;
}

// One system call serves sixteen ids: a broker feed reads thousands of alerts a second, often
// without ids of their own, on one thread. The store is per thread, so nothing is shared, and a
// byte handed out is wiped from it.
bool fill_from_getrandom(Bytes& bytes)
{
    thread_local std::array<unsigned char, 16 * 16> store{};
    thread_local std::size_t used = store.size();
    if (used + bytes.size() > store.size()) {
        if (!getrandom_exactly(store)) {
            return false;
        }
        used = 0;
    }
    std::memcpy(bytes.data(), store.data() + used, bytes.size());
    std::memset(store.data() + used, 0, bytes.size());
    used += bytes.size();
    return true;
}

// For kernels or sandboxes without the system call.
bool fill_from_urandom(Bytes& bytes)
{
    int fd = -1;
    do {
        fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;
    }
    std::size_t filled = 0;
    bool ok = true;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            ok = false;
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return ok;
}

// Last resort so that reading an alert never fails for want of randomness: the id then only
// needs to be distinct within this process, which a clock and a counter give.
void fill_from_clock(Bytes& bytes)
{
    static std::atomic<std::uint64_t> counter{0};
    std::uint64_t a = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::uint64_t b =
        static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
        (counter.fetch_add(1, std::memory_order_relaxed) * 0x9e3779b97f4a7c15ULL);
    auto mix = [](std::uint64_t x) {
        x ^= x >> 30;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 27;
        x *= 0x94d049bb133111ebULL;
        x ^= x >> 31;
        return x;
    };
    a = mix(a ^ mix(b));
    b = mix(b + a);
    std::memcpy(bytes.data(), &a, 8);
    std::memcpy(bytes.data() + 8, &b, 8);
}

} // namespace

std::string default_alert_id()
{
    Bytes bytes{};
    if (!fill_from_getrandom(bytes) && !fill_from_urandom(bytes)) {
        fill_from_clock(bytes);
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80); // RFC variant

    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text.push_back('-');
        }
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0x0f]);
    }
    return text;
}

} // namespace quorvalin_common
