# The evaluated-alert records: the alert enumerations, the per-kind details and the three
# layers of an evaluated alert with their JSON reading.
add_library(quorvalin_common_records INTERFACE)
target_include_directories(quorvalin_common_records INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
target_link_libraries(quorvalin_common INTERFACE quorvalin_common_records)

pelloran_test(NAME quorvalin_common_records_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/alert_enums_test.cpp
  DEPS quorvalin_common_records)
