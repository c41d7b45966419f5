#include "pelloran_tui/handle_feed_event.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include "pelloran_core/news_context.hpp"
#include "quorvalin_common/date_time.hpp"

namespace pelloran_tui {

namespace {

// RFC 3339 in UTC with "+00:00", and only as many fraction digits (none, 3, 6 or 9) as show
// every non-zero digit.
std::string article_time_text(const quorvalin_common::UtcDateTime& time)
{
    const std::uint32_t nanos = time.nanoseconds();
    int digits = 9;
    if (nanos == 0) {
        digits = 0;
    } else if (nanos % 1000000 == 0) {
        digits = 3;
    } else if (nanos % 1000 == 0) {
        digits = 6;
    }
    return quorvalin_common::format_rfc3339(time, digits, false);
}

void apply_news(AlertDisplay& display, const pelloran_core::NewsContext& news)
{
    if (!news.has_breaking_news) {
        return;
    }
    if (news.articles.empty()) {
        display.apply_news(news.symbol, "Breaking news available", std::nullopt, news.keywords,
                           news.news_sentiment);
        return;
    }
    const auto& first = news.articles.front();
    display.apply_news(news.symbol, first.headline, article_time_text(first.article_time), news.keywords,
                       news.news_sentiment);
}

} // namespace

void handle_feed_event(AlertDisplay& display, pelloran_core::FeedEvent& event)
{
    std::visit(
        [&display](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, pelloran_core::FeedEvent::Evaluated>) {
                // This row was made here, and a row that leaves is one made here too: both are
                // released here.
                pelloran_core::AlertRow row = pelloran_core::AlertRow::from_evaluated(e.alert);
                (void)display.exchange_alert(row);
            } else if constexpr (std::is_same_v<E, pelloran_core::FeedEvent::Row>) {
                (void)display.exchange_alert(e.row);
            } else if constexpr (std::is_same_v<E, pelloran_core::FeedEvent::News>) {
                apply_news(display, e.news);
            }
            // Connected, Disconnected and Failed change nothing on screen.
        },
        event.value);
}

} // namespace pelloran_tui
