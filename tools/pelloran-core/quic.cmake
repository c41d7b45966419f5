# The QUIC feed: the client connection engine (ngtcp2 with GnuTLS on Boost.Asio).
pelloran_module(NAME pelloran_core_quic
  INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/quic_connection.cpp
  DEPS quorvalin_common_error PkgConfig::QUIC Boost::headers fmt::fmt Threads::Threads)
target_link_libraries(pelloran_core INTERFACE pelloran_core_quic)

pelloran_test(NAME pelloran_core_quic_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/quic_connection_test.cpp
  DEPS pelloran_core_quic
  LABELS quic
  TIMEOUT 120)
