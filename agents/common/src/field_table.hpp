#pragma once

// The conversion of AmqpArguments into rabbitmq-c's field table.

#include <string>
#include <vector>

#include <amqp.h>

#include "quorvalin_common/amqp_arguments.hpp"

namespace quorvalin_common::detail {

// Holds an AMQP field table built from AmqpArguments; the strings stay owned by `arguments`.
class FieldTable {
public:
    explicit FieldTable(const AmqpArguments& arguments);
    FieldTable(const FieldTable&) = delete;
    FieldTable& operator=(const FieldTable&) = delete;
    amqp_table_t table() const;

private:
    std::vector<amqp_table_entry_t> entries_;
};

amqp_bytes_t bytes_of(const std::string& text);

} // namespace quorvalin_common::detail
