# The command line: options with their environment fallbacks, help and version, the
# overrides of the settings; and the start-up error report.
pelloran_module(NAME pelloran_tui_args
  INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/args.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/error_report.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/version_text.cpp
  DEPS pelloran_core_config quorvalin_common_error fmt::fmt)
target_compile_definitions(pelloran_tui_args PRIVATE
  PELLORAN_VERSION="${PROJECT_VERSION}" PELLORAN_REVISION="${PELLORAN_REVISION}")

pelloran_test(NAME pelloran_tui_args_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/args_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/error_report_test.cpp
  DEPS pelloran_tui_args
  LABELS unit)
