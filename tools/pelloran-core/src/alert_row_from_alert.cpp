/*
 * Builds the display row from an alert held in memory. from_enriched copies the shared figures,
 * then visits the alert's details with KindFields, which writes the move, the details text and the
 * other fields that hang on the kind, and after that cuts the details and signals to their bound.
 * from_evaluated starts from that row and replaces the neutral verdict with the evaluated one. The
 * helpers for rates and percentages return nothing where there is no usable base to divide by.
 */
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pelloran_core/alert_row.hpp"
#include "pelloran_core/alert_type_text.hpp"
#include "pelloran_core/feed_text.hpp"
#include "pelloran_core/number_text.hpp"
#include "quorvalin_common/alert_details.hpp"
#include "quorvalin_common/evaluated_alert.hpp"

namespace pelloran_core {

using quorvalin_common::UtcDateTime;
namespace qc = quorvalin_common;

namespace {

std::optional<qc::LocalDateTime> local(const std::optional<UtcDateTime>& instant)
{
    if (!instant) {
        return std::nullopt;
    }
    return qc::to_local(*instant);
}

// Whole seconds from `earlier` to `later`, truncated toward zero, as a float. The two parts are
// subtracted apart so that no pair of accepted instants can overflow, however far apart.
double whole_seconds_between(UtcDateTime later, UtcDateTime earlier) noexcept
{
    std::int64_t seconds = 0;
    if (__builtin_sub_overflow(later.unix_seconds(), earlier.unix_seconds(), &seconds)) {
        // Hundreds of billions of years apart: a second more or less does not show.
        return static_cast<double>(later.unix_seconds()) - static_cast<double>(earlier.unix_seconds());
    }
    const std::int64_t nanos =
        static_cast<std::int64_t>(later.nanoseconds()) - static_cast<std::int64_t>(earlier.nanoseconds());
    // The nanosecond part pulls the count back toward zero when its sign is opposite. For 10.2 s
    // minus 7.9 s, seconds is 3 and nanos -700,000,000, so the result is 2; the other way round,
    // -3 and +700,000,000 give -2. At zero seconds the result is 0 already.
    if (seconds > 0 && nanos < 0) {
        --seconds;
    } else if (seconds < 0 && nanos > 0) {
        ++seconds;
    }
    return static_cast<double>(seconds);
}

// Breaks per minute since the first break; none unless at least one whole second has passed
// and the level broke more than once.
std::optional<double> break_velocity(std::uint32_t break_count,
                                     const std::optional<UtcDateTime>& first_break_ts, UtcDateTime alert_time)
{
    if (break_count <= 1 || !first_break_ts) {
        return std::nullopt;
    }
    const double minutes = whole_seconds_between(alert_time, *first_break_ts) / 60.0;
    // Equal times, a gap of less than a second, and an alert stamped before the first break stop
    // here, which keeps zero or negative minutes out of the division. Six breaks over 90 seconds
    // give 6 / 1.5 = 4 per minute.
    if (!(minutes > 0)) {
        return std::nullopt;
    }
    return static_cast<double>(break_count) / minutes;
}

std::optional<double> move_from_close(double price, const std::optional<double>& previous_close)
{
    // Written as a negated comparison so that NaN is refused along with zero and negative closes.
    // A price of 12 against a close of 10 gives 20.
    if (!previous_close || !(*previous_close > 0)) {
        return std::nullopt;
    }
    return (price - *previous_close) / *previous_close * 100.0;
}

// The pieces in one string, sized once. (g++ 12 at -O2 takes `"text" + std::string` for an
// overlapping copy and warns; appending says the same without the false alarm.)
std::string joined(std::initializer_list<std::string_view> pieces)
{
    std::size_t size = 0;
    for (std::string_view piece : pieces) {
        size += piece.size();
    }
    std::string text;
    text.reserve(size);
    for (std::string_view piece : pieces) {
        text.append(piece);
    }
    return text;
}

std::string signals_text(const std::vector<std::string>& signals)
{
    return joined({std::to_string(signals.size()), " signals"});
}

std::string squeeze_text(std::uint32_t apex_bars, double spread_pct)
{
    // With 5 bars and a spread of 1.5 the text reads `apex 5b, 1.5% spread`.
    return joined({"apex ", std::to_string(apex_bars), "b, ", format_fixed(spread_pct, 1), "% spread"});
}

// Fills the row fields that depend on the kind of the details.
struct KindFields {
    // std::visit needs an overload for each alternative of the details, so a new kind without one
    // does not compile. A field that an overload leaves alone keeps what the row held before the
    // visit. Both members are references, so the visitor must not outlive the row or the alert.
    AlertRow& row;
    const qc::EnrichedAlert& alert;

