#pragma once

#include "pelloran_core/feed_event.hpp"
#include "pelloran_tui/alert_display.hpp"

namespace pelloran_tui {

// What one feed event does to the display.
void handle_feed_event(AlertDisplay& display, pelloran_core::FeedEvent&& event);

} // namespace pelloran_tui
