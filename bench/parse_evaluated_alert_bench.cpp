// Reading one delivery body into an `EvaluatedAlert`, beside two general JSON parsers given the
// same bytes: nlohmann's tree and simdjson's DOM. Ours does more (typed fields, the three
// layers, the details union, every check), so the comparison is a floor for its speed.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "quorvalin_common/evaluated_alert.hpp"
#include "quorvalin_common/json_reader.hpp"

namespace {

std::string load_fixture(const char* name)
{
    const std::string path = std::string(PELLORAN_SOURCE_DIR) + "/tests/fixtures/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << path << "\n";
        std::exit(1);
    }
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A realistic body of about 1.9 KB: every layer and a details object filled.
const std::string& full_body()
{
    static const std::string body = load_fixture("evaluated_alert_full.json");
    return body;
}

// The same body broken near its end (a missing comma), so that every parser reads nearly all
// of it before it fails.
const std::string& malformed_body()
{
    static const std::string body = [] {
        std::string b = full_body();
        const auto at = b.rfind("\"evaluation_latency_us\"");
        b.replace(at, 23, "\"evaluation_latency_us\" 1 \"x\"");
        return b;
    }();
    return body;
}

void ours(benchmark::State& state, const std::string& body, bool expect_ok)
{
    for (auto _ : state) {
        auto alert = quorvalin_common::parse_evaluated_alert(std::string_view(body));
        if (alert.ok() != expect_ok) {
            state.SkipWithError("unexpected result");
            break;
        }
        benchmark::DoNotOptimize(alert);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void nlohmann_tree(benchmark::State& state, const std::string& body, bool expect_ok)
{
    for (auto _ : state) {
        auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
        if (value.is_discarded() == expect_ok) {
            state.SkipWithError("unexpected result");
            break;
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void simdjson_dom(benchmark::State& state, const std::string& body, bool expect_ok)
{
    simdjson::dom::parser parser;
    const simdjson::padded_string padded(body);
    for (auto _ : state) {
        auto doc = parser.parse(padded);
        if ((doc.error() == simdjson::SUCCESS) != expect_ok) {
            state.SkipWithError("unexpected result");
            break;
        }
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The reader alone on the same bytes, without any record: what the typed read costs on top.
void reader_only(benchmark::State& state, bool buffered)
{
    const std::string& body = full_body();
    for (auto _ : state) {
        quorvalin_common::JsonReader reader{std::string_view(body)};
        if (buffered) {
            auto value = reader.read_buffered();
            benchmark::DoNotOptimize(value);
        } else {
            auto skipped = reader.skip_value();
            benchmark::DoNotOptimize(skipped);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_EvaluatedAlert_Ours(benchmark::State& s)
{
    ours(s, full_body(), true);
}
void BM_EvaluatedAlert_Nlohmann(benchmark::State& s)
{
    nlohmann_tree(s, full_body(), true);
}
void BM_EvaluatedAlert_SimdjsonDom(benchmark::State& s)
{
    simdjson_dom(s, full_body(), true);
}
void BM_EvaluatedAlertMalformed_Ours(benchmark::State& s)
{
    ours(s, malformed_body(), false);
}
void BM_EvaluatedAlertMalformed_Nlohmann(benchmark::State& s)
{
    nlohmann_tree(s, malformed_body(), false);
}
void BM_EvaluatedAlertMalformed_SimdjsonDom(benchmark::State& s)
{
    simdjson_dom(s, malformed_body(), false);
}

void BM_EvaluatedAlert_ReaderBufferedOnly(benchmark::State& s)
{
    reader_only(s, true);
}
void BM_EvaluatedAlert_ReaderSkipOnly(benchmark::State& s)
{
    reader_only(s, false);
}

} // namespace

BENCHMARK(BM_EvaluatedAlert_Ours);
BENCHMARK(BM_EvaluatedAlert_Nlohmann);
BENCHMARK(BM_EvaluatedAlert_SimdjsonDom);
BENCHMARK(BM_EvaluatedAlertMalformed_Ours);
BENCHMARK(BM_EvaluatedAlertMalformed_Nlohmann);
BENCHMARK(BM_EvaluatedAlertMalformed_SimdjsonDom);
BENCHMARK(BM_EvaluatedAlert_ReaderBufferedOnly);
BENCHMARK(BM_EvaluatedAlert_ReaderSkipOnly);
