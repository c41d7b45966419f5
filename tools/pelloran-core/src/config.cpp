#include "pelloran_core/config.hpp"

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

std::string_view display_mode_name(DisplayMode mode)
{
    return mode == DisplayMode::compact ? "compact" : "standard";
}

namespace {

std::string system_message(int code)
{
    return std::error_code(code, std::system_category()).message();
}

// The whole file, or the system's description of why it could not be read.
Result<std::string, std::string> read_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Failure<std::string>{system_message(errno)};
    }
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
    }
    ::close(fd);
    return content;
}

bool continuation(unsigned char byte)
{
    return (byte & 0xC0) == 0x80;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        unsigned min = 0;
        unsigned code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            min = 0x80;
            code = lead & 0x1Fu;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            min = 0x800;
            code = lead & 0x0Fu;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            min = 0x10000;
            code = lead & 0x07u;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto byte = static_cast<unsigned char>(text[i + k]);
            if (!continuation(byte)) {
                return false;
            }
            code = (code << 6) | (byte & 0x3Fu);
        }
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

} // namespace

Result<Config> load_config(std::string_view path)
{
    const std::string file(path);
    auto content = read_file(file);
    if (!content) {
        return fail(Error{fmt::format("Failed to read config: {}", path), content.error()});
    }
    if (!valid_utf8(*content)) {
        return fail(Error{fmt::format("Failed to read config: {}", path),
                          "stream did not contain valid UTF-8"});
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
