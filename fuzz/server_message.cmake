# The server message reader of the WebSocket and QUIC feeds, and the conversion of an evaluated
# alert into a display row.
pelloran_fuzz(NAME fuzz_server_message
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/server_message.cpp
  DEPS pelloran_core_rows)
