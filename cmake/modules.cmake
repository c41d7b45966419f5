# Each library is made of modules: one static library per group of concepts, so that a module
# and its tests build without the rest. The library's name is an interface target over them.

# pelloran_module(NAME <target> INCLUDE <dir> SOURCES <files...> DEPS <targets...>)
function(pelloran_module)
  cmake_parse_arguments(M "" "NAME;INCLUDE" "SOURCES;DEPS" ${ARGN})
  add_library(${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(${M_NAME} PUBLIC ${M_INCLUDE})
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
endfunction()

# Every test carries at least one of these labels, so that `ctest -L` (and `scripts/test -L`)
# can pick a subset without missing any: unit needs no peer, broker the loopback RabbitMQ node,
# pty runs the program in a pseudo-terminal, quic and ws need their peers.
set(PELLORAN_TEST_LABELS unit broker pty quic ws)

# pelloran_check_test_labels(<test or target name> <labels...>): stops the configure when a
# test has no label or one that is not known.
function(pelloran_check_test_labels name)
  string(REPLACE ";" ", " known "${PELLORAN_TEST_LABELS}")
  if(ARGC LESS 2)
    message(FATAL_ERROR "Test ${name} has no LABELS; give it one of: ${known}")
  endif()
  foreach(label IN LISTS ARGN)
    if(NOT label IN_LIST PELLORAN_TEST_LABELS)
      message(FATAL_ERROR "Test ${name} has the unknown label '${label}'; known: ${known}")
    endif()
  endforeach()
endfunction()

# pelloran_test(NAME <target> SOURCES <files...> DEPS <targets...> LABELS <labels...>
#               [FIXTURES <names...>] [TIMEOUT <seconds>] [SERIAL])
# One GoogleTest executable; every test in it becomes a CTest test of its own.
function(pelloran_test)
  if(NOT PELLORAN_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SERIAL" "NAME;TIMEOUT" "SOURCES;DEPS;FIXTURES;LABELS" ${ARGN})
  pelloran_check_test_labels(${T_NAME} ${T_LABELS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_compile_definitions(${T_NAME} PRIVATE
    PELLORAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}" PELLORAN_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set(props TIMEOUT ${T_TIMEOUT})
  if(T_FIXTURES)
    list(APPEND props FIXTURES_REQUIRED "${T_FIXTURES}")
  endif()
  list(APPEND props LABELS "${T_LABELS}")
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
endfunction()
