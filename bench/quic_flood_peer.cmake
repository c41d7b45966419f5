# The QUIC alert server of the benchmarks, on the same ngtcp2 as the client (bench/feeds.sh and
# bench_quic_feed start it); the tests use it where the npm server cannot serve, for a stateless
# reset.
if(NOT TARGET quic_flood_peer)
  add_executable(quic_flood_peer ${CMAKE_CURRENT_LIST_DIR}/quic_flood_peer.cpp)
  target_link_libraries(quic_flood_peer PRIVATE ngtcp2::ngtcp2_gnutls)
endif()
