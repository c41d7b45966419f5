/*
 * Lays a rabbitmq-c field table over a caller's arguments: the entries point into the strings of
 * `arguments`, and table() points into entries_. So both the arguments and the FieldTable must
 * outlive any use of the returned table.
 */
#include "field_table.hpp"

#include <cstdint>
#include <variant>

namespace quorvalin_common::detail {

amqp_bytes_t bytes_of(const std::string& text)
{
    amqp_bytes_t bytes;
    bytes.len = text.size();
    bytes.bytes = const_cast<char*>(text.data());
    return bytes;
}

FieldTable::FieldTable(const AmqpArguments& arguments)
{
    entries_.reserve(arguments.size());
    for (const AmqpArgument& argument : arguments) {
        amqp_table_entry_t entry{};
        entry.key = bytes_of(argument.key);
        if (const auto* text = std::get_if<std::string>(&argument.value)) {
            entry.value.kind = AMQP_FIELD_KIND_UTF8;
            entry.value.value.bytes = bytes_of(*text);
        } else {
            entry.value.kind = AMQP_FIELD_KIND_I64;
            entry.value.value.i64 = std::get<std::int64_t>(argument.value);
        }
        entries_.push_back(entry);
    }
}

amqp_table_t FieldTable::table() const
{
    amqp_table_t table;
    table.num_entries = static_cast<int>(entries_.size());
    // An empty list gives a null pointer with a count of 0.
    table.entries = entries_.empty() ? nullptr : const_cast<amqp_table_entry_t*>(entries_.data());
    return table;
}

} // namespace quorvalin_common::detail
