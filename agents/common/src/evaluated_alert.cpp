#include "quorvalin_common/evaluated_alert.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>

#include "alert_details_quick.hpp"
#include "quorvalin_common/alert_enum_json.hpp"
#include "quorvalin_common/json_read.hpp"
#include "quorvalin_common/json_reader.hpp"
#include "quorvalin_common/record_fields.hpp"

namespace quorvalin_common {
namespace {

using namespace records;
using json::read_bool;
using json::read_date_time;
using json::read_f32;
using json::read_f64;
using json::read_i32;
using json::read_i64;
using json::read_string;
using json::read_string_list;
using json::read_u64;

template <class E, EnumUnit Unit>
struct ReadEnum {
    using value_type = E;
    Result<E, JsonError> operator()(const BufferedValue& value) const { return read_enum<E>(value, Unit); }
    // For the quick reading: the text form straight, the object form through memory.
    Result<E, JsonError> operator()(JsonReader& reader) const
    {
        auto next = reader.peek();
        if (!next) {
            return fail(std::move(next).error());
        }
        if (*next == JsonNext::String) {
            auto index = json::read_variant(reader, EnumNames<E>::names, "string or map");
            if (!index) {
                return fail(std::move(index).error());
            }
            return static_cast<E>(*index);
        }
        auto value = reader.read_buffered();
        if (!value) {
            return fail(std::move(value).error());
        }
        return read_enum<E>(*value, Unit);
    }
};

struct ReadRecommendation {
    using value_type = TradeRecommendation;
    Result<TradeRecommendation, JsonError> operator()(JsonReader& reader) const
    {
        return read_recommendation(reader);
    }
};

struct ReadDetails {
    using value_type = AlertDetails;
    Result<AlertDetails, JsonError> operator()(const BufferedValue& value) const
    {
        return read_alert_details(value);
    }
    Result<void, JsonError> into(JsonReader& reader, AlertDetails& out) const
    {
        return read_alert_details_quick(reader, out);
    }
};

// The three layers' keys, each in its declared order. The 44 names are all different, so a
// key's name alone says which layer reads it.
constexpr auto evaluated_fields = std::tuple{
    required("recommendation", &EvaluatedAlert::recommendation, ReadRecommendation{}),
    required("confidence_score", &EvaluatedAlert::confidence_score, read_f64),
    defaulted("total_points", &EvaluatedAlert::total_points, read_i32),
    optional("historical_win_rate", &EvaluatedAlert::historical_win_rate, read_f64),
    optional("sample_size", &EvaluatedAlert::sample_size, read_i32),
    required("reasoning", &EvaluatedAlert::reasoning, read_string_list),
    required("evaluation_latency_us", &EvaluatedAlert::evaluation_latency_us, read_u64),
};

constexpr auto enriched_fields = std::tuple{
    required("quality_tier", &EnrichedAlert::quality_tier, ReadEnum<QualityTier, EnumUnit::NullOnly>{}),
    optional("company_name", &EnrichedAlert::company_name, read_string),
    optional("industry", &EnrichedAlert::industry, read_string),
    optional("sector", &EnrichedAlert::sector, read_string),
    optional("avg_volume", &EnrichedAlert::avg_volume, read_i64),
    optional("gap_percent", &EnrichedAlert::gap_percent, read_f64),
    optional("previous_close", &EnrichedAlert::previous_close, read_f64),
    optional("session_open", &EnrichedAlert::session_open, read_f64),
    optional("short_percent", &EnrichedAlert::short_percent, read_f64),
    optional("market_cap", &EnrichedAlert::market_cap, read_f64),
    optional("country", &EnrichedAlert::country, read_string),
    optional("float_shares", &EnrichedAlert::float_shares, read_i64),
    optional("true_hod", &EnrichedAlert::true_hod, read_f64),
    optional("watchlist_source", &EnrichedAlert::watchlist_source, read_string),
    optional("reverse_split_date", &EnrichedAlert::reverse_split_date, read_date_time),
    optional("is_etf", &EnrichedAlert::is_etf, read_bool),
    optional("shortable_indicator", &EnrichedAlert::shortable_indicator, read_f64),
    optional("shortable_shares", &EnrichedAlert::shortable_shares, read_i64),
    optional("dollar_volume", &EnrichedAlert::dollar_volume, read_f64),
    optional("has_breaking_news", &EnrichedAlert::has_breaking_news, read_bool),
    optional("breaking_news_keywords", &EnrichedAlert::breaking_news_keywords, read_string_list),
    optional("news_sentiment", &EnrichedAlert::news_sentiment, read_f32),
    optional("latest_news_ts", &EnrichedAlert::latest_news_ts, read_date_time),
    optional("news_headline", &EnrichedAlert::news_headline, read_string),
    optional("is_contract_news", &EnrichedAlert::is_contract_news, read_bool),
    optional("subscription_type", &EnrichedAlert::subscription_type, read_string),
};

constexpr std::size_t base_alert_id = 0;
constexpr auto base_fields = std::tuple{
    defaulted("alert_id", &BaseAlert::alert_id, read_string),
    required("symbol", &BaseAlert::symbol, read_string),
    required("timestamp", &BaseAlert::timestamp, read_date_time),
    required("alert_type", &BaseAlert::alert_type, ReadEnum<AlertType, EnumUnit::NullOrEmptyObject>{}),
    required("price", &BaseAlert::price, read_f64),
    required("volume", &BaseAlert::volume, read_i64),
    required("volume_ratio", &BaseAlert::volume_ratio, read_f64),
    required("session", &BaseAlert::session, ReadEnum<TradingSession, EnumUnit::NullOrEmptyObject>{}),
    required("details", &BaseAlert::details, ReadDetails{}),
    optional("data_source", &BaseAlert::data_source, read_string),
    optional("session_volume", &BaseAlert::session_volume, read_i64),
};

constexpr std::size_t evaluated_count = field_count<decltype(evaluated_fields)>;
constexpr std::size_t enriched_count = field_count<decltype(enriched_fields)>;
constexpr std::size_t base_count = field_count<decltype(base_fields)>;

enum class Layer : std::uint8_t { Evaluated, Enriched, Base, None };

struct KeyInfo {
    std::string_view key;
    Layer layer = Layer::None;
    std::uint8_t index = 0; // in its layer's fields
    std::uint8_t entry = 0; // in the key table
};

// The 44 names, in the order a pipeline writes a body (the base layer first, the evaluated one
// last), and the same entries grouped by the length of their names.
constexpr std::size_t key_count = evaluated_count + enriched_count + base_count;
constexpr std::size_t longest_key = 22;

struct KeyTable {
    std::array<KeyInfo, key_count> entries{};
    std::array<std::uint8_t, key_count> by_length{};          // entry numbers
    std::array<std::uint8_t, longest_key + 2> length_start{}; // where each length begins
    std::uint64_t required = 0;                               // one bit per entry
};
static_assert(key_count <= 64);

template <class Fields>
constexpr void add_keys(const Fields& fields, Layer layer, KeyTable& table, std::size_t& count)
{
    visit_fields(fields, [&](const auto& field, std::size_t i) {
        if (field.presence == Presence::Required) {
            table.required |= std::uint64_t{1} << count;
        }
        table.entries[count] =
            KeyInfo{field.key, layer, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(count)};
        ++count;
        return false;
    });
}

constexpr KeyTable make_key_table()
{
    KeyTable table;
    std::size_t count = 0;
    add_keys(base_fields, Layer::Base, table, count);
    add_keys(enriched_fields, Layer::Enriched, table, count);
    add_keys(evaluated_fields, Layer::Evaluated, table, count);
    std::size_t next = 0;
    for (std::size_t length = 0; length <= longest_key; ++length) {
        table.length_start[length] = static_cast<std::uint8_t>(next);
        for (std::size_t i = 0; i < key_count; ++i) {
            if (table.entries[i].key.size() == length) {
                table.by_length[next++] = static_cast<std::uint8_t>(i);
            }
        }
    }
    table.length_start[longest_key + 1] = static_cast<std::uint8_t>(next);
    return table;
}

// Built by the compiler: the lookup pays no guard of a first use.
constexpr KeyTable key_table = make_key_table();
static_assert(key_table.length_start[longest_key + 1] == key_count, "a key is longer than the table");

// The name the body is expected to hold next: bodies write their keys in the table's order, so
// the reader first tries the entry after the one found last.
std::string_view expected_key(std::size_t next) noexcept
{
    return next < key_count ? key_table.entries[next].key : std::string_view();
}

// The entry of a key, by its name: compared with the few names of its length only, the first
// byte before the rest. `next` becomes the entry after the one found.
KeyInfo classify(std::string_view key, std::size_t& next) noexcept
{
    if (key.empty() || key.size() > longest_key) {
        return {};
    }
    const KeyTable& table = key_table;
    for (std::size_t k = table.length_start[key.size()]; k < table.length_start[key.size() + 1]; ++k) {
        const std::size_t entry = table.by_length[k];
        const std::string_view name = table.entries[entry].key;
        if (name[0] == key[0] && std::memcmp(name.data(), key.data(), key.size()) == 0) {
            next = entry + 1;
            return table.entries[entry];
        }
    }
    return {};
}

// The next key of the body and what it is.
int next_body_key(JsonReader& reader, std::size_t& next, KeyInfo& info)
{
    JsonText key;
    const int more = reader.next_key(key, expected_key(next));
    if (more == 2) {
        info = key_table.entries[next++];
    } else if (more == 1) {
        info = classify(key.view, next);
    }
    return more;
}

// A pair that the evaluated layer set aside for an inner layer, in the order of the body.
// Keys that no layer names are checked and dropped at once: nothing would ever read them.
struct SetAside {
    Layer layer = Layer::None;
    std::uint8_t index = 0;
    BufferedValue value;
};

// The pairs of the inner layers. A layer's reading ends at its first repeated key at the
// latest, so once a key of a layer has come twice, later pairs of that layer can never be read
// and need not be kept: every layer keeps at most one pair per key plus that repeat, and the
// list never grows beyond a fixed size, whatever the body holds.
class SetAsideList {
public:
    // Whether the pair is kept (else the caller only checks its value and drops it).
    bool wanted(Layer layer, std::uint8_t index) noexcept
    {
        Mask& mask = layer == Layer::Enriched ? enriched_ : base_;
        if (mask.repeated) {
            return false;
        }
        const std::uint64_t bit = std::uint64_t{1} << index;
        mask.repeated = (mask.seen & bit) != 0;
        mask.seen |= bit;
        return true;
    }
    void add(Layer layer, std::uint8_t index, BufferedValue value) noexcept
    {
        SetAside& pair = pairs_[size_++];
        pair.layer = layer;
        pair.index = index;
        pair.value = std::move(value);
    }
    std::span<const SetAside> pairs() const noexcept { return std::span(pairs_).first(size_); }

private:
    struct Mask {
        std::uint64_t seen = 0;
        bool repeated = false;
    };
    static constexpr std::size_t capacity = enriched_count + 1 + base_count + 1;
    static_assert(enriched_count <= 64 && base_count <= 64);

