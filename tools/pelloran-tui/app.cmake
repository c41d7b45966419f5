# The terminal application: start-up, main loop, the alert table, the terminal and its keys,
# and the log file.
pelloran_module(NAME pelloran_tui_app
  INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/display_text.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/alert_display.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/key_decoder.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/key_reader.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/terminal.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/log_file.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/connection_choice.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/redraw_interval.cpp
  DEPS pelloran_tui_args pelloran_core_config pelloran_core_rows
       quorvalin_common_error quorvalin_common_json quorvalin_common_url spdlog::spdlog fmt::fmt
       Boost::headers Threads::Threads)

pelloran_test(NAME pelloran_tui_app_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/display_text_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/alert_display_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/key_decoder_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/log_file_test.cpp
  DEPS pelloran_tui_app)
