/*
 * Builds the report text for an error: its message, then its causes, one below the other. The
 * parts are joined first and the finished string is filtered once at the end, so control bytes in
 * the message and in the causes are treated alike. The filter keeps newlines and tabs, so the
 * layout survives it.
 */
#include "pelloran_tui/error_report.hpp"

#include <fmt/format.h>

namespace pelloran_tui {

namespace {

// Keeps byte counts, so the carets of a positioned error stay under the text they mark.
std::string terminal_safe(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7F) {
            out.push_back('?');
        } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            out += "??"; // a C1 control (U+0080..U+009F)
            // The second byte is skipped because the second '?' already stands for it.
            ++i;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// A cause's first line follows `lead`; each further line starts with `indent`.
void append_cause(std::string& out, std::string_view lead, std::string_view indent, std::string_view text)
{
    out += lead;
    std::size_t start = 0;
    for (;;) {
        const auto newline = text.find('\n', start);
        // With no newline left, npos as the length takes the rest of the text.
        out += text.substr(start, newline == std::string_view::npos ? newline : newline - start);
        if (newline == std::string_view::npos) {
            break;
        }
        out += '\n';
        out += indent;
        start = newline + 1;
    }
}

} // namespace

std::string error_report(const quorvalin_common::Error& error)
{
    std::string out = "Error: " + error.message();
    const auto causes = error.causes();
    if (!causes.empty()) {
        out += "\n\nCaused by:";
        for (std::size_t i = 0; i < causes.size(); ++i) {
            out += '\n';
            if (causes.size() == 1) {
                append_cause(out, "    ", "    ", causes[i]);
            } else {
                // The number and ": " fill seven columns, matching the seven spaces of indent:
                // cause 0 starts with "    0: ".
                append_cause(out, fmt::format("{:>5}: ", i), "       ", causes[i]);
            }
        }
    }
    out += '\n';
    return terminal_safe(out);
}

} // namespace pelloran_tui
