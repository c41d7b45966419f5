#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// The port of a URL, read strictly. Read loosely, "4300x" reached port 4300 and "107537"
// wrapped round to 42001 (the URL parser stops at the first non-digit, the resolver keeps the
// low 16 bits), and the AMQP client let "+4300" through, each with the API key or the password
// on its way there.
namespace quorvalin_common {

// What is wrong with a port, if anything.
enum class PortFault { none, empty, not_a_number, zero, too_large };

struct PortReading {
    std::uint16_t port = 0; // meaningful when `fault` is none
    PortFault fault = PortFault::none;
};

// Decimal digits only (leading zeros allowed), from 1 to 65535. A sign, a blank or anything
// after the digits makes the text not a number, whatever its value.
PortReading read_port(std::string_view text) noexcept;

// The port text of a URL with an authority ("scheme://[userinfo@]host[:port][/?#...]") as it is
// written, empty when the colon has nothing after it; none when the authority has no port.
std::optional<std::string_view> authority_port(std::string_view url) noexcept;

// Why a port was refused, in a few words.
std::string_view port_fault_text(PortFault fault) noexcept;

} // namespace quorvalin_common
