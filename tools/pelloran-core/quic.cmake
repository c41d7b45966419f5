# The QUIC feed: the client connection engine (ngtcp2 with GnuTLS on Boost.Asio) and the alert
# session on top of it.
pelloran_module(NAME pelloran_core_quic
  INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/quic_connection.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/quic_consumer.cpp
  DEPS pelloran_core_feed pelloran_core_rows quorvalin_common_url quorvalin_common_error
       ngtcp2::ngtcp2_gnutls Boost::headers fmt::fmt spdlog::spdlog Threads::Threads)
target_link_libraries(pelloran_core INTERFACE pelloran_core_quic)

pelloran_test(NAME pelloran_core_quic_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/quic_connection_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/quic_consumer_test.cpp
  DEPS pelloran_core_quic
  LABELS quic
  TIMEOUT 120)
if(TARGET pelloran_core_quic_tests)
  target_compile_definitions(pelloran_core_quic_tests PRIVATE QUIC_FLOOD_PEER="$<TARGET_FILE:quic_flood_peer>")
  add_dependencies(pelloran_core_quic_tests quic_flood_peer)
endif()
