#include "pelloran_core/config.hpp"
#include "pelloran_core/regular_file.hpp"
#include "quorvalin_common/utf8.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace pelloran_core {

using quorvalin_common::Error;
using quorvalin_common::fail;
using quorvalin_common::Failure;
using quorvalin_common::Result;

std::string default_agent_id()
{
    return "pelloran-1";
}

std::string default_log_level()
{
    return "info";
}

std::string default_alerts_exchange()
{
    return "quorvalin.alerts.evaluated";
}

std::string default_min_tier()
{
    return "C";
}

namespace {

std::string system_message(int code)
{
    return std::error_code(code, std::system_category()).message();
}

// A settings file is a few hundred bytes. The cap keeps a path such as /dev/zero from
// holding start-up forever while memory fills.
constexpr std::size_t max_settings_bytes = 16u << 20;

// The whole file, or the system's description of why it could not be read.
Result<std::string, std::string> read_file(const std::string& path)
{
    // Only a regular file: a FIFO would hold the start-up with nothing on the screen, and a
    // device or a directory holds no settings.
    auto opened = open_regular_file(path, O_RDONLY);
    if (!opened) {
        return Failure<std::string>{std::move(opened).error()};
    }
    const int fd = *opened;
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int code = errno;
            ::close(fd);
            return Failure<std::string>{system_message(code)};
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > max_settings_bytes) {
            ::close(fd);
            return Failure<std::string>{"file is larger than 16 MiB"};
        }
    }
    ::close(fd);
    return content;
}

} // namespace

Result<Config> load_config(std::string_view path)
{
    const std::string file(path);
    auto content = read_file(file);
    if (!content) {
        return fail(Error{fmt::format("Failed to read config: {}", path), content.error()});
    }
    if (!quorvalin_common::utf8::valid(*content)) {
        return fail(
            Error{fmt::format("Failed to read config: {}", path), "stream did not contain valid UTF-8"});
    }
    auto config = parse_config(*content);
    if (!config) {
        return fail(Error{fmt::format("Failed to parse config: {}", path), config.error()});
    }
    return std::move(config).value();
}

quorvalin_common::QualityTier parse_tier(const Config& config)
{
    // Upper-casing with the full Unicode mapping leaves exactly one byte "A" or "B" only for
    // these four texts; every other text, blanks included, is the lowest tier.
    const std::string& tier = config.display.min_tier;
    if (tier == "A" || tier == "a") {
        return quorvalin_common::QualityTier::A;
    }
    if (tier == "B" || tier == "b") {
        return quorvalin_common::QualityTier::B;
    }
    return quorvalin_common::QualityTier::C;
}

} // namespace pelloran_core
