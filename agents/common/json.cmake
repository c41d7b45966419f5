# The JSON reader every record reads through (pull reader, values set aside in memory, typed
# reads with the records' messages) and the date-time parser of the records.
pelloran_module(NAME quorvalin_common_json
  INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/json_error.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/json_value.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/buffered_value.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/json_reader.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/json_read.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/date_time.cpp
  DEPS fmt::fmt)
target_link_libraries(quorvalin_common INTERFACE quorvalin_common_json)

pelloran_test(NAME quorvalin_common_json_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/json_reader_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/json_read_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/buffered_value_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/date_time_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/utf8_test.cpp
  DEPS quorvalin_common_json
  LABELS unit)
