/*
 * Writes all the bytes, going on after short or interrupted writes; another error or a zero count
 * gives false, empty input true.
 */
#include "pelloran_tui/write_all.hpp"

#include <cerrno>

#include <unistd.h>

namespace pelloran_tui {

bool write_all(int fd, std::string_view bytes) noexcept
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace pelloran_tui
