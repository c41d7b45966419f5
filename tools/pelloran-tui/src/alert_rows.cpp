#include "pelloran_tui/alert_rows.hpp"

#include "pelloran_core/feed_text.hpp"
#include "pelloran_tui/display_text.hpp"
#include "quorvalin_common/bidi_controls.hpp"

namespace pelloran_tui {

namespace {

using pelloran_core::AlertRow;
using quorvalin_common::QualityTier;

// Printable ASCII within the bound, as nearly every text a feed sends is: nothing to change.
bool plainly_visible(std::string_view s)
{
    if (s.size() > pelloran_core::max_feed_text_chars) {
        return false;
    }
    for (const char c : s) {
        if (static_cast<unsigned char>(c - 0x20) >= 0x5F) {
            return false;
        }
    }
    return true;
}

// Every text a feed sent is made harmless once, when it enters the display, within the same
// bound as the row builders keep (whoever built the row).
void make_visible(std::string& s)
{
    if (!plainly_visible(s)) {
        s = text::make_visible(pelloran_core::feed_text_prefix(s));
    }
}
void make_visible(std::optional<std::string>& s)
{
    if (s) {
        make_visible(*s);
    }
}
void make_visible(std::vector<std::string>& list)
{
    if (list.size() > pelloran_core::max_feed_list_items) {
        list.resize(pelloran_core::max_feed_list_items);
    }
    for (std::string& s : list) {
        make_visible(s);
    }
}

void make_row_visible(AlertRow& row)
{
    make_visible(row.symbol);
    const char32_t code = row.alert_type_code;
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F) || (code >= 0xD800 && code <= 0xDFFF) ||
        code > 0x10FFFF || quorvalin_common::bidi::is_control(code)) {
        row.alert_type_code = U'\uFFFD';
    }
    make_visible(row.volume_display);
    make_visible(row.tier_display);
    make_visible(row.country);
    make_visible(row.float_display);
    make_visible(row.company_name);
    make_visible(row.sector);
    make_visible(row.industry);
    make_visible(row.data_source);
    make_visible(row.breaking_news_keywords);
    make_visible(row.news_headline);
}

} // namespace

AlertRows::AlertRows(const pelloran_core::Config& config)
    : max_rows_(config.display.max_alerts), audio_(config.display.audio_alerts),
      min_quality_(pelloran_core::parse_tier(config))
{
    // The ring grows as rows arrive, so a huge `max_alerts` reserves nothing up front.
}

AlertRows::Added AlertRows::add(AlertRow& row)
{
    // A lower tier number is the higher tier.
    if (static_cast<int>(row.tier) > static_cast<int>(min_quality_)) {
        return {false, true};
    }
    // Rung even when no row is held (`max_alerts` 0).
    if (audio_ && row.tier == QualityTier::A) {
        ++bells_;
    }
    make_row_visible(row);
    if (rows_.ring_.size() < max_rows_) {
        rows_.ring_.push_back(std::move(row));
        return {true, false};
    }
    // Full: the row takes the oldest's place, and the oldest its (with `max_alerts` 0 the row is
    // itself the oldest beyond the bound).
    rows_.ring_.push_back_take_front(row);
    return {true, true};
}

bool AlertRows::apply_news(std::string_view symbol, std::string_view headline,
                           std::optional<std::string> time, std::span<const std::string> keywords,
                           std::optional<float> sentiment, const std::function<void(std::size_t)>& marked)
{
    bool matched = false;
    // Held symbols were made visible on the way in; compare in the same form.
    const std::string wanted = text::make_visible(pelloran_core::feed_text_prefix(symbol));
    for (std::size_t index = 0; index < rows_.size(); ++index) {
        AlertRow& row = rows_.at(index);
        if (row.symbol != wanted) {
            continue;
        }
        matched = true;
        marked(index);
        row.has_breaking_news = true;
        row.news_headline = text::make_visible(pelloran_core::feed_text_prefix(headline));
        row.latest_news_ts = time;
        row.breaking_news_keywords.clear();
        for (std::size_t i = 0; i < keywords.size() && i < pelloran_core::max_feed_list_items; ++i) {
            row.breaking_news_keywords.emplace_back(pelloran_core::feed_text_prefix(keywords[i]));
        }
        make_visible(row.breaking_news_keywords);
        if (sentiment) {
            row.news_sentiment = sentiment;
        }
    }
    return matched;
}

} // namespace pelloran_tui
