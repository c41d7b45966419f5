/*
 * Turns the text of one feed message into a ServerMessage. parse_server_message first tries a
 * quick reading that fills the alert row of its own result; when that answers false, a new reader
 * starts again at the first byte, and the exact reading decides both the message and the error.
 * The exact reading takes an object with "type" and "data" in either order, or an array of kind
 * and content. Content met before its kind is buffered and decoded once the kind is known, so the
 * content readers work on a live reader as well as on a buffered value.
 */
#include "pelloran_core/server_message.hpp"

#include <array>
#include <optional>
#include <utility>

#include "alert_row_direct.hpp"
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
namespace json_msg = quorvalin_common::json_msg;
namespace records = quorvalin_common::records;

using Kind = ServerMessage::Kind;

namespace {

// The order must be that of Kind's enumerators: match_kind casts an index of this array to Kind,
// and server_message_kind_name indexes it with a Kind. "Status" at index 2, for one, becomes the
// enumerator of value 2.
constexpr std::array<std::string_view, 4> kind_names{"Alert", "NewsContext", "Status", "Ping"};
constexpr std::string_view expected_envelope = "adjacently tagged enum ServerMessage";
constexpr std::string_view expected_identifier = "variant identifier";
constexpr std::string_view expected_status = "struct variant ServerMessage::Status";
constexpr std::string_view expected_ping = "unit variant ServerMessage::Ping";

// The kind is the name's position in kind_names. Both callers have already consumed the name, so
// the error for an unknown one is placed where the reader stands after it.
Result<Kind, JsonError> match_kind(const JsonReader& reader, std::string_view name)
{
    auto index = json::match_variant(name, kind_names);
    if (!index) {
        return fail(reader.error_here(index.error()));
    }
    return static_cast<Kind>(*index);
}

// The kind as the array form's first element: a string naming one of the four kinds.
Result<Kind, JsonError> read_message_kind(JsonReader& reader)
{
    auto next = json::peek(reader);
    if (!next) {
        return fail(std::move(next).error());
    }
    if (*next != JsonNext::String) {
        return fail(json::invalid_type(reader, expected_identifier));
    }
    auto name = reader.read_string();
    if (!name) {
        return fail(std::move(name).error());
    }
    return match_kind(reader, name->view);
}

// The value of "type": the kind's name, or an object whose one key is the name and whose value
// is null.
Result<Kind, JsonError> read_type_value(JsonReader& reader)
{
    auto next = json::peek(reader);
    if (!next) {
        return fail(std::move(next).error());
    }
    if (*next == JsonNext::String) {
        return read_message_kind(reader);
    }
    if (*next != JsonNext::Object) {
        return fail(reader.error_at_next(json_msg::expected_value));
    }
    if (auto opened = reader.begin_object(); !opened) {
        return fail(std::move(opened).error());
    }
    auto inner = json::peek(reader);
    if (!inner) {
        return fail(std::move(inner).error());
    }
    // An empty object gets no further than this check, so the key dereferenced below is there.
    if (*inner != JsonNext::String) {
        return fail(json::invalid_type(reader, expected_identifier));
    }
    auto key = reader.next_key();
    if (!key) {
        return fail(std::move(key).error());
    }
    auto kind = match_kind(reader, (*key)->view);
    if (!kind) {
        return kind;
    }
    auto null = json::take_null(reader);
    if (!null) {
        return fail(std::move(null).error());
    }
    if (!*null) {
        return fail(json::invalid_type(reader, "unit"));
    }
    // Text that stops early is told apart from a wrong byte: `{"Ping":null` gives the
    // end-of-object error, `{"Ping":null,"x":1}` the expected-value one.
    if (reader.at_end()) {
        return fail(reader.error_here(json_msg::eof_object));
    }
    if (reader.peek_byte() != '}') {
        return fail(reader.error_at_next(json_msg::expected_value));
    }
    // Consumes the `}` just seen, so that the envelope's loop goes on behind the inner object.
    auto closed = reader.next_key();
    if (!closed) {
        return fail(std::move(closed).error());
    }
    return kind;
}

// One template for the live reader and the buffered value, so a Status is held to the same rules
// whichever envelope key came first: foreign keys are skipped, "connected" must appear exactly
// once.
template <JsonSource S>
Result<ServerMessage::Status, JsonError> read_status(S& src)
{
    auto next = json::peek(src);
    if (!next) {
        return fail(std::move(next).error());
    }
    if (*next != JsonNext::Object) {
        return fail(json::invalid_type(src, expected_status));
    }
    ServerMessage::Status status;
    // Needed beside the value itself: `connected` holding false could not tell an absent field
    // from one sent as false.
    bool seen = false;
    auto walk = json::for_each_member(src, [&](JsonText key, auto& value) -> Result<void, JsonError> {
        if (key.view != "connected") {
            return json::skip(value);
        }
        // Tested before the value is read, so a second "connected" fails even when it repeats the
        // first one's value.
        if (seen) {
            return fail(json::error(value, quorvalin_common::duplicate_field_message("connected")));
        }
        seen = true;
        auto connected = json::read_bool(value);
        if (!connected) {
            return fail(std::move(connected).error());
        }
        status.connected = *connected;
        return {};
    });
    if (!walk) {
        return fail(std::move(walk).error());
    }
    if (!seen) {
        return fail(json::error(src, quorvalin_common::missing_field_message("connected")));
    }
    return status;
}

// The content of a Ping must be null. take_null has three outcomes: an error, false for some other
// value, which becomes a type error here, and true.
template <JsonSource S>
Result<ServerMessage::Ping, JsonError> read_ping(S& src)
{
    auto null = json::take_null(src);
    if (!null) {
        return fail(std::move(null).error());
    }
    if (!*null) {
        return fail(json::invalid_type(src, expected_ping));
    }
    return ServerMessage::Ping{};
}

// Lifts the result of one content reader into a result of the whole message: the value is moved
// into the payload, an error is passed on as it is.
template <class T>
Result<ServerMessage, JsonError> as_message(Result<T, JsonError> content)
{
    if (!content) {
        return fail(std::move(content).error());
    }
    return ServerMessage{std::move(*content)};
}

// The content straight from the text, the kind being known.
Result<ServerMessage, JsonError> read_content(JsonReader& reader, Kind kind)
{
    switch (kind) {
    case Kind::Alert: return as_message(AlertRowWrapper::from_json(reader));
    case Kind::NewsContext: return as_message(NewsContext::from_json(reader));
    case Kind::Status: return as_message(read_status(reader));
    case Kind::Ping: return as_message(read_ping(reader));
    }
    // Reached only by a Kind outside the four enumerators, as every case above returns.
    return fail(reader.error_here(json_msg::expected_value));
}

// The content set aside before its kind was known.
Result<ServerMessage, JsonError> read_buffered_content(const BufferedValue& value, Kind kind)
{
    switch (kind) {
    case Kind::Alert: return as_message(AlertRowWrapper::from_value(value));
    case Kind::NewsContext: return as_message(NewsContext::from_value(value));
    case Kind::Status: return as_message(read_status_value(value));
    case Kind::Ping: return as_message(read_ping_value(value));
    }
    // There is no reader here to take a position from; read_object_form passes the error through
    // its own reader's locate.
    return fail(JsonError(std::string(json_msg::expected_value)));
}

enum class EnvelopeKey : std::uint8_t { Type, Data, Other };

// The comparison is exact, case included: "Type" counts as Other, which read_object_form skips and
// which makes read_alert_quickly give up.
EnvelopeKey classify_envelope_key(std::string_view key) noexcept
{
    if (key == "type") {
        return EnvelopeKey::Type;
    }
    if (key == "data") {
        return EnvelopeKey::Data;
    }
    return EnvelopeKey::Other;
}

Result<ServerMessage, JsonError> read_object_form(JsonReader& reader)
{
    if (auto opened = reader.begin_object(); !opened) {
        return fail(std::move(opened).error());
    }
    // After each key at most one of `data` and `message` is set, and `message` only together with
    // `kind`. For `{"data":{"connected":true},"type":"Status"}` the first key fills `data`; the
    // second sets `kind`, decodes `data` into `message` and clears it; the closing brace then
    // returns `message`.
    std::optional<Kind> kind;
    std::optional<BufferedValue> data; // content met before its kind
    std::optional<ServerMessage> message;
    for (;;) {
        auto key = reader.next_key();
        if (!key) {
            return fail(std::move(key).error());
        }
        if (!*key) {
            if (message) {
                return std::move(*message);
            }
            // Only a Ping may leave its content out: `{"type":"Ping"}` is complete. Any other kind
            // without content lacks "data", and an object without a kind lacks "type", even if it
            // had "data".
            if (kind == Kind::Ping) {
                return ServerMessage{ServerMessage::Ping{}};
            }
            return fail(reader.error_here(quorvalin_common::missing_field_message(kind ? "data" : "type")));
        }
        switch (classify_envelope_key((*key)->view)) {
        case EnvelopeKey::Other:
            // The envelope's own foreign keys are held to the nesting budget of the whole
            // message; only a Status or news payload's ignored keys, read from the text, are not.
            if (auto skipped = reader.skip_counted_value(); !skipped) {
                return fail(std::move(skipped).error());
            }
            break;
        case EnvelopeKey::Type: {
            // A second "type" fails before its value is read, even if it would name the same kind.
            if (kind) {
                return fail(reader.error_here(quorvalin_common::duplicate_field_message("type")));
            }
            auto read = read_type_value(reader);
            if (!read) {
                return fail(std::move(read).error());
            }
            kind = *read;
            if (data) {
                // Read at once, before any further key, and reported where the reader stands.
                auto content = read_buffered_content(*data, *kind);
                if (!content) {
                    return fail(reader.locate(std::move(content).error()));
                }
                message = std::move(*content);
                data.reset();
            }
            break;
        }
        case EnvelopeKey::Data: {
            // Both have to be tested: earlier content is in `message` once it has been decoded,
            // and in `data` while its kind is still unknown.
            if (message || data) {
                return fail(reader.error_here(quorvalin_common::duplicate_field_message("data")));
            }
            if (kind) {
                auto content = read_content(reader, *kind);
                if (!content) {
                    return content;
                }
                message = std::move(*content);
            } else {
                // Without a kind the value cannot be decoded yet, so it is kept whole until "type"
                // arrives. If that never comes, the end of the object reports "type" as missing.
                auto value = reader.read_buffered();
                if (!value) {
                    return fail(std::move(value).error());
                }
                data = std::move(*value);
            }
            break;
        }
        }
    }
}

// Takes exactly a kind and its content. The kind must be a plain string here; the object spelling
// that read_type_value accepts is refused. `[]` is reported as length 0 and `["Ping"]` as length
// 1, so in this form a Ping needs its null written out: `["Ping",null]`.
Result<ServerMessage, JsonError> read_array_form(JsonReader& reader)
{
    if (auto opened = reader.begin_array(); !opened) {
        return fail(std::move(opened).error());
    }
    auto first = reader.next_element();
    if (!first) {
        return fail(std::move(first).error());
    }
    if (!*first) {
        return fail(reader.error_here(quorvalin_common::invalid_length_message(0, expected_envelope)));
    }
    auto kind = read_message_kind(reader);
    if (!kind) {
        return fail(std::move(kind).error());
    }
    auto second = reader.next_element();
    if (!second) {
        return fail(std::move(second).error());
    }
    if (!*second) {
        return fail(reader.error_here(quorvalin_common::invalid_length_message(1, expected_envelope)));
    }
    auto message = read_content(reader, *kind);
    if (!message) {
        return message;
    }
    // Content that read well is still discarded when the array does not end right after it.
    if (auto closed = reader.end_fixed_array(); !closed) {
        return fail(std::move(closed).error());
    }
    return message;
}

// Whether the next key is `name` (and nothing else, not the end of the object).
bool next_key_is(JsonReader& reader, std::string_view name)
{
    // The key is consumed whatever the answer, and a read error also counts as false. The reader
    // is of no use after a false, which suits read_alert_quickly: its reader is a local one that
    // it then drops.
    auto key = reader.next_key();
    return key && *key && (*key)->view == name;
}

// Knows only the plain string. `{"Alert":null}` is a valid type too, but answers false here and is
// left to the exact reading.
bool type_is_alert(JsonReader& reader)
{
    auto next = json::peek(reader);
    if (!next || *next != JsonNext::String) {
        return false;
    }
    auto name = reader.read_string();
    return name && name->view == "Alert";
}

// A further key makes this false: an alert with an extra "x" goes to the exact reading, which
// skips that key.
bool closes_here(JsonReader& reader)
{
    auto key = reader.next_key();
    return key && !*key && reader.finish();
}

// Nearly every message of a feed is an "Alert" with only its two keys. Such a message is read
// straight into its row without setting its content aside, whichever key comes first. Anything
// unusual, and every fault, answers false: the exact reading then says what the message is or
// what is wrong with it. On success both readings give the same message, read into `row`.
bool read_alert_quickly(std::string_view text, AlertRow& row, records::Into into)
{
    JsonReader reader(text);
    // The array form leaves here, before anything is written to `row`.
    if (reader.peek_byte() != '{' || !reader.begin_object()) {
        return false;
    }
    auto first = reader.next_key();
    if (!first || !*first) {
        return false;
    }
    const EnvelopeKey key = classify_envelope_key((*first)->view);
    if (key == EnvelopeKey::Type) {
        // The order of the operands is the order of the text: each call consumes its own part, so
        // they cannot be swapped. A false may come after `row` has been written, for example when
        // an extra key follows the content, so the row means nothing to a caller unless the answer
        // is true.
        return type_is_alert(reader) && next_key_is(reader, "data") &&
               read_alert_row_direct(reader, row, into) && closes_here(reader);
    }
    if (key != EnvelopeKey::Data) {
        return false;
    }
    // The content comes first: read it as a row at once, where it stands (one level deep, so
    // the nesting budget ends where it would), and keep it only if the type then says "Alert".
    return read_alert_row_direct(reader, row, into) && next_key_is(reader, "type") && type_is_alert(reader) &&
           closes_here(reader);
}

} // namespace

