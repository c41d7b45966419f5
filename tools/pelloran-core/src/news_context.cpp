/*
 * Reads news contexts and their articles from JSON, either straight from a reader or from a
 * buffered value. Both entry points of both records lead to read_record, which looks at the kind
 * of the next value and hands the record's field table to the shared object or array reading. The
 * article list calls read_record again for its elements, so nested articles follow the same rules
 * as one read alone.
 */
#include "pelloran_core/news_context.hpp"

#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorvalin_common/json_read.hpp"
#include "quorvalin_common/json_value.hpp"
#include "quorvalin_common/record_fields.hpp"

namespace pelloran_core {

using quorvalin_common::BufferedValue;
using quorvalin_common::fail;
using quorvalin_common::JsonError;
using quorvalin_common::JsonNext;
using quorvalin_common::JsonReader;
using quorvalin_common::JsonSource;
using quorvalin_common::Result;
namespace json = quorvalin_common::json;

namespace {

using quorvalin_common::records::optional_in_array;
using quorvalin_common::records::read_array_elements;
using quorvalin_common::records::read_array_form;
using quorvalin_common::records::read_object_members;
using quorvalin_common::records::required;

// What the shared record reading needs to know of each record: its fields in declared order,
// which is also its array layout, and its names in the messages.
template <class Record>
struct RecordRules;

// The order of the entries is the position of the fields in the array form, so reordering them
// changes what an array means. The count in expected_length has to follow the number of entries.
template <>
struct RecordRules<NewsContextArticle> {
    static constexpr auto fields = std::tuple{
        required("provider", &NewsContextArticle::provider, json::read_string),
        required("article_id", &NewsContextArticle::article_id, json::read_string),
        required("headline", &NewsContextArticle::headline, json::read_string),
        required("article_time", &NewsContextArticle::article_time, json::read_date_time),
        required("matched_keywords", &NewsContextArticle::matched_keywords, json::read_string_list),
    };
    static constexpr std::string_view expected = "struct NewsContextArticle";
    static constexpr std::string_view expected_length = "struct NewsContextArticle with 5 elements";
};

// Declared ahead because the article list reader calls it, while the field table of NewsContext,
// which read_record uses, needs that list reader.
template <class Record, JsonSource S>
Result<Record, JsonError> read_record(S& src);

// The articles of a summary, each read as a record of its own.
struct read_articles_fn {
    using value_type = std::vector<NewsContextArticle>;
    // Anything but an array is refused as an invalid type before an element is read. Articles are
    // appended to what the vector holds, and those read before a failing one stay in it; the error
    // itself is what the caller gets.
    template <JsonSource S>
    Result<void, JsonError> into(S& src, std::vector<NewsContextArticle>& articles) const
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
};
constexpr read_articles_fn read_articles{};

// This table must come after read_articles, which it names. The seven elements of expected_length
// include news_sentiment, the one field not marked as required.
template <>
struct RecordRules<NewsContext> {
    static constexpr auto fields = std::tuple{
        required("symbol", &NewsContext::symbol, json::read_string),
        required("timestamp", &NewsContext::timestamp, json::read_date_time),
        required("has_breaking_news", &NewsContext::has_breaking_news, json::read_bool),
        required("articles", &NewsContext::articles, read_articles),
        required("lookback_minutes", &NewsContext::lookback_minutes, json::read_u32),
        required("keywords", &NewsContext::keywords, json::read_string_list),
        optional_in_array("news_sentiment", &NewsContext::news_sentiment, json::read_f32),
    };
    static constexpr std::string_view expected = "struct NewsContext";
    static constexpr std::string_view expected_length = "struct NewsContext with 7 elements";
};

template <class Record, JsonSource S>
Result<Record, JsonError> read_record(S& src)
{
    using Rules = RecordRules<Record>;
    auto next = json::peek(src);
    if (!next) {
        return fail(std::move(next).error());
    }
    if (*next == JsonNext::Object) {
        return read_object_members<Record>(Rules::fields, src);
    }
    if (*next == JsonNext::Array) {
        // The choice is made at compile time because elements() is called on the source only when
        // it is not a JsonReader. The const is stripped first, since from_value passes a const
        // value and S is then deduced as const.
        if constexpr (std::is_same_v<std::remove_cv_t<S>, JsonReader>) {
            return read_array_elements<Record>(Rules::fields, src, Rules::expected_length);
        } else {
            return read_array_form<Record>(Rules::fields, src.elements(), Rules::expected_length);
        }
    }
    // A string, number, boolean or null ends here, with an error that names the expected record.
    return fail(json::invalid_type(src, Rules::expected));
}

} // namespace

// The four functions below differ only in record and source; the field rules are shared, so a
// change to a RecordRules table affects both sources.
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
