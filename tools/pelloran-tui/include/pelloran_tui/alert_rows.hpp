#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "pelloran_core/alert_row.hpp"
#include "pelloran_core/config.hpp"
#include "pelloran_core/ring_queue.hpp"
#include "quorvalin_common/alert_enums.hpp"

namespace pelloran_tui {

// The rows the alert table holds: newest first, at most `max_alerts`, none below the lowest tier
// kept, and every text a feed sent made harmless for the terminal on the way in. Kept tier-A rows
// owe a bell when the settings ask for one.
class AlertRows {
public:
    explicit AlertRows(const pelloran_core::Config& config);

    // The held rows, newest first.
    class Held {
    public:
        std::size_t size() const { return ring_.size(); }
        bool empty() const { return ring_.empty(); }
        const pelloran_core::AlertRow& operator[](std::size_t i) const { return ring_[ring_.size() - 1 - i]; }
        const pelloran_core::AlertRow& front() const { return ring_.back(); }

    private:
        friend class AlertRows;
        pelloran_core::AlertRow& at(std::size_t i) { return ring_[ring_.size() - 1 - i]; }
        // Oldest first: a full table takes each new row in the place of its oldest, which is
        // handed back in the new row's place, with no allocation and two moves.
        pelloran_core::RingQueue<pelloran_core::AlertRow> ring_;
    };

    // What an add did: whether the row was kept, and whether `row` now holds one that left.
    struct Added {
        bool kept = false;
        bool gone = false;
    };

    // Keeps the row first unless its tier is filtered out (nothing else changes then, and the
    // row itself, untouched, is what leaves), dropping the oldest beyond the bound: that one is
    // left in `row`. A kept row is moved from `row`.
    Added add(pelloran_core::AlertRow& row);

    // Marks every held row of `symbol` with the news, calling `marked` with the index of each.
    // True when any matched.
    bool apply_news(std::string_view symbol, std::string_view headline, std::optional<std::string> time,
                    std::span<const std::string> keywords, std::optional<float> sentiment,
                    const std::function<void(std::size_t)>& marked);

    // The bells owed since it was last asked: each kept tier-A row rings one, however long its
    // frame waited.
    std::size_t take_bells() { return std::exchange(bells_, 0); }

    const Held& rows() const { return rows_; }

private:
    Held rows_;
    std::size_t max_rows_;
    bool audio_;
    quorvalin_common::QualityTier min_quality_;
    std::size_t bells_ = 0;
};

} // namespace pelloran_tui
