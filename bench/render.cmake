# bench_render: one full standard-mode frame of the alert table.
add_executable(bench_render ${CMAKE_CURRENT_SOURCE_DIR}/render_bench.cpp)
target_link_libraries(bench_render PRIVATE pelloran_tui_app benchmark::benchmark benchmark::benchmark_main)
