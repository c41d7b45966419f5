#pragma once

// Bounds on the texts a feed puts into a display row. No column shows more than a few dozen
// characters, but a broken or hostile feed can send a symbol of megabytes, which would then be
// held, queued and redrawn on every tick. Every row builder cuts its texts as it builds the row,
// before anything formats them.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelloran_core {

// Characters (Unicode scalar values, counted as the display counts them) kept of one text.
inline constexpr std::size_t max_feed_text_chars = 256;
// Texts kept of one list (keywords, reasons, signals).
inline constexpr std::size_t max_feed_list_items = 64;

// The first max_feed_text_chars characters of `text` (all of it when shorter).
std::string_view feed_text_prefix(std::string_view text) noexcept;

void bound_feed_text(std::string& text);
void bound_feed_text(std::optional<std::string>& text);
void bound_feed_texts(std::vector<std::string>& texts);

std::string bounded_feed_text(std::string_view text);
std::optional<std::string> bounded_optional_feed_text(const std::optional<std::string>& text);
std::vector<std::string> bounded_feed_texts(const std::vector<std::string>& texts);

} // namespace pelloran_core
