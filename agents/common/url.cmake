# URLs as the programs show them (secrets masked) and as they send them (API key encoded).
pelloran_module(NAME quorvalin_common_url
  INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/masked_url.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/url_query.cpp)
target_link_libraries(quorvalin_common INTERFACE quorvalin_common_url)

pelloran_test(NAME quorvalin_common_url_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/url_test.cpp
  DEPS quorvalin_common_url
  LABELS unit)
