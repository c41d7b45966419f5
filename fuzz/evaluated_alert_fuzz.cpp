// Delivery bodies from anywhere: reading must end in a record or one positioned error, never
// in a crash, a leak or undefined behaviour, and the quick pass must agree with the layered
// rules on every body. The same bytes are also read as a details value on its own, which
// reaches every kind's array form quickly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorvalin_common/alert_details.hpp"
#include "quorvalin_common/evaluated_alert.hpp"
#include "quorvalin_common/json_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace quorvalin_common;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto alert = parse_evaluated_alert(text);
    auto layered = parse_evaluated_alert_exact(text);
    if (alert.ok() != layered.ok()) {
        std::abort();
    }
    if (alert.ok()) {
        // The same record, the generated id apart.
        layered->alert_id = alert->alert_id;
        if (!(*layered == *alert)) {
            std::abort();
        }
    } else if (!alert.error().has_position() || alert.error().message().empty() ||
               !(alert.error() == layered.error())) {
        std::abort();
    }

    JsonReader reader(text);
    if (auto value = reader.read_buffered(); value.ok()) {
        auto details = read_alert_details(*value);
        if (!details.ok() && details.error().message().empty()) {
            std::abort();
        }
    }
    return 0;
}
