/*
 * Finds the port text in a URL and checks that it is a usable port number. authority_port cuts the
 * text out as a view into the URL without judging it, read_port turns it into a number or a
 * PortFault, and port_fault_text words that fault. A URL without a port gives nullopt, while a
 * bare colon as in "host:" gives an empty text, which read_port reports as empty.
 */
#include "quorvalin_common/url_port.hpp"

namespace quorvalin_common {

PortReading read_port(std::string_view text) noexcept
{
    if (text.empty()) {
        return {0, PortFault::empty};
    }
    // All characters are checked before any value is built, so "99999x" is reported as
    // not_a_number and not as too_large.
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return {0, PortFault::not_a_number};
        }
    }
    unsigned long value = 0;
    for (const char c : text) {
        value = value * 10 + static_cast<unsigned long>(c - '0');
        // Checked after each digit, so value cannot overflow however long the text is. Leading
        // zeros pass: "0080" gives 80.
        if (value > 65535) {
            return {0, PortFault::too_large};
        }
    }
    if (value == 0) {
        return {0, PortFault::zero};
    }
    return {static_cast<std::uint16_t>(value), PortFault::none};
}

std::optional<std::string_view> authority_port(std::string_view url) noexcept
{
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view authority = url.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // The last '@' ends the credentials, so the colon inside them is not taken for the port's:
    // "u:p@h:5672" gives "5672".
    const auto at = authority.rfind('@');
    const std::string_view host_port = at == std::string_view::npos ? authority : authority.substr(at + 1);
    // An IPv6 address has colons of its own; in "[::1]:5672" only what follows the bracket can be
    // a port.
    if (!host_port.empty() && host_port.front() == '[') {
        const auto close = host_port.find(']');
        if (close == std::string_view::npos || close + 1 == host_port.size()) {
            return std::nullopt;
        }
        // Anything after the bracket but a colon is no port either: it is read as one, and refused.
        const std::string_view after = host_port.substr(close + 1);
        return after.front() == ':' ? after.substr(1) : after;
    }
    const auto colon = host_port.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    return host_port.substr(colon + 1);
}

std::string_view port_fault_text(PortFault fault) noexcept
{
    switch (fault) {
    case PortFault::none: return "valid";
    case PortFault::empty: return "no digits after the colon";
    case PortFault::not_a_number: return "not a decimal number";
    case PortFault::zero: return "port 0 cannot be connected to";
    case PortFault::too_large: return "above 65535";
    }
    return "invalid";
}

} // namespace quorvalin_common
