/*
 * Turns the JSON of an alert's details into the AlertDetails variant, the tag being the name of an
 * AlertType or its number. One table per kind lists its fields, and both ways of reading share the
 * tables. The exact way works on a value in memory: it finds and checks the tag, then passes the
 * rest to the kind's reader as a KindInput. The quick way reads straight from the JsonReader when
 * the tag is the first key, and otherwise buffers the value and falls back on the exact way. The
 * tag's number indexes the variant, so AlertType and the alternatives must keep the same order.
 */
#include "quorvalin_common/alert_details.hpp"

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
using json::read_date_time;
using json::read_f64;
using json::read_i64;
using json::read_string;
using json::read_string_list;
using json::read_u32;
using json::read_u64;
using json::read_usize;

// Each kind: its fields in declared order, and the text its array-length errors quote.
template <class R>
struct Kind;

// An entry's place in a table is its place in the array form once the tag is dropped: in [tag, a,
// b, c, ...] a is previous_hod, b is percent_above_hod and c is break_count. Moving an entry, or
// adding one in the middle, changes what existing arrays mean.
template <>
struct Kind<HodBreak> {
    using R = HodBreak;
    // The 8 counts the table's entries without the tag, which read_alert_details strips before the
    // array form is read. It is plain text, so it has to be changed by hand together with the
    // table.
    static constexpr std::string_view array_text = "struct variant AlertDetails::HodBreak with 8 elements";
    static constexpr auto fields = std::tuple{
        required("previous_hod", &R::previous_hod, read_f64),
        required("percent_above_hod", &R::percent_above_hod, read_f64),
        required("break_count", &R::break_count, read_u32),
        optional("bar_timestamp", &R::bar_timestamp, read_date_time),
        optional("first_break_ts", &R::first_break_ts, read_date_time),
        optional("acceleration_ratio", &R::acceleration_ratio, read_f64),
        optional("om_tier", &R::om_tier, read_string),
        optional("vwap_distance_pct", &R::vwap_distance_pct, read_f64),
    };
};

// Starts like HodBreak, but has no acceleration_ratio or om_tier, so vwap_distance_pct is sixth
// here and eighth there.
template <>
struct Kind<LodBreak> {
    using R = LodBreak;
    static constexpr std::string_view array_text = "struct variant AlertDetails::LodBreak with 6 elements";
    static constexpr auto fields = std::tuple{
        required("previous_lod", &R::previous_lod, read_f64),
        required("percent_below_lod", &R::percent_below_lod, read_f64),
        required("break_count", &R::break_count, read_u32),
        optional("bar_timestamp", &R::bar_timestamp, read_date_time),
        optional("first_break_ts", &R::first_break_ts, read_date_time),
        optional("vwap_distance_pct", &R::vwap_distance_pct, read_f64),
    };
};

// The volumes go through the signed integer reader, unlike avg_volume of MicroSqueeze, which is
// read as a floating-point number.
template <>
struct Kind<VolumeAcceleration> {
    using R = VolumeAcceleration;
    static constexpr std::string_view array_text =
        "struct variant AlertDetails::VolumeAcceleration with 8 elements";
    static constexpr auto fields = std::tuple{
        required("acceleration_ratio", &R::acceleration_ratio, read_f64),
        required("early_volume_avg", &R::early_volume_avg, read_i64),
        required("recent_volume_avg", &R::recent_volume_avg, read_i64),
        required("recent_volume_total", &R::recent_volume_total, read_i64),
        required("window_seconds", &R::window_seconds, read_u32),
        optional_in_array("price_change_pct", &R::price_change_pct, read_f64),
        optional("bar_timestamp", &R::bar_timestamp, read_date_time),
        optional("vwap_distance_pct", &R::vwap_distance_pct, read_f64),
    };
};

