#pragma once

// The news summary for one ticker symbol that a server sends in a "NewsContext" message, and
// its articles. Each is read from a JSON object (keys by name, in any order, other keys ignored)
// or from a JSON array of its values in field order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvalin_common/buffered_value.hpp"
#include "quorvalin_common/date_time.hpp"
#include "quorvalin_common/json_error.hpp"
#include "quorvalin_common/json_reader.hpp"
#include "quorvalin_common/result.hpp"

namespace pelloran_core {

struct NewsContextArticle {
    std::string provider;
    std::string article_id;
    std::string headline;
    quorvalin_common::UtcDateTime article_time;
    std::vector<std::string> matched_keywords;

    // Straight from the text, the reader standing before the value.
    static quorvalin_common::Result<NewsContextArticle, quorvalin_common::JsonError>
    from_json(quorvalin_common::JsonReader& reader);
    // From a value set aside earlier; the error has no position.
    static quorvalin_common::Result<NewsContextArticle, quorvalin_common::JsonError>
    from_value(const quorvalin_common::BufferedValue& value);

    friend bool operator==(const NewsContextArticle&, const NewsContextArticle&) = default;
};

struct NewsContext {
    std::string symbol;
    quorvalin_common::UtcDateTime timestamp;
    bool has_breaking_news = false;
    std::vector<NewsContextArticle> articles;
    std::uint32_t lookback_minutes = 0;
    std::vector<std::string> keywords;
    std::optional<float> news_sentiment;

    static quorvalin_common::Result<NewsContext, quorvalin_common::JsonError>
    from_json(quorvalin_common::JsonReader& reader);
    static quorvalin_common::Result<NewsContext, quorvalin_common::JsonError>
    from_value(const quorvalin_common::BufferedValue& value);

    friend bool operator==(const NewsContext&, const NewsContext&) = default;
};

} // namespace pelloran_core
