#pragma once

#include <cstdint>
#include <optional>

namespace quorvalin_common {

// The numbers a consumer hands to the consumer-queue selection.
struct ConsumerQueueSettings {
    // Idle expiry of the consumer queue and of its dead-letter queue; none: no expiry.
    std::optional<std::uint64_t> queue_expires_ms = 120000;
    std::uint64_t dlq_ttl_ms = 60000;
    std::uint64_t message_ttl_ms = 5000;
    // How many busy candidates are tolerated before the selection gives up.
    std::uint32_t max_queue_attempts = 10;
};

} // namespace quorvalin_common
