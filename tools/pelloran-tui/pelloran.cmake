# The program. Its command-line behaviour is tested by running the built binary.
add_executable(pelloran ${CMAKE_CURRENT_SOURCE_DIR}/src/main.cpp)
target_link_libraries(pelloran PRIVATE pelloran_tui_args pelloran_core_config quorvalin_common_error fmt::fmt)
if(TARGET pelloran_tui_app)
  # The terminal application, which main runs once it is in place.
  target_link_libraries(pelloran PRIVATE pelloran_tui_app)
endif()

pelloran_test(NAME pelloran_cli_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/cli_test.cpp
  DEPS pelloran_core_config
  LABELS unit)
if(TARGET pelloran_cli_tests)
  add_dependencies(pelloran_cli_tests pelloran)
  target_compile_definitions(pelloran_cli_tests PRIVATE
    PELLORAN_EXE="$<TARGET_FILE:pelloran>" PELLORAN_REVISION="${PELLORAN_REVISION}")
endif()
