#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace pelloran_core {

// The TOML reader reports a key or table given twice as "cannot redefine existing ...". Users
// are better served by naming the key and the table it was repeated in: "duplicate key `id`
// in table `agent`" or "... in document root". None when the error is of another kind or the
// table cannot be told for certain (inside an inline table, for example); the reader's own
// message then stands.
std::optional<std::string> duplicate_key_message(std::string_view text, std::string_view description,
                                                 const toml::source_position& where);

} // namespace pelloran_core