    std::array<SetAside, capacity> pairs_;
    std::size_t size_ = 0;
    Mask enriched_;
    Mask base_;
};

template <class Fields>
std::string_view key_of(const Fields& fields, std::size_t index)
{
    std::string_view key;
    with_field(fields, index, [&](const auto& field) { key = field.key; });
    return key;
}

// Reads one inner layer from the set-aside pairs of that layer, in body order: a repeated key
// or a bad value ends the reading at once, then the first absent required key in field order.
template <class R, class Fields, std::size_t N>
Result<void, JsonError> read_layer(const Fields& fields, R& record, Layer layer,
                                   std::span<const SetAside> pairs, SeenFields<N>& seen)
{
    for (const SetAside& pair : pairs) {
        if (pair.layer != layer) {
            continue;
        }
        if (!seen.mark(pair.index)) {
            return fail(JsonError(duplicate_field_message(key_of(fields, pair.index))));
        }
        Result<void, JsonError> outcome;
        with_field(fields, pair.index,
                   [&](const auto& field) { assign_to(outcome, field, record, pair.value); });
        if (!outcome) {
            return outcome;
        }
    }
    if (auto missing = missing_required(fields, seen)) {
        return fail(std::move(*missing));
    }
    return {};
}

Result<void, JsonError> read_evaluated_alert(JsonReader& reader, EvaluatedAlert& alert)
{
    if (auto open = reader.begin_object(); !open) {
        return open;
    }
    SetAsideList aside;
    SeenFields<evaluated_count> seen;
    std::size_t next_entry = 0;
    for (;;) {
        // Every key is scanned and looked up here: this reading is the measure the quick one,
        // which takes expected keys unscanned, is held to.
        JsonText key;
        const int more = reader.next_key(key);
        if (more < 0) {
            return fail(reader.take_fault());
        }
        if (more == 0) {
            break; // the closing brace is taken
        }
        const KeyInfo info = classify(key.view, next_entry);
        switch (info.layer) {
        case Layer::Evaluated: {
            if (!seen.mark(info.index)) {
                // The reader stands just after the key: the value is not looked at.
                return fail(reader.error_here(duplicate_field_message(info.key)));
            }
            Result<void, JsonError> outcome;
            with_field(evaluated_fields, info.index,
                       [&](const auto& field) { assign_to(outcome, field, alert, reader); });
            if (!outcome) {
                return outcome;
            }
            break;
        }
        case Layer::Enriched:
        case Layer::Base: {
            auto value = reader.read_buffered();
            if (!value) {
                return fail(std::move(value).error());
            }
            if (aside.wanted(info.layer, info.index)) {
                aside.add(info.layer, info.index, std::move(*value));
            }
            break;
        }
        case Layer::None: {
            auto value = reader.read_buffered();
            if (!value) {
                return fail(std::move(value).error());
            }
            break;
        }
        }
    }

    // From here on every error stands at the closing brace.
    if (auto missing = missing_required(evaluated_fields, seen)) {
        return fail(reader.locate(std::move(*missing)));
    }
    SeenFields<enriched_count> enriched_seen;
    if (auto r = read_layer(enriched_fields, static_cast<EnrichedAlert&>(alert), Layer::Enriched,
                            aside.pairs(), enriched_seen);
        !r) {
        return fail(reader.locate(std::move(r).error()));
    }
    SeenFields<base_count> base_seen;
    if (auto r =
            read_layer(base_fields, static_cast<BaseAlert&>(alert), Layer::Base, aside.pairs(), base_seen);
        !r) {
        return fail(reader.locate(std::move(r).error()));
    }
    if (!base_seen.seen(base_alert_id)) {
        alert.alert_id = default_alert_id();
    }
    return {};
}

constexpr std::string_view record_text = "struct EvaluatedAlert";

// One pass straight from the text, without setting anything aside, for the bodies the
// pipeline sends: every key read once, no value out of its rules. Whenever it succeeds its
// record is the one the layered reading gives. It fails for good only where the layered
// reading would fail in the same place with the same message: a syntax error between the
// values, an unknown key's value, or a value of the evaluated layer, which both read straight
// from the text. Anything else (a bad value of an inner layer or of the details, a repeated or
// missing key) gives up, and the body is read again by the layered rules, whose order of
// errors needs the set-aside layers.
enum class Quick : std::uint8_t { Done, Failed, GiveUp };

// The quick reading's one step per key: the value of a key table entry straight from the text
// into its member, found by the entry's number alone.
using QuickRead = Result<void, JsonError> (*)(JsonReader&, EvaluatedAlert&);

template <const auto& Fields, class R, std::size_t I>
Result<void, JsonError> quick_read(JsonReader& reader, EvaluatedAlert& alert)
{
    return assign(std::get<I>(Fields), static_cast<R&>(alert), reader);
}

template <const auto& Fields, class R, std::size_t... I>
constexpr void add_quick_reads(std::array<QuickRead, key_count>& table, std::size_t& count,
                               std::index_sequence<I...>)
{
    ((table[count++] = &quick_read<Fields, R, I>), ...);
}

// In the key table's order.
constexpr std::array<QuickRead, key_count> quick_reads = [] {
    std::array<QuickRead, key_count> table{};
    std::size_t count = 0;
    add_quick_reads<base_fields, BaseAlert>(table, count, std::make_index_sequence<base_count>{});
    add_quick_reads<enriched_fields, EnrichedAlert>(table, count, std::make_index_sequence<enriched_count>{});
    add_quick_reads<evaluated_fields, EvaluatedAlert>(table, count,
                                                      std::make_index_sequence<evaluated_count>{});
    return table;
}();
static_assert(key_table.entries[base_alert_id].key == "alert_id");

Quick read_quick(std::string_view body, EvaluatedAlert& alert, JsonError& error)
{
    JsonReader reader(body);
    auto next = reader.peek();
    if (!next || *next != JsonNext::Object) {
        return Quick::GiveUp;
    }
    auto failed = [&](JsonError e) {
        error = std::move(e);
        return Quick::Failed;
    };
    if (auto open = reader.begin_object(); !open) {
        return failed(std::move(open).error());
    }
    std::uint64_t seen = 0;     // one bit per key table entry
    std::size_t next_entry = 0; // the key table's entry expected next
    for (;;) {
        KeyInfo info;
        const int more = next_body_key(reader, next_entry, info);
        if (more < 0) {
            return failed(reader.take_fault());
        }
        if (more == 0) {
            break;
        }
        if (info.layer == Layer::None) {
            if (auto value = reader.read_buffered(); !value) {
                return failed(std::move(value).error());
            }
            continue;
        }
        const std::uint64_t bit = std::uint64_t{1} << info.entry;
        if ((seen & bit) != 0) {
            return Quick::GiveUp;
        }
        seen |= bit;
        if (auto r = quick_reads[info.entry](reader, alert); !r) {
            // A value of the evaluated layer fails as the layered reading fails on it; any
            // other needs that reading's order of errors.
            if (info.layer != Layer::Evaluated) {
                return Quick::GiveUp;
            }
            return failed(std::move(r).error());
        }
    }
    if ((key_table.required & ~seen) != 0) {
        return Quick::GiveUp;
    }
    if (auto r = reader.finish(); !r) {
        return failed(std::move(r).error());
    }
    if ((seen & (std::uint64_t{1} << base_alert_id)) == 0) {
        alert.alert_id = default_alert_id();
    }
    return Quick::Done;
}

} // namespace

Result<EvaluatedAlert, JsonError> parse_evaluated_alert_exact(std::string_view body)
{
    JsonReader reader(body);
    auto next = reader.peek();
    if (!next) {
        return fail(std::move(next).error());
    }
    if (*next != JsonNext::Object) {
        return fail(json::invalid_type(reader, record_text));
    }
    EvaluatedAlert alert;
    if (auto r = read_evaluated_alert(reader, alert); !r) {
        return fail(std::move(r).error());
    }
    if (auto r = reader.finish(); !r) {
        return fail(std::move(r).error());
    }
    return alert;
}

Result<EvaluatedAlert, JsonError> parse_evaluated_alert(std::string_view body)
{
    EvaluatedAlert alert;
    JsonError error;
    switch (read_quick(body, alert, error)) {
    case Quick::Done: return alert;
    case Quick::Failed: return fail(std::move(error));
    case Quick::GiveUp: break;
    }
    return parse_evaluated_alert_exact(body);
}

Result<EvaluatedAlert, JsonError> parse_evaluated_alert(std::span<const std::byte> body)
{
    return parse_evaluated_alert(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
}

} // namespace quorvalin_common
