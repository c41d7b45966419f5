#include "quorvalin_common/log.hpp"

namespace quorvalin_common::log {

namespace {

void append_escaped_byte(std::string& out, unsigned char c)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

} // namespace

std::string sanitize(std::string_view message)
{
    std::string out;
    out.reserve(message.size() < max_message_bytes ? message.size() : max_message_bytes);
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (out.size() >= max_message_bytes) {
            // Back up to a character boundary so the cut never splits a UTF-8 sequence.
            std::size_t end = out.size();
            while (end > 0 && (static_cast<unsigned char>(out[end - 1]) & 0xC0) == 0x80) {
                --end;
            }
            if (end > 0 && static_cast<unsigned char>(out[end - 1]) >= 0xC0) {
                --end;
            }
            out.resize(end);
            out += "…[cut]";
            return out;
        }
        const auto c = static_cast<unsigned char>(message[i]);
        if (c < 0x20 || c == 0x7F) {
            append_escaped_byte(out, c);
        } else if (c == 0xC2 && i + 1 < message.size() &&
                   static_cast<unsigned char>(message[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(message[i + 1]) <= 0x9F) {
            // C1 controls (U+0080..U+009F) act on terminals as much as C0 ones do.
            out += "\\u{";
            out += fmt::format("{:02x}", static_cast<unsigned char>(message[i + 1]));
            out += '}';
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void write(Level level, std::string_view target, std::string_view message)
{
    (void)target; // the log line format carries no target; the call sites still name theirs
    const std::string safe = sanitize(message);
    switch (level) {
    case Level::error: spdlog::error("{}", safe); break;
    case Level::warn: spdlog::warn("{}", safe); break;
    case Level::info: spdlog::info("{}", safe); break;
    case Level::debug: spdlog::debug("{}", safe); break;
    }
}

} // namespace quorvalin_common::log
