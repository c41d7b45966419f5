/*
 * Bounds strings and lists from a feed to fixed numbers of characters and items, either in place
 * or as copies. Each string goes through feed_text_prefix, which finds a cut that leaves valid
 * UTF-8 characters whole; the other functions apply that cut to strings, optionals and lists.
 */
#include "pelloran_core/feed_text.hpp"

#include <algorithm>

namespace pelloran_core {

std::string_view feed_text_prefix(std::string_view text) noexcept
{
    // A character takes at most four bytes: a text of 256 bytes or fewer is short enough.
    constexpr std::size_t byte_cap = 4 * max_feed_text_chars;
    if (text.size() <= max_feed_text_chars) {
        return text;
    }
    std::size_t seen = 0;
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls before a
    // lead byte once the limit is reached. A character starting at byte_cap - 1 ends by byte_cap +
    // 2, so a continuation byte at byte_cap + 3 cannot belong to valid text.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (seen == max_feed_text_chars || i >= byte_cap) {
                return text.substr(0, i);
            }
            ++seen;
        } else if (i >= byte_cap + 3) {
            // No character is that long: this is no UTF-8, and it may not grow without bound.
            return text.substr(0, i);
        }
    }
    return text;
}

void bound_feed_text(std::string& text)
{
    // Only the length is kept, because the view points into the string about to be resized.
    const std::size_t keep = feed_text_prefix(text).size();
    if (keep < text.size()) {
        text.resize(keep);
        text.shrink_to_fit();
    }
}

void bound_feed_text(std::optional<std::string>& text)
{
    if (text) {
        bound_feed_text(*text);
    }
}

void bound_feed_texts(std::vector<std::string>& texts)
{
    if (texts.size() > max_feed_list_items) {
        texts.resize(max_feed_list_items);
        texts.shrink_to_fit();
    }
    for (std::string& text : texts) {
        bound_feed_text(text);
    }
}

std::string bounded_feed_text(std::string_view text)
{
    return std::string(feed_text_prefix(text));
}

std::optional<std::string> bounded_optional_feed_text(const std::optional<std::string>& text)
{
    if (!text) {
        return std::nullopt;
    }
    return bounded_feed_text(*text);
}

std::vector<std::string> bounded_feed_texts(const std::vector<std::string>& texts)
{
    std::vector<std::string> out;
    out.reserve(std::min(texts.size(), max_feed_list_items));
    for (std::size_t i = 0; i < texts.size() && i < max_feed_list_items; ++i) {
        out.push_back(bounded_feed_text(texts[i]));
    }
    return out;
}

} // namespace pelloran_core