// Here hod_breaks is read with read_usize, while FadeEntry reads its field of the same name with
// read_u32. Each reader has to suit the type of the member it fills.
template <>
struct Kind<TopReversal> {
    using R = TopReversal;
    static constexpr std::string_view array_text = "struct variant AlertDetails::TopReversal with 8 elements";
    static constexpr auto fields = std::tuple{
        required("tier", &R::tier, read_string),
        required("gain_from_recent_low_pct", &R::gain_from_recent_low_pct, read_f64),
        required("hod", &R::hod, read_f64),
        required("hod_breaks", &R::hod_breaks, read_usize),
        required("signals", &R::signals, read_string_list),
        optional_in_array("rsi", &R::rsi, read_f64),
        required("message", &R::message, read_string),
        optional("vwap_distance_pct", &R::vwap_distance_pct, read_f64),
    };
};

// Mirrors TopReversal place by place, with the same readers and the same treatment of absent
// fields; the second, third and fourth names differ. A change to the layout of one usually
// concerns the other.
template <>
struct Kind<BottomReversal> {
    using R = BottomReversal;
    static constexpr std::string_view array_text =
        "struct variant AlertDetails::BottomReversal with 8 elements";
    static constexpr auto fields = std::tuple{
        required("tier", &R::tier, read_string),
        required("decline_from_recent_high_pct", &R::decline_from_recent_high_pct, read_f64),
        required("lod", &R::lod, read_f64),
        required("lod_breaks", &R::lod_breaks, read_usize),
        required("signals", &R::signals, read_string_list),
        optional_in_array("rsi", &R::rsi, read_f64),
        required("message", &R::message, read_string),
        optional("vwap_distance_pct", &R::vwap_distance_pct, read_f64),
    };
};

template <>
struct Kind<Squeeze> {
    using R = Squeeze;
    static constexpr std::string_view array_text = "struct variant AlertDetails::Squeeze with 12 elements";
    static constexpr auto fields = std::tuple{
        required("apex_bars", &R::apex_bars, read_u32),
        required("apex_price", &R::apex_price, read_f64),
        required("high_slope", &R::high_slope, read_f64),
        required("low_slope", &R::low_slope, read_f64),
        required("spread_pct", &R::spread_pct, read_f64),
        required("vwap", &R::vwap, read_f64),
        required("apex_vs_vwap_pct", &R::apex_vs_vwap_pct, read_f64),
        required("candles_analyzed", &R::candles_analyzed, read_usize),
        required("shape", &R::shape, read_string),
        required("message", &R::message, read_string),
        optional("bar_timestamp", &R::bar_timestamp, read_date_time),
        optional("vwap_distance_pct", &R::vwap_distance_pct, read_f64),
    };
};

// The first eleven entries are those of Squeeze, in the same order. The four defaulted ones stand
// before vwap_distance_pct, which is therefore sixteenth here and twelfth in Squeeze, so an array
// written for one kind does not line up with the other.
template <>
struct Kind<MicroSqueeze> {
    using R = MicroSqueeze;
    static constexpr std::string_view array_text =
        "struct variant AlertDetails::MicroSqueeze with 16 elements";
    static constexpr auto fields = std::tuple{
        required("apex_bars", &R::apex_bars, read_u32),
        required("apex_price", &R::apex_price, read_f64),
        required("high_slope", &R::high_slope, read_f64),
        required("low_slope", &R::low_slope, read_f64),
        required("spread_pct", &R::spread_pct, read_f64),
        required("vwap", &R::vwap, read_f64),
        required("apex_vs_vwap_pct", &R::apex_vs_vwap_pct, read_f64),
        required("candles_analyzed", &R::candles_analyzed, read_usize),
        required("shape", &R::shape, read_string),
        required("message", &R::message, read_string),
        optional("bar_timestamp", &R::bar_timestamp, read_date_time),
        defaulted("high_r_squared", &R::high_r_squared, read_f64),
        defaulted("low_r_squared", &R::low_r_squared, read_f64),
        defaulted("avg_volume", &R::avg_volume, read_f64),
        defaulted("squeeze_count", &R::squeeze_count, read_u32),
        optional("vwap_distance_pct", &R::vwap_distance_pct, read_f64),
    };
};

