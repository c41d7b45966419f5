# Display rows and server messages: the 44-field row with its reader, the news summary, the
# envelope of the WebSocket and QUIC feeds, and the conversion of an evaluated alert into a row
# with its number texts.
pelloran_module(NAME pelloran_core_rows
  INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/number_text.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/feed_text.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/alert_row.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/row_enum_value.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/news_context.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/alert_row_wrapper.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/server_message.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/alert_row_from_alert.cpp
  DEPS quorvalin_common_json quorvalin_common_records)
target_link_libraries(pelloran_core INTERFACE pelloran_core_rows)

pelloran_test(NAME pelloran_core_rows_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/number_text_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/alert_row_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/news_context_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/server_message_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/alert_row_from_alert_test.cpp
  DEPS pelloran_core_rows
  LABELS unit)
