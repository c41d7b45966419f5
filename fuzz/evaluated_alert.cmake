# Delivery bodies read into evaluated alerts, and the same bytes read as alert details.
pelloran_fuzz(NAME fuzz_evaluated_alert
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/evaluated_alert_fuzz.cpp
  DEPS quorvalin_common_records)
