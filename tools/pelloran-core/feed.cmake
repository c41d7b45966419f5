# The feed module: what a consumer hands to the main loop and how, the shutdown signal, and the
# pause between two sessions of a consumer.
pelloran_module(NAME pelloran_core_feed
  INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/reconnect_wait.cpp
  DEPS Boost::headers Threads::Threads)
target_link_libraries(pelloran_core INTERFACE pelloran_core_feed)

pelloran_test(NAME pelloran_core_feed_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/feed_channel_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/shutdown_signal_test.cpp
  DEPS pelloran_core_feed
  LABELS unit)

# The reconnect loop shared by the feeds, with stand-in sessions.
pelloran_test(NAME pelloran_core_reconnect_loop_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/reconnect_loop_test.cpp
  DEPS pelloran_core_feed pelloran_core_rows quorvalin_common_error
  LABELS unit)

# The WebSocket consumer. Beast compiles slowly: it lives in the session and connect sources
# only, one of each per transport, so that they build side by side.
pelloran_module(NAME pelloran_core_ws
  INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/ws_consumer.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/ws_session_plain.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/ws_session_tls.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/ws_connect_plain.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/ws_connect_tls.cpp
  DEPS pelloran_core_feed pelloran_core_rows quorvalin_common_records quorvalin_common_error
       quorvalin_common_url Boost::url OpenSSL::SSL OpenSSL::Crypto)
target_link_libraries(pelloran_core INTERFACE pelloran_core_ws)

pelloran_test(NAME pelloran_core_ws_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/ws_consumer_test.cpp
  DEPS pelloran_core_ws
  LABELS ws
  TIMEOUT 60)
