# The terminal application: start-up, main loop, the alert table, the terminal and its keys,
# and the log file.
pelloran_module(NAME pelloran_tui_app
  INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/display_text.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/write_all.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/alert_display.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/key_decoder.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/key_reader.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/terminal.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/log_file.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/connection_choice.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/redraw_interval.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/ctrl_c_task.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/handle_feed_event.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/main_loop.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/consumer_start.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/worker_pool.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/async_main.cpp
  DEPS pelloran_tui_args pelloran_core_config pelloran_core_feed pelloran_core_rows pelloran_core_ws
       pelloran_core_quic pelloran_core_consumer quorvalin_common_error quorvalin_common_json
       quorvalin_common_url spdlog::spdlog fmt::fmt Boost::headers Threads::Threads)

pelloran_test(NAME pelloran_tui_app_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/display_text_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/alert_display_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/main_loop_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/key_decoder_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/log_file_test.cpp
  DEPS pelloran_tui_app
  LABELS unit)

# The program in a real pseudo-terminal against the WebSocket test peer. The build under test
# writes its log where the test says, not into the shared folder.
if(PELLORAN_TESTS)
  add_executable(pelloran_under_test ${CMAKE_CURRENT_SOURCE_DIR}/tests/pty/pelloran_under_test.cpp)
  target_link_libraries(pelloran_under_test PRIVATE pelloran_tui_app)
  foreach(session IN ITEMS
      missing_config_reports_the_chain_and_exits_1
      no_terminal_fails_raw_mode_after_banner_and_legend
      interrupt_during_broker_connect_stops_normally
      rows_reach_the_screen_and_q_stops
      stop_keys
      interrupt_signal_stops_through_the_consumer
      fatal_signal_restores_the_terminal
      standard_mode_news_and_tier_filter
      reconnects_five_seconds_after_a_close
      stop_during_reconnect_pause_and_unusable_log_file
      log_colours_unless_no_color)
    add_test(NAME pelloran_pty_${session}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/pty/terminal_session_test.py
              SessionTest.test_${session})
    set_tests_properties(pelloran_pty_${session} PROPERTIES TIMEOUT 60 LABELS "pty;ws"
      ENVIRONMENT "PELLORAN_BIN=$<TARGET_FILE:pelloran_under_test>;PELLORAN_WS_PEER=${PROJECT_SOURCE_DIR}/tests/peers/ws_server.py")
  endforeach()
endif()
