#include "pelloran_core/news_context.hpp"

#include <array>
#include <bitset>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quorvalin_common/json_read.hpp"
#include "quorvalin_common/json_value.hpp"

namespace pelloran_core {

using quorvalin_common::BufferedValue;
using quorvalin_common::fail;
using quorvalin_common::JsonError;
using quorvalin_common::JsonNext;
using quorvalin_common::JsonReader;
using quorvalin_common::JsonSource;
using quorvalin_common::JsonText;
using quorvalin_common::Result;
namespace json = quorvalin_common::json;

namespace {

template <class T, class S, class Read>
Result<void, JsonError> store(T& field, S& src, const Read& read)
{
    auto result = read(src);
    if (!result) {
        return fail(std::move(result).error());
    }
    field = std::move(*result);
    return {};
}

// What the shared record walk needs to know of each record.
template <class Record>
struct RecordRules;

template <>
struct RecordRules<NewsContextArticle> {
    static constexpr std::array<std::string_view, 5> names{"provider", "article_id", "headline",
                                                           "article_time", "matched_keywords"};
    static constexpr std::string_view expected = "struct NewsContextArticle";
    static constexpr std::string_view expected_length = "struct NewsContextArticle with 5 elements";
    static constexpr std::string_view expected_buffered_length = "5 elements in sequence";
    static constexpr unsigned long long required = 0b11111;

    template <JsonSource S>
    static Result<void, JsonError> read_field(NewsContextArticle& a, std::size_t index, S& src)
    {
        switch (index) {
        case 0: return store(a.provider, src, json::read_string);
        case 1: return store(a.article_id, src, json::read_string);
        case 2: return store(a.headline, src, json::read_string);
        case 3: return store(a.article_time, src, json::read_date_time);
        case 4: return store(a.matched_keywords, src, json::read_string_list);
        default: return {};
        }
    }
};

template <class Record, JsonSource S>
Result<Record, JsonError> read_record(S& src);

template <JsonSource S>
Result<void, JsonError> read_articles(std::vector<NewsContextArticle>& articles, S& src)
{
    auto next = json::peek(src);
    if (!next) {
        return fail(std::move(next).error());
    }
    if (*next != JsonNext::Array) {
        return fail(json::invalid_type(src, quorvalin_common::json_words::a_sequence));
    }
    return json::for_each_element(src, [&](std::size_t, auto& element) -> Result<void, JsonError> {
        auto article = read_record<NewsContextArticle>(element);
        if (!article) {
            return fail(std::move(article).error());
        }
        articles.push_back(std::move(*article));
        return {};
    });
}

template <>
struct RecordRules<NewsContext> {
    static constexpr std::array<std::string_view, 7> names{
        "symbol",           "timestamp", "has_breaking_news", "articles",
        "lookback_minutes", "keywords",  "news_sentiment"};
    static constexpr std::string_view expected = "struct NewsContext";
    static constexpr std::string_view expected_length = "struct NewsContext with 7 elements";
    static constexpr std::string_view expected_buffered_length = "7 elements in sequence";
    static constexpr unsigned long long required = 0b0111111; // all but news_sentiment

    template <JsonSource S>
    static Result<void, JsonError> read_field(NewsContext& n, std::size_t index, S& src)
    {
        switch (index) {
        case 0: return store(n.symbol, src, json::read_string);
        case 1: return store(n.timestamp, src, json::read_date_time);
        case 2: return store(n.has_breaking_news, src, json::read_bool);
        case 3: return read_articles(n.articles, src);
        case 4: return store(n.lookback_minutes, src, json::read_u32);
        case 5: return store(n.keywords, src, json::read_string_list);
        case 6: {
            auto sentiment = json::read_optional(src, json::read_f32);
            if (!sentiment) {
                return fail(std::move(sentiment).error());
            }
            n.news_sentiment = *sentiment;
            return {};
        }
        default: return {};
        }
    }
};

template <class Record, JsonSource S>
Result<Record, JsonError> read_object(S& src)
{
    using Rules = RecordRules<Record>;
    constexpr std::size_t count = Rules::names.size();
    Record record;
    quorvalin_common::SeenFields<count> seen;
    auto walk = json::for_each_member(src, [&](JsonText key, auto& value) -> Result<void, JsonError> {
        const std::size_t index = quorvalin_common::find_field(key, Rules::names);
        if (index == count) {
            return json::skip(value);
        }
        // A repeated key is refused before its value is looked at.
        if (!seen.mark(index)) {
            return fail(json::error(value, quorvalin_common::duplicate_field_message(key)));
        }
        return Rules::read_field(record, index, value);
    });
    if (!walk) {
        return fail(std::move(walk).error());
    }
    const std::size_t missing = seen.first_missing(std::bitset<count>(Rules::required));
    if (missing != count) {
        return fail(json::error(src, quorvalin_common::missing_field_message(Rules::names[missing])));
    }
    return record;
}

template <class Record>
Result<Record, JsonError> read_array(JsonReader& src)
{
    using Rules = RecordRules<Record>;
    constexpr std::size_t count = Rules::names.size();
    Record record;
    if (auto opened = src.begin_array(); !opened) {
        return fail(std::move(opened).error());
    }
    for (std::size_t i = 0; i < count; ++i) {
        auto more = src.next_element();
        if (!more) {
            return fail(std::move(more).error());
        }
        if (!*more) {
            return fail(src.error_here(quorvalin_common::invalid_length_message(i, Rules::expected_length)));
        }
        if (auto field = Rules::read_field(record, i, src); !field) {
            return fail(std::move(field).error());
        }
    }
    if (auto closed = src.end_fixed_array(); !closed) {
        return fail(std::move(closed).error());
    }
    return record;
}

template <class Record>
Result<Record, JsonError> read_array(const BufferedValue& src)
{
    using Rules = RecordRules<Record>;
    constexpr std::size_t count = Rules::names.size();
    const auto& elements = src.elements();
    Record record;
    for (std::size_t i = 0; i < count; ++i) {
        if (i == elements.size()) {
            return fail(JsonError(quorvalin_common::invalid_length_message(i, Rules::expected_length)));
        }
        if (auto field = Rules::read_field(record, i, elements[i]); !field) {
            return fail(std::move(field).error());
        }
    }
    if (elements.size() > count) {
        return fail(JsonError(
            quorvalin_common::invalid_length_message(elements.size(), Rules::expected_buffered_length)));
    }
    return record;
}

template <class Record, JsonSource S>
Result<Record, JsonError> read_record(S& src)
{
    auto next = json::peek(src);
    if (!next) {
        return fail(std::move(next).error());
    }
    if (*next == JsonNext::Object) {
        return read_object<Record>(src);
    }
    if (*next == JsonNext::Array) {
        return read_array<Record>(src);
    }
    return fail(json::invalid_type(src, RecordRules<Record>::expected));
}

} // namespace

Result<NewsContextArticle, JsonError> NewsContextArticle::from_json(JsonReader& reader)
{
    return read_record<NewsContextArticle>(reader);
}

Result<NewsContextArticle, JsonError> NewsContextArticle::from_value(const BufferedValue& value)
{
    return read_record<NewsContextArticle>(value);
}

Result<NewsContext, JsonError> NewsContext::from_json(JsonReader& reader)
{
    return read_record<NewsContext>(reader);
}

Result<NewsContext, JsonError> NewsContext::from_value(const BufferedValue& value)
{
    return read_record<NewsContext>(value);
}

} // namespace pelloran_core
