# The QUIC alert server of the benchmarks, on the same ngtcp2 as the client (bench/feeds.sh and
# bench_quic_feed start it).
add_executable(quic_flood_peer ${CMAKE_CURRENT_SOURCE_DIR}/quic_flood_peer.cpp)
target_link_libraries(quic_flood_peer PRIVATE ngtcp2::ngtcp2_gnutls)
