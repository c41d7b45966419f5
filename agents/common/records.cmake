# The evaluated-alert records: the alert enumerations, the per-kind details and the three
# layers of an evaluated alert with their JSON reading.
pelloran_module(NAME quorvalin_common_records
  INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/alert_enum_json.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/alert_details.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/default_alert_id.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/evaluated_alert.cpp
  DEPS quorvalin_common_json)
target_link_libraries(quorvalin_common INTERFACE quorvalin_common_records)

pelloran_test(NAME quorvalin_common_records_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/alert_enums_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/alert_enum_json_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/alert_details_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/evaluated_alert_test.cpp
  DEPS quorvalin_common_records
  LABELS unit)