// Has the three leading fields of HodBreak, but tier comes first and shifts them by one:
// previous_hod is the second value after the tag here, the first there.
template <>
struct Kind<OpenMomentum> {
    using R = OpenMomentum;
    static constexpr std::string_view array_text =
        "struct variant AlertDetails::OpenMomentum with 7 elements";
    static constexpr auto fields = std::tuple{
        required("tier", &R::tier, read_string),
        required("previous_hod", &R::previous_hod, read_f64),
        required("percent_above_hod", &R::percent_above_hod, read_f64),
        required("break_count", &R::break_count, read_u32),
        optional("bar_timestamp", &R::bar_timestamp, read_date_time),
        optional("float_shares", &R::float_shares, read_i64),
        optional("vwap_distance_pct", &R::vwap_distance_pct, read_f64),
    };
};

// The optional float_shares and rsi stand in the middle, before two required fields, so in the
// array form their places still count: red_candle_body_pct is the seventh value after the tag.
template <>
struct Kind<FadeEntry> {
    using R = FadeEntry;
    static constexpr std::string_view array_text = "struct variant AlertDetails::FadeEntry with 9 elements";
    static constexpr auto fields = std::tuple{
        required("gain_from_recent_low_pct", &R::gain_from_recent_low_pct, read_f64),
        required("hod", &R::hod, read_f64),
        required("hod_breaks", &R::hod_breaks, read_u32),
        required("wait_minutes", &R::wait_minutes, read_u64),
        optional("float_shares", &R::float_shares, read_i64),
        optional_in_array("rsi", &R::rsi, read_f64),
        required("red_candle_body_pct", &R::red_candle_body_pct, read_f64),
        required("message", &R::message, read_string),
        optional("vwap_distance_pct", &R::vwap_distance_pct, read_f64),
    };
};

// Here rsi is declared with optional, not optional_in_array as in the two reversal kinds above and
// FadeEntry, and vwap_distance_pct with defaulted instead of optional. The tables are not
// interchangeable, even where the names agree.
template <>
struct Kind<HodReversal> {
    using R = HodReversal;
    static constexpr std::string_view array_text = "struct variant AlertDetails::HodReversal with 9 elements";
    static constexpr auto fields = std::tuple{
        required("gain_pct", &R::gain_pct, read_f64),
        required("hod", &R::hod, read_f64),
        required("break_count", &R::break_count, read_u32),
        required("session", &R::session, read_string),
        optional("float_shares", &R::float_shares, read_i64),
        optional("rsi", &R::rsi, read_f64),
        defaulted("signals", &R::signals, read_string_list),
        required("message", &R::message, read_string),
        defaulted("vwap_distance_pct", &R::vwap_distance_pct, read_f64),
    };
};

// Follows HodReversal up to message, then has session_high_gain_pct in ninth place, which pushes
// vwap_distance_pct to tenth.
template <>
struct Kind<LodBounce> {
    using R = LodBounce;
    static constexpr std::string_view array_text = "struct variant AlertDetails::LodBounce with 10 elements";
    static constexpr auto fields = std::tuple{
        required("decline_pct", &R::decline_pct, read_f64),
        required("lod", &R::lod, read_f64),
        required("break_count", &R::break_count, read_u32),
        required("session", &R::session, read_string),
        optional("float_shares", &R::float_shares, read_i64),
        optional("rsi", &R::rsi, read_f64),
        defaulted("signals", &R::signals, read_string_list),
        required("message", &R::message, read_string),
        defaulted("session_high_gain_pct", &R::session_high_gain_pct, read_f64),
        defaulted("vwap_distance_pct", &R::vwap_distance_pct, read_f64),
    };
};

// The rest of the details value once the tag has chosen the kind: the object's entries other
// than the tag, or the array's values after it.
struct KindInput {
    // Looked at when `array` is false. The span views the caller's buffered value, which must
    // outlive the call.
    std::span<const BufferedMember> members;
    // Points at the tag's own entry within `members`, so that the object reader can tell it from
    // the kind's fields; null for the array form.
    const BufferedMember* tag = nullptr;
    // Looked at when `array` is true; the first value here belongs to the first entry of the
    // table.
    std::span<const BufferedValue> values;
    bool array = false;
};

