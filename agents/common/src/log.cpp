#include "quorvalin_common/log.hpp"

#include <cstdint>

#include <spdlog/sinks/sink.h>

#include "quorvalin_common/bidi_controls.hpp"

namespace quorvalin_common::log {

namespace {

void append_escaped_byte(std::string& out, unsigned char c)
{
    static constexpr char hex[] = "0123456789abcdef";
    out += "\\x";
    out += hex[c >> 4];
    out += hex[c & 0xF];
}

// Marks a line as feed content on its way through spdlog: the source location is the one piece
// of a log record that spdlog hands to the sink untouched and that our lines use for nothing
// else. The kind rides in the function name and its length in the line number.
constexpr char feed_content_marker[] = "feed content";

spdlog::level::level_enum spdlog_level(Level level)
{
    switch (level) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    }
    return spdlog::level::info;
}

// The record names the component's target as its logger, which spdlog's logger cannot do for
// one line, so the line goes to the default logger's sinks from here. A sink that fails loses
// its line quietly: spdlog's own report of it would land on the user's terminal.
void emit(Level level, const spdlog::source_loc& source, std::string_view target, std::string_view message)
{
    spdlog::logger* logger = spdlog::default_logger_raw();
    const spdlog::level::level_enum spd_level = spdlog_level(level);
    if (logger == nullptr || !logger->should_log(spd_level)) {
        return;
    }
    const std::string safe = sanitize(message);
    const spdlog::details::log_msg record(source, spdlog::string_view_t(target.data(), target.size()),
                                          spd_level, spdlog::string_view_t(safe.data(), safe.size()));
    for (const spdlog::sink_ptr& sink : logger->sinks()) {
        if (sink->should_log(spd_level)) {
            try {
                sink->log(record);
            } catch (...) {
            }
        }
    }
    if (spd_level >= logger->flush_level() && spd_level != spdlog::level::off) {
        logger->flush();
    }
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
        } else if (const auto steering = bidi::control_at(message, i); steering.length != 0) {
            // So do the invisible marks that reorder a line on terminals that apply bidi.
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(steering.code));
            i += steering.length - 1;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void write(Level level, std::string_view target, std::string_view message)
{
    emit(level, spdlog::source_loc{}, target, message);
}

void write_feed(Level level, std::string_view target, std::string_view kind, std::string_view message)
{
    emit(level, spdlog::source_loc{feed_content_marker, static_cast<int>(kind.size()), kind.data()}, target,
         message);
}

std::string_view feed_kind(const spdlog::source_loc& source) noexcept
{
    if (source.filename != feed_content_marker || source.funcname == nullptr || source.line < 0) {
        return {};
    }
    return {source.funcname, static_cast<std::size_t>(source.line)};
}

} // namespace quorvalin_common::log
