#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pelloran_core/alert_row.hpp"
#include "pelloran_core/config.hpp"
#include "quorvalin_common/alert_enums.hpp"

namespace pelloran_tui {

// The rows the alert table holds: newest first, at most `max_alerts`, none below the lowest tier
// kept, and every text a feed sent made harmless for the terminal on the way in. Kept tier-A rows
// owe a bell when the settings ask for one.
class AlertRows {
public:
    explicit AlertRows(const pelloran_core::Config& config);

    // What an add did: whether the row was kept, and the row that left, if one did.
    struct Added {
        bool kept = false;
        std::optional<pelloran_core::AlertRow> gone;
    };

    // Keeps the row first unless its tier is filtered out (nothing else changes then, and the
    // row itself is what leaves), dropping the oldest beyond the bound.
    Added add(pelloran_core::AlertRow&& row);

    // Marks every held row of `symbol` with the news, calling `marked` with the index of each.
    // True when any matched.
    bool apply_news(std::string_view symbol, std::string_view headline, std::optional<std::string> time,
                    std::span<const std::string> keywords, std::optional<float> sentiment,
                    const std::function<void(std::size_t)>& marked);

    // The bells owed since it was last asked: each kept tier-A row rings one, however long its
    // frame waited.
    std::size_t take_bells() { return std::exchange(bells_, 0); }

    const std::deque<pelloran_core::AlertRow>& rows() const { return rows_; }

private:
    std::deque<pelloran_core::AlertRow> rows_;
    std::size_t max_rows_;
    bool audio_;
    quorvalin_common::QualityTier min_quality_;
    std::size_t bells_ = 0;
};

} // namespace pelloran_tui
