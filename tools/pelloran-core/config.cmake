# The settings file: its record types, the TOML reader with its error frame, and the tier filter.
pelloran_module(NAME pelloran_core_config
  INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/config.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/config_reader.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/duplicate_key.cpp
  DEPS quorvalin_common_error quorvalin_common_records tomlplusplus::tomlplusplus fmt::fmt)
target_link_libraries(pelloran_core INTERFACE pelloran_core_config)

pelloran_test(NAME pelloran_core_config_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/config_test.cpp
  DEPS pelloran_core_config
  LABELS unit)
