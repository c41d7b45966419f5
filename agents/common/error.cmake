# The shared error and result types, and the logging facade every component writes through.
pelloran_module(NAME quorvalin_common_error
  INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/common_error.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/log.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/log_limiter.cpp
  DEPS fmt::fmt spdlog::spdlog)
target_link_libraries(quorvalin_common INTERFACE quorvalin_common_error)

pelloran_test(NAME quorvalin_common_error_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/result_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/log_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/log_limiter_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/common_error_test.cpp
  DEPS quorvalin_common_error
  LABELS unit)
