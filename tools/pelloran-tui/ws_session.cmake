# The program in a real pseudo-terminal against WebSocket servers that misbehave.
if(PELLORAN_TESTS AND TARGET pelloran_under_test)
  foreach(session IN ITEMS
      stop_keys_end_a_session_the_server_never_completes)
    add_test(NAME pelloran_pty_ws_${session}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/pty/ws_session_test.py
              WsSessionTest.test_${session})
    set_tests_properties(pelloran_pty_ws_${session} PROPERTIES TIMEOUT 60 LABELS "pty;ws"
      ENVIRONMENT "PELLORAN_BIN=$<TARGET_FILE:pelloran_under_test>;PELLORAN_WS_PEER=${PROJECT_SOURCE_DIR}/tests/peers/ws_server.py")
  endforeach()
endif()
