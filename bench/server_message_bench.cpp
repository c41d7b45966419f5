// Reading one server "Alert" message (a display row with all 44 keys) in both key orders, and
// converting an evaluated alert into a display row, beside nlohmann's tree and simdjson's DOM
// given the same bytes. Ours yields the typed row with every check; theirs only a tree.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "pelloran_core/alert_row.hpp"
#include "pelloran_core/server_message.hpp"
#include "quorvalin_common/evaluated_alert.hpp"

namespace {

// Reads a fixture from the source tree whose path is compiled in, so the program can start from
// any directory. A file that cannot be opened ends the whole process, so no benchmark goes on to
// time an empty text.
std::string load(const char* name)
{
    const std::string path = std::string(PELLORAN_SOURCE_DIR) + "/tests/fixtures/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << path << "\n";
        std::exit(1);
    }
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    // Line ends are taken off the end only, so "{}\r\n" becomes "{}"; those inside the text stay
    // and count towards its size.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// About 1.3 KB, as a server sends it: "type" first.
const std::string& type_first()
{
    // Built on the first call and kept for the life of the program. The wrappers pass it as an
    // argument, so the file is read before the timed loop starts.
    static const std::string text = "{\"type\":\"Alert\",\"data\":" + load("alert_row_full.json") + "}";
    return text;
}

// The same content before its type: set aside as a tree, then read.
const std::string& data_first()
{
    // The wrapping adds 24 bytes here and in type_first() alike, so both orders are measured over
    // texts of equal length.
    static const std::string text = "{\"data\":" + load("alert_row_full.json") + ",\"type\":\"Alert\"}";
    return text;
}

const std::string& evaluated_body()
{
    static const std::string text = load("evaluated_alert_full.json");
    return text;
}

// Called after the loop, when the iteration count is final: 1000 iterations over 1300 bytes report
// 1,300,000 bytes.
void set_bytes(benchmark::State& state, std::size_t size)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void ours(benchmark::State& state, const std::string& text)
{
    for (auto _ : state) {
        auto message = pelloran_core::parse_server_message(text);
        if (!message) {
            state.SkipWithError(message.error().text().c_str());
            // SkipWithError only marks the run as failed; the loop has to be left by hand.
            break;
        }
        // Keeps the compiler from dropping a result nobody reads. The message is also destroyed
        // inside the iteration, so freeing it is timed too.
        benchmark::DoNotOptimize(message);
    }
    set_bytes(state, text.size());
}

void nlohmann_tree(benchmark::State& state, const std::string& text)
{
    for (auto _ : state) {
        // With exceptions off, a malformed text comes back as a discarded value, which the next
        // check catches.
        auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded()) {
            state.SkipWithError("unexpected result");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    set_bytes(state, text.size());
}

void simdjson_dom(benchmark::State& state, const std::string& text)
{
    // The parser outlives the iterations, so its buffers are reused from one parse to the next,
    // and each result is valid only until the next parse. The padded copy simdjson needs is also
    // made once, untimed.
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(text);
    for (auto _ : state) {
        auto doc = parser.parse(padded);
        if (doc.error() != simdjson::SUCCESS) {
            state.SkipWithError("unexpected result");
            break;
        }
        benchmark::DoNotOptimize(doc);
    }
    // The size without padding, so the rate compares with the other two readers.
    set_bytes(state, text.size());
}

void BM_ServerMessage_TypeFirst_Ours(benchmark::State& s)
{
    ours(s, type_first());
}
void BM_ServerMessage_TypeFirst_Nlohmann(benchmark::State& s)
{
    nlohmann_tree(s, type_first());
}
void BM_ServerMessage_TypeFirst_SimdjsonDom(benchmark::State& s)
{
    simdjson_dom(s, type_first());
}
void BM_ServerMessage_DataFirst_Ours(benchmark::State& s)
{
    ours(s, data_first());
}
void BM_ServerMessage_DataFirst_Nlohmann(benchmark::State& s)
{
    nlohmann_tree(s, data_first());
}
void BM_ServerMessage_DataFirst_SimdjsonDom(benchmark::State& s)
{
    simdjson_dom(s, data_first());
}

// The conversion alone, from an alert already read.
void BM_AlertRowFromEvaluated(benchmark::State& state)
{
    // Read once, outside the loop; each iteration converts the same record, which is passed as an
    // lvalue and not moved from.
    auto alert = quorvalin_common::parse_evaluated_alert(std::string_view(evaluated_body()));
    if (!alert) {
        state.SkipWithError(alert.error().text().c_str());
        return;
    }
    for (auto _ : state) {
        auto row = pelloran_core::AlertRow::from_evaluated(*alert);
        benchmark::DoNotOptimize(row);
    }
    // No JSON is read in this loop: the body's size only puts the rate on the same scale as the
    // benchmarks that parse it.
    set_bytes(state, evaluated_body().size());
}

// The broker's whole road: the delivery body read and converted into a row.
void BM_EvaluatedToRow_Ours(benchmark::State& state)
{
    const std::string& body = evaluated_body();
    for (auto _ : state) {
        auto alert = quorvalin_common::parse_evaluated_alert(std::string_view(body));
        if (!alert) {
            state.SkipWithError(alert.error().text().c_str());
            break;
        }
        auto row = pelloran_core::AlertRow::from_evaluated(*alert);
        benchmark::DoNotOptimize(row);
    }
    set_bytes(state, body.size());
}
// Stops at the tree: no row is built, unlike in BM_EvaluatedToRow_Ours.
void BM_EvaluatedToRow_Nlohmann(benchmark::State& s)
{
    nlohmann_tree(s, evaluated_body());
}
void BM_EvaluatedToRow_SimdjsonDom(benchmark::State& s)
{
    simdjson_dom(s, evaluated_body());
}

} // namespace

// The function names become the benchmark names, so a filter of "DataFirst" picks the three
// readers of that order.
BENCHMARK(BM_ServerMessage_TypeFirst_Ours);
BENCHMARK(BM_ServerMessage_TypeFirst_Nlohmann);
BENCHMARK(BM_ServerMessage_TypeFirst_SimdjsonDom);
BENCHMARK(BM_ServerMessage_DataFirst_Ours);
BENCHMARK(BM_ServerMessage_DataFirst_Nlohmann);
BENCHMARK(BM_ServerMessage_DataFirst_SimdjsonDom);
BENCHMARK(BM_AlertRowFromEvaluated);
BENCHMARK(BM_EvaluatedToRow_Ours);
BENCHMARK(BM_EvaluatedToRow_Nlohmann);
BENCHMARK(BM_EvaluatedToRow_SimdjsonDom);