    void operator()(const qc::HodBreak& d) const
    {
        row.details = joined({"Lvl: $", format_fixed(d.previous_hod, 2)});
        if (d.om_tier) {
            row.details += " OM:";
            row.details += *d.om_tier;
        }
        row.move_amount = alert.price - d.previous_hod;
        row.move_percent = d.percent_above_hod;
        row.vwap_distance_pct = d.vwap_distance_pct;
        row.bar_timestamp = local(d.bar_timestamp);
        row.break_count = d.break_count;
        row.acceleration_ratio = d.acceleration_ratio;
        row.break_velocity = break_velocity(d.break_count, d.first_break_ts, alert.timestamp);
        row.move_from_close = move_from_close(alert.price, alert.previous_close);
    }
    void operator()(const qc::LodBreak& d) const
    {
        row.details = joined({"Lvl: $", format_fixed(d.previous_lod, 2)});
        row.move_amount = alert.price - d.previous_lod;
        // Turned round so that it agrees in sign with the amount: a price of 9.50 under a low of
        // 10 gives -0.50, and 5 percent below becomes -5.
        row.move_percent = -d.percent_below_lod;
        if (d.vwap_distance_pct) {
            row.vwap_distance_pct = -*d.vwap_distance_pct;
        }
        row.bar_timestamp = local(d.bar_timestamp);
        row.break_count = d.break_count;
        row.break_velocity = break_velocity(d.break_count, d.first_break_ts, alert.timestamp);
        row.move_from_close = move_from_close(alert.price, alert.previous_close);
    }
    void operator()(const qc::VolumeAcceleration& d) const
    {
        row.details = joined({format_fixed(d.acceleration_ratio, 1), "x accel"});
        // No price level is used for this kind, so the amount is zero; an absent percentage also
        // shows as zero.
        row.move_amount = 0.0;
        row.move_percent = d.price_change_pct.value_or(0.0);
        row.vwap_distance_pct = d.vwap_distance_pct;
        row.bar_timestamp = local(d.bar_timestamp);
    }
    void operator()(const qc::TopReversal& d) const
    {
        row.details = signals_text(d.signals);
        // Amount and percentage have different bases: the first is measured from the high, the
        // second from the recent low, so one cannot be derived from the other.
        row.move_amount = alert.price - d.hod;
        row.move_percent = d.gain_from_recent_low_pct;
        row.reversal_signals = d.signals;
    }
    void operator()(const qc::BottomReversal& d) const
    {
        row.details = signals_text(d.signals);
        // Low minus price, the reverse of the kinds measured from a high: 10 against 10.50 gives
        // -0.50, the same sign that the negation gives a positive decline.
        row.move_amount = d.lod - alert.price;
        row.move_percent = -d.decline_from_recent_high_pct;
        row.reversal_signals = d.signals;
    }
    void operator()(const qc::Squeeze& d) const
    {
        row.details = squeeze_text(d.apex_bars, d.spread_pct);
        // Apex minus price, so a price above the apex gives a negative amount. One figure, the
        // apex against VWAP, fills both percentage fields.
        row.move_amount = d.apex_price - alert.price;
        row.move_percent = d.apex_vs_vwap_pct;
        row.vwap_distance_pct = d.apex_vs_vwap_pct;
        row.bar_timestamp = local(d.bar_timestamp);
    }
    void operator()(const qc::MicroSqueeze& d) const
    {
        // The same mapping as for Squeeze, in an overload of its own because the types differ; a
        // change to one has to be weighed for the other.
        row.details = squeeze_text(d.apex_bars, d.spread_pct);
        row.move_amount = d.apex_price - alert.price;
        row.move_percent = d.apex_vs_vwap_pct;
        row.vwap_distance_pct = d.apex_vs_vwap_pct;
        row.bar_timestamp = local(d.bar_timestamp);
    }
    void operator()(const qc::OpenMomentum& d) const
    {
        // The tier is required here and leads the text, while HodBreak appends it if present. The
        // break count is copied without a velocity.
        row.details = joined({"OM:", d.tier, " Lvl: $", format_fixed(d.previous_hod, 2)});
        row.move_amount = alert.price - d.previous_hod;
        row.move_percent = d.percent_above_hod;
        row.vwap_distance_pct = d.vwap_distance_pct;
        row.bar_timestamp = local(d.bar_timestamp);
        row.break_count = d.break_count;
    }
    void operator()(const qc::FadeEntry& d) const
    {
        // The "+" is written whatever the sign: a negative gain shows as "+-3% ext".
        row.details = joined({"+", format_fixed(d.gain_from_recent_low_pct, 0), "% ext, ",
                              std::to_string(d.wait_minutes), "min wait, ",
                              format_fixed(d.red_candle_body_pct, 0), "% body"});
        row.move_amount = 0.0;
        row.move_percent = d.gain_from_recent_low_pct;
        row.vwap_distance_pct = d.vwap_distance_pct;
    }
    void operator()(const qc::HodReversal& d) const
    {
        row.details = signals_text(d.signals);
        row.move_amount = alert.price - d.hod;
        row.move_percent = d.gain_pct;
        row.vwap_distance_pct = d.vwap_distance_pct;
        row.reversal_signals = d.signals;
    }
    void operator()(const qc::LodBounce& d) const
    {
        row.details = signals_text(d.signals);
        row.move_amount = d.lod - alert.price;
        row.move_percent = -d.decline_pct;
        row.vwap_distance_pct = d.vwap_distance_pct;
        row.reversal_signals = d.signals;
    }
};

// RFC 3339 in UTC with a "+00:00" offset and only as many fraction digits as the instant needs.
std::string utc_text(UtcDateTime instant)
{
    const std::uint32_t nanos = instant.nanoseconds();
    // 500,000,000 ns takes 3 digits, 250,000 ns takes 6 and 1 ns takes 9; a whole second has no
    // fraction.
    const int digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
    return qc::format_rfc3339(instant, digits, false);
}

} // namespace

AlertRow AlertRow::from_enriched(const qc::EnrichedAlert& alert)
{
    AlertRow row;
    row.timestamp = qc::to_local(alert.timestamp);
    row.symbol = bounded_feed_text(alert.symbol);
    row.alert_type = alert.alert_type;
    row.alert_type_code = alert_type_letter(alert.alert_type);
    row.alert_type_display = alert_type_display_name(alert.alert_type);
    row.price = alert.price;
    row.volume = alert.volume;
    row.volume_display = format_volume(alert.volume);
    row.volume_ratio = alert.volume_ratio;
    row.tier = alert.quality_tier;
    row.tier_display = qc::quality_tier_name(alert.quality_tier);
    // The kind's own figures follow the details, whatever `alert_type` says.
    std::visit(KindFields{row, alert}, alert.details);
    // The details and signals carry texts of the feed's as well.
    bound_feed_text(row.details);
    // Must follow the visit, which assigns the signals raw from the details; bounded earlier, they
    // would be overwritten uncut.
    bound_feed_texts(row.reversal_signals);
    row.country = bounded_optional_feed_text(alert.country);
    // The short percentage is put in brackets after the float, so it has no text of its own when
    // the float is absent; 12 adds `(12%)`. The numeric fields below are copied either way.
    if (alert.float_shares) {
        row.float_display = format_shares(*alert.float_shares);
        if (alert.short_percent) {
            row.float_display->append(joined({"(", format_fixed(*alert.short_percent, 0), "%)"}));
        }
    }
    row.float_shares = alert.float_shares;
    row.short_percent = alert.short_percent;
    row.reverse_split_date = alert.reverse_split_date;
    if (alert.market_cap) {
        row.market_cap_display = format_dollars(*alert.market_cap);
    }
    row.company_name = bounded_optional_feed_text(alert.company_name);
    row.sector = bounded_optional_feed_text(alert.sector);
    row.industry = bounded_optional_feed_text(alert.industry);
    row.data_source = bounded_optional_feed_text(alert.data_source);
    // Neutral values for an alert without an evaluation; from_evaluated overwrites both.
    row.recommendation = qc::TradeRecommendation::Caution;
    row.confidence_score = 0.0;
    if (alert.breaking_news_keywords) {
        row.breaking_news_keywords = bounded_feed_texts(*alert.breaking_news_keywords);
    }
    // The row's flag has no unknown state, so an absent value counts as no breaking news.
    row.has_breaking_news = alert.has_breaking_news.value_or(false);
    row.news_sentiment = alert.news_sentiment;
    if (alert.latest_news_ts) {
        row.latest_news_ts = utc_text(*alert.latest_news_ts);
    }
    row.news_headline = bounded_optional_feed_text(alert.news_headline);
    row.subscription_type = bounded_optional_feed_text(alert.subscription_type);
    row.session_volume = alert.session_volume;
    if (alert.session_volume) {
        row.session_volume_display = format_volume(*alert.session_volume);
    }
    return row;
}

AlertRow AlertRow::from_evaluated(const qc::EvaluatedAlert& alert)
{
    // The shared fields come from the one function, so both kinds of row agree in them. The
    // assignments below must come after it, as it sets a verdict itself.
    AlertRow row = from_enriched(alert);
    row.recommendation = alert.recommendation;
    row.confidence_score = alert.confidence_score;
    row.historical_win_rate = alert.historical_win_rate;
    row.sample_size = alert.sample_size;
    // from_enriched leaves the reasoning alone, so its texts are bounded here.
    row.reasoning = bounded_feed_texts(alert.reasoning);
    return row;
}

} // namespace pelloran_core