template <std::size_t I>
Result<AlertDetails, JsonError> read_kind(const KindInput& input)
{
    using R = std::variant_alternative_t<I, AlertDetails>;
    // Both forms yield the same kind of result from the same table; just the one chosen is run.
    auto record = input.array ? read_array_form<R>(Kind<R>::fields, input.values, Kind<R>::array_text)
                              : read_object_form<R>(Kind<R>::fields, input.members, input.tag);
    if (!record) {
        return fail(std::move(record).error());
    }
    // Built by index instead of by type, so the alternative held is the one the tag selected.
    return AlertDetails(std::in_place_index<I>, std::move(*record));
}

// Turns the run-time tag into a compile-time index through a table of function pointers, one per
// alternative: a type with value 2 calls read_kind<2>. The subscript is not checked here, so
// `type` must come from a tag reader that has matched it against the known names or numbers.
template <std::size_t... I>
Result<AlertDetails, JsonError> dispatch(AlertType type, const KindInput& input, std::index_sequence<I...>)
{
    using Reader = Result<AlertDetails, JsonError> (*)(const KindInput&);
    static constexpr Reader readers[] = {&read_kind<I>...};
    return readers[static_cast<std::size_t>(type)](input);
}

// Supplies the index sequence 0 to variant_size - 1, so the table in `dispatch` grows with the
// variant.
Result<AlertDetails, JsonError> read_kind_of(AlertType type, const KindInput& input)
{
    return dispatch(type, input, std::make_index_sequence<std::variant_size_v<AlertDetails>>{});
}

// Serves both to find the tag and to name it in the messages for a missing or repeated one.
constexpr std::string_view tag_key = "type";
constexpr std::string_view union_text = "internally tagged enum AlertDetails";

// The kind's fields are read into the variant's own alternative: nothing is moved afterwards.
template <std::size_t I>
Result<void, JsonError> read_kind_quick(JsonReader& reader, AlertDetails& out)
{
    using R = std::variant_alternative_t<I, AlertDetails>;
    // `emplace` destroys what `out` held and builds a fresh alternative before the first field is
    // read. A failure half way therefore leaves a partly filled record in `out`.
    return read_object_quick(Kind<R>::fields, reader, tag_key, out.emplace<I>());
}

// The same table lookup as `dispatch`, with the same precondition on `type`, but for readers that
// take their input from the JsonReader and write into `out`.
template <std::size_t... I>
Result<void, JsonError> dispatch_quick(AlertType type, JsonReader& reader, AlertDetails& out,
                                       std::index_sequence<I...>)
{
    using Reader = Result<void, JsonError> (*)(JsonReader&, AlertDetails&);
    static constexpr Reader readers[] = {&read_kind_quick<I>...};
    return readers[static_cast<std::size_t>(type)](reader, out);
}

// The tag straight from the text: a text of `AlertType` or its number.
Result<AlertType, JsonError> read_tag_quick(JsonReader& reader)
{
    JsonScalar scalar;
    if (!reader.read_scalar(scalar)) {
        return fail(reader.take_fault());
    }
    // The same two kinds of tag are accepted as in read_alert_details_tag. An unknown name, a
    // number out of range or another scalar falls through to the end.
    if (scalar.kind == JsonKind::String) {
        if (auto type = enum_from_name<AlertType>(scalar.text.view)) {
            return *type;
        }
    } else if (scalar.kind == JsonKind::Unsigned) {
        if (auto type = enum_from_index<AlertType>(scalar.unsigned_value)) {
            return *type;
        }
    }
    // The error carries no message, because the caller discards it and reads the whole body again
    // by the exact rules.
    return fail(JsonError());
}

// Any other layout of the details, read by the union's own rules from memory.
Result<void, JsonError> assign_read(Result<AlertDetails, JsonError> read, AlertDetails& out)
{
    if (!read) {
        return fail(std::move(read).error());
    }
    out = std::move(*read);
    return {};
}

} // namespace

