# bench_parse: our typed readers beside general JSON parsers on the same bytes. The comparison
# libraries are used here only. Further benchmark sources go into bench_parse_sources and the
# libraries they need into bench_parse_deps.
find_package(nlohmann_json 3 REQUIRED)
find_package(simdjson REQUIRED)

set(bench_parse_sources
  ${CMAKE_CURRENT_SOURCE_DIR}/parse_evaluated_alert_bench.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/server_message_bench.cpp
)
set(bench_parse_deps
  quorvalin_common_records
  pelloran_core_rows
)

add_executable(bench_parse ${bench_parse_sources})
target_link_libraries(bench_parse PRIVATE ${bench_parse_deps}
  benchmark::benchmark benchmark::benchmark_main nlohmann_json::nlohmann_json simdjson::simdjson)
target_compile_definitions(bench_parse PRIVATE PELLORAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
