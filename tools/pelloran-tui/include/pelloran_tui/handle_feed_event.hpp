#pragma once

#include "pelloran_core/feed_event.hpp"
#include "pelloran_tui/alert_display.hpp"

namespace pelloran_tui {

// What one feed event does to the display. What the feed's thread made and the display does
// not keep is left in `event`, for the feed channel to give back to that thread: a row that left
// the table in place of the event's row, a broker's alert record once its row is made, a news
// summary once applied.
void handle_feed_event(AlertDisplay& display, pelloran_core::FeedEvent& event);

} // namespace pelloran_tui
