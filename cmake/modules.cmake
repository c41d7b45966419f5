# Each library is made of modules: one static library per group of concepts, so that a module
# and its tests build without the rest. The library's name is an interface target over them.

# pelloran_module(NAME <target> INCLUDE <dir> SOURCES <files...> DEPS <targets...>)
function(pelloran_module)
  cmake_parse_arguments(M "" "NAME;INCLUDE" "SOURCES;DEPS" ${ARGN})
  add_library(${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(${M_NAME} PUBLIC ${M_INCLUDE})
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS})
endfunction()

# pelloran_test(NAME <target> SOURCES <files...> DEPS <targets...> [FIXTURES <names...>]
#               [LABELS <labels...>] [TIMEOUT <seconds>] [SERIAL])
# One GoogleTest executable; every test in it becomes a CTest test of its own.
function(pelloran_test)
  if(NOT PELLORAN_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "SERIAL" "NAME;TIMEOUT" "SOURCES;DEPS;FIXTURES;LABELS" ${ARGN})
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
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 120 PROPERTIES ${props})
endfunction()
