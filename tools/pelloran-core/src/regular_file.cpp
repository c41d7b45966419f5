/*
 * Opens a path and hands back a descriptor only if it refers to a regular file; otherwise the
 * error text says what the path is or why the call failed. The type is checked after opening, on
 * the descriptor itself, so replacing the path in between cannot mislead the check.
 */
#include "pelloran_core/regular_file.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pelloran_core {

using quorvalin_common::Failure;
using quorvalin_common::Result;

std::string_view file_kind_text(mode_t mode)
{
    // The mask drops the permission bits: octal 0100644 becomes 0100000, which is S_IFREG. Empty
    // text means a regular file, and open_regular_file relies on that as its test.
    switch (mode & S_IFMT) {
    case S_IFREG: return {};
    // The system's own text for a directory, which is what reading one used to report.
    case S_IFDIR: return "Is a directory";
    case S_IFIFO: return "Is a named pipe (FIFO), not a regular file";
    case S_IFSOCK: return "Is a socket, not a regular file";
    case S_IFCHR: return "Is a character device, not a regular file";
    case S_IFBLK: return "Is a block device, not a regular file";
    default: return "Is not a regular file";
    }
}

Result<int, std::string> open_regular_file(const std::string& path, int flags, mode_t mode)
{
    // Without O_NONBLOCK, opening a FIFO for reading would hang until a writer appears. O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) {
        // Saved at once, since the stat below may overwrite errno.
        const int code = errno;
        // A socket cannot be opened at all; what it is says more than "No such device".
        struct stat st {};
        if (code == ENXIO && ::stat(path.c_str(), &st) == 0 && !file_kind_text(st.st_mode).empty()) {
            return Failure<std::string>{std::string(file_kind_text(st.st_mode))};
        }
        return Failure<std::string>{std::error_code(code, std::system_category()).message()};
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        return Failure<std::string>{std::error_code(code, std::system_category()).message()};
    }
    if (const std::string_view kind = file_kind_text(st.st_mode); !kind.empty()) {
        ::close(fd);
        return Failure<std::string>{std::string(kind)};
    }
    // O_NONBLOCK served the open only, so it is cleared again, even if the caller's flags included
    // it.
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        const int code = errno;
        ::close(fd);
        return Failure<std::string>{std::error_code(code, std::system_category()).message()};
    }
    // The caller now owns the descriptor and must close it; the failure paths above have closed
    // theirs.
    return fd;
}

} // namespace pelloran_core
