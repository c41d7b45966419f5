#pragma once

#include <boost/asio/awaitable.hpp>

#include "pelloran_core/channel.hpp"
#include "pelloran_core/feed_event.hpp"
#include "pelloran_core/shutdown_signal.hpp"
#include "pelloran_tui/alert_display.hpp"
#include "pelloran_tui/key_event.hpp"
#include "pelloran_tui/redraw_interval.hpp"

namespace pelloran_tui {

using pelloran_core::FeedReceiver;
using KeyReceiver = pelloran_core::ChannelReceiver<KeyEvent>;

enum class LoopEnd {
    stop_key,    // the shutdown signal has been set
    feed_closed, // the consumer task has ended
};

// Waits on the redraw interval, the feed and the keys at once and acts on whichever is ready,
// starting each look at a source chosen at random so that none can starve the others. Returns
// when a stop key is pressed (after setting the shutdown signal) or the feed channel closes.
boost::asio::awaitable<LoopEnd> main_loop(AlertDisplay& display, FeedReceiver& feed_rx, KeyReceiver& keys,
                                          RedrawInterval& interval,
                                          const pelloran_core::ShutdownSender& shutdown_tx);

} // namespace pelloran_tui