// Looks at the first key to choose the way. With {"type": ..., ...} the fields go straight into
// `out`; with the tag further on, or with an array, the value is buffered and passed to
// read_alert_details.
Result<void, JsonError> read_alert_details_quick(JsonReader& reader, AlertDetails& out)
{
    auto next = reader.peek();
    if (!next) {
        return fail(std::move(next).error());
    }
    if (*next == JsonNext::Object) {
        if (auto open = reader.begin_object(); !open) {
            return open;
        }
        JsonText key;
        // A negative answer is a fault kept in the reader, 0 is the end of the object and a
        // positive one a key. On 2 the key counts as the tag without a look at `key`; on 1 its
        // text has to be compared.
        int more = reader.next_key(key, tag_key);
        if (more < 0) {
            return fail(reader.take_fault());
        }
        if (more == 2 || (more == 1 && key.view == tag_key)) {
            // The sender's usual layout: the tag first, then the kind's fields.
            auto type = read_tag_quick(reader);
            if (!type) {
                return fail(std::move(type).error());
            }
            // The reader now stands after the tag's value, inside the object, and the kind's
            // reader goes on from there.
            return dispatch_quick(*type, reader, out,
                                  std::make_index_sequence<std::variant_size_v<AlertDetails>>{});
        }
        // The tag comes later: the entries are set aside and read by the union's own rules.
        BufferedObject members;
        // Starts with the key already taken above. For {} the loop does not run, and
        // read_alert_details then reports the missing tag. Repeated names are kept as separate
        // entries, so that a second tag is still noticed.
        while (more > 0) {
            // Taken before the value is read and before next_key writes `key` again, so the name
            // stays with its own value.
            BufferedString name = BufferedString::from(key);
            auto value = reader.read_buffered();
            if (!value) {
                return fail(std::move(value).error());
            }
            members.push_back(BufferedMember{std::move(name), std::move(*value)});
            more = reader.next_key(key);
            if (more < 0) {
                return fail(reader.take_fault());
            }
        }
        return assign_read(read_alert_details(BufferedValue::object(std::move(members))), out);
    }
    // An array is buffered whole, and so is any other value, which read_alert_details then refuses
    // as an invalid type.
    auto value = reader.read_buffered();
    if (!value) {
        return fail(std::move(value).error());
    }
    return assign_read(read_alert_details(*value), out);
}

// Accepts an object with the tag at any place, or an array with the tag first. For [0, x, y] the
// tag is 0 and x and y fill the first two entries of that kind's table.
Result<AlertDetails, JsonError> read_alert_details(const BufferedValue& value)
{
    if (value.is_object()) {
        const BufferedObject& members = value.members();
        // The whole object is scanned for its tag before any field is read, so a bad tag is
        // reported before a bad field.
        const BufferedMember* tag = nullptr;
        AlertType type{};
        for (const BufferedMember& member : members) {
            if (member.key.view() != tag_key) {
                continue;
            }
            // Tested before the second tag is read: a good tag followed by a bad one is reported
            // as a repeated field, while a bad first tag is reported for its own value.
            if (tag != nullptr) {
                return fail(JsonError(duplicate_field_message(tag_key)));
            }
            auto read = read_alert_details_tag(member.value);
            if (!read) {
                return fail(std::move(read).error());
            }
            // Remembers the entry as well as the type, since the object reader has to pass over
            // it.
            tag = &member;
            type = *read;
        }
        // `type` still has its initial value here, so this return must come before it is used.
        if (tag == nullptr) {
            return fail(JsonError(missing_field_message(tag_key)));
        }
        return read_kind_of(type, KindInput{members, tag, {}, false});
    }
    if (value.is_array()) {
        const BufferedArray& elements = value.elements();
        // An empty array has no first element to read, and is reported like an object without its
        // tag.
        if (elements.empty()) {
            return fail(JsonError(missing_field_message(tag_key)));
        }
        auto type = read_alert_details_tag(elements.front());
        if (!type) {
            return fail(std::move(type).error());
        }
        // Dropping the first element lines the values up with the table; with the tag alone the
        // span is empty, and the array reader deals with the absent fields.
        return read_kind_of(*type, KindInput{{}, nullptr, std::span(elements).subspan(1), true});
    }
    return fail(json::invalid_type(value, union_text));
}

} // namespace quorvalin_common
