#pragma once

#include <string>

#include "quorvalin_common/error.hpp"

namespace pelloran_tui {

// What the program prints on standard error when start-up fails: "Error: " and the outermost
// message, then "Caused by:" and the causes, outermost first (one cause indented by four
// blanks, several numbered from 0), each further line of a cause indented to its text; the
// report ends with a line end. Control characters other than line ends and tabs are shown as
// '?' so that a settings file cannot drive the terminal through an error message.
std::string error_report(const quorvalin_common::Error& error);

} // namespace pelloran_tui