// The reverse of match_kind. The index is not checked, so `kind` must be one of the four
// enumerators. The view refers to a string literal and stays valid for the whole run.
std::string_view server_message_kind_name(Kind kind) noexcept
{
    return kind_names[static_cast<std::size_t>(kind)];
}

// Gives the buffered reading a name with external linkage, as read_ping_value does for a Ping; the
// templates themselves are local to the unnamed namespace.
Result<ServerMessage::Status, JsonError> read_status_value(const BufferedValue& value)
{
    return read_status(value);
}

Result<ServerMessage::Ping, JsonError> read_ping_value(const BufferedValue& value)
{
    return read_ping(value);
}

// Expects the caller to have seen an object or an array, as from_json has: whatever does not start
// with `[` is opened as an object.
Result<ServerMessage, JsonError> ServerMessage::read_envelope(JsonReader& reader)
{
    if (reader.peek_byte() == '[') {
        return read_array_form(reader);
    }
    return read_object_form(reader);
}

// Reads one value and does not look at what follows it; parse_server_message does that. Every
// error leaves through locate, whichever reader below raised it.
Result<ServerMessage, JsonError> ServerMessage::from_json(JsonReader& reader)
{
    auto next = json::peek(reader);
    if (!next) {
        return fail(reader.locate(std::move(next).error()));
    }
    Result<ServerMessage, JsonError> message =
        *next == JsonNext::Object || *next == JsonNext::Array
            ? read_envelope(reader)
            : Result<ServerMessage, JsonError>(fail(json::invalid_type(reader, expected_envelope)));
    if (!message) {
        return fail(reader.locate(std::move(message).error()));
    }
    return message;
}

// False says only that the quick reading did not apply: a Status, an alert with an extra key and
// broken text all give it, and `row` may have been changed by then. The row is the caller's and
// can hold earlier values, hence `held` where parse_server_message passes `fresh`.
bool parse_alert_message(std::string_view text, AlertRow& row)
{
    return read_alert_quickly(text, row, records::Into::held);
}

Result<ServerMessage, JsonError> parse_server_message(std::string_view text)
{
    // One result for every road, so that it is built in the caller's place and the row is
    // never moved.
    Result<ServerMessage, JsonError> message = ServerMessage{AlertRowWrapper{}};
    // std::get relies on the alert alternative put into `message` just above. After a false the
    // row may be partly filled; the assignment below replaces the whole result, so nothing of it
    // remains.
    if (read_alert_quickly(text, std::get<AlertRowWrapper>(message->payload).row, records::Into::fresh)) {
        return message;
    }
    JsonReader reader(text);
    message = ServerMessage::from_json(reader);
    if (message) {
        // A complete message is not enough, the text has to end with it: a fault found by finish
        // replaces a message that had been read well.
        if (auto finished = reader.finish(); !finished) {
            message = fail(reader.locate(std::move(finished).error()));
        }
    }
    return message;
}

} // namespace pelloran_core
