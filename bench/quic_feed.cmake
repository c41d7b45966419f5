# The QUIC alert session alone against the C++ peer: messages per second into the feed channel,
# CPU time and peak memory.
add_executable(bench_quic_feed ${CMAKE_CURRENT_SOURCE_DIR}/quic_feed_bench.cpp)
target_include_directories(bench_quic_feed PRIVATE ${PROJECT_SOURCE_DIR}/tools/pelloran-core/tests)
target_compile_definitions(bench_quic_feed PRIVATE PELLORAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                           QUIC_FLOOD_PEER="$<TARGET_FILE:quic_flood_peer>")
target_link_libraries(bench_quic_feed PRIVATE pelloran_core_quic)
add_dependencies(bench_quic_feed quic_flood_peer)
