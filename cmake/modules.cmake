# Each library is made of modules: one static library per group of concepts, so that a module
# and its tests build without the rest, and modules build side by side. A library's
# CMakeLists.txt lists its modules in dependency order; the library's name is an interface target
# over them.

# pelloran_module(NAME <target> SOURCES <files...> DEPS <targets...>)
# Sources are relative to the library's folder; every module of a library shares its include/
# folder. DEPS names every module and package whose headers the module's sources and headers
# include: a module that includes another module's header links it.
function(pelloran_test_flags target)
  separate_arguments(flags UNIX_COMMAND "${PELLORAN_TEST_CXX_FLAGS}")
  target_compile_options(${target} PRIVATE ${flags})
endfunction()

function(pelloran_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${M_NAME} STATIC ${M_SOURCES})
  target_include_directories(${M_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${M_NAME} PUBLIC ${M_DEPS} PRIVATE pelloran_warnings)
endfunction()

# Every test carries at least one of the labels of tests/labels, so that `ctest -L` (and
# `scripts/test -L`) can pick a subset without missing any.
set(pelloran_labels_file ${PROJECT_SOURCE_DIR}/tests/labels)
file(STRINGS ${pelloran_labels_file} pelloran_label_lines REGEX "^[a-z]")
set(PELLORAN_TEST_LABELS "")
foreach(line IN LISTS pelloran_label_lines)
  string(REGEX MATCH "^[a-z_]+" label "${line}")
  list(APPEND PELLORAN_TEST_LABELS ${label})
endforeach()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${pelloran_labels_file})

# pelloran_check_test_labels(<test or target name> <labels...>): stops the configure when a
# test has no label or one that is not known.
function(pelloran_check_test_labels name)
  string(REPLACE ";" ", " known "${PELLORAN_TEST_LABELS}")
  if(ARGC LESS 2)
    message(FATAL_ERROR "Test ${name} has no LABELS; give it one of: ${known} (tests/labels)")
  endif()
  foreach(label IN LISTS ARGN)
    if(NOT label IN_LIST PELLORAN_TEST_LABELS)
      message(FATAL_ERROR "Test ${name} has the unknown label '${label}'; known: ${known} (tests/labels)")
    endif()
  endforeach()
endfunction()

# The test programs' own units are compiled with these flags after the tree's (scripts/test
# gives -O0 to its two sanitizer trees: see there); the libraries they test keep the tree's.
set(PELLORAN_TEST_CXX_FLAGS "" CACHE STRING "Compiler flags for the units of the test programs alone")

# pelloran_test(NAME <target> SOURCES <files...> DEPS <targets...> LABELS <labels...>
#               [FIXTURES <names...>] [TIMEOUT <seconds>] [SERIAL] [NO_TSAN])
# One GoogleTest executable; every test in it becomes a CTest test of its own. NO_TSAN: the
# program's tests run on one thread alone, so the ThreadSanitizer tree leaves it out.
function(pelloran_test)
  cmake_parse_arguments(T "SERIAL;NO_TSAN" "NAME;TIMEOUT" "SOURCES;DEPS;FIXTURES;LABELS" ${ARGN})
  pelloran_check_test_labels(${T_NAME} ${T_LABELS})
  if(PELLORAN_TSAN AND T_NO_TSAN)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 60)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gtest_main GTest::gmock
                        pelloran_warnings)
  pelloran_test_flags(${T_NAME})
  pelloran_test_precompile(${T_NAME})
  # Test helpers that programs of more than one library share (tests/support).
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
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
  # tests_<label> builds every test program with that label and nothing else, for a tree that
  # runs only some labels (scripts/test's ThreadSanitizer tree).
  foreach(label IN LISTS T_LABELS)
    if(NOT TARGET tests_${label})
      add_custom_target(tests_${label})
    endif()
    add_dependencies(tests_${label} ${T_NAME})
  endforeach()
endfunction()

# pelloran_script_tests(SCRIPT <file.py> CLASS <unittest class> PREFIX <test name prefix>
#                       LABELS <labels...> TIMEOUT <seconds> ENVIRONMENT <NAME=value...>
#                       [FIXTURES <names...>] SESSIONS <names...> [SERIAL <names...>])
# One CTest test per session, <prefix>_<session>, that runs the script's CLASS.test_<session>
# with Debian's Python (the script's path is relative to the current folder). The sessions
# named in SERIAL also run with nothing beside them.
function(pelloran_script_tests)
  cmake_parse_arguments(S "" "SCRIPT;CLASS;PREFIX;TIMEOUT"
                        "LABELS;ENVIRONMENT;FIXTURES;SESSIONS;SERIAL" ${ARGN})
  pelloran_check_test_labels(${S_PREFIX} ${S_LABELS})
  get_filename_component(script ${S_SCRIPT} ABSOLUTE)
  foreach(session IN LISTS S_SESSIONS)
    add_test(NAME ${S_PREFIX}_${session}
      COMMAND /usr/bin/python3 ${script} ${S_CLASS}.test_${session})
    set_tests_properties(${S_PREFIX}_${session} PROPERTIES TIMEOUT ${S_TIMEOUT}
      LABELS "${S_LABELS}" ENVIRONMENT "${S_ENVIRONMENT}")
    if(S_FIXTURES)
      set_tests_properties(${S_PREFIX}_${session} PROPERTIES FIXTURES_REQUIRED "${S_FIXTURES}")
    endif()
  endforeach()
  foreach(session IN LISTS S_SERIAL)
    if(NOT session IN_LIST S_SESSIONS)
      message(FATAL_ERROR "${S_PREFIX}: the serial session ${session} is not among the sessions")
    endif()
    set_tests_properties(${S_PREFIX}_${session} PROPERTIES RUN_SERIAL TRUE)
  endforeach()
endfunction()
