# The JSON reader's skip and buffered paths, and the typed reads over both sources.
pelloran_fuzz(NAME fuzz_json_reader
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/json_reader.cpp
  DEPS quorvalin_common_json)
