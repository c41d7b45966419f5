# The program in a real pseudo-terminal under what a long day brings: narrow and resized
# terminals, hostile feed texts and floods, odd log paths, signals from outside.
if(PELLORAN_TESTS AND TARGET pelloran_under_test)
  foreach(session IN ITEMS
      every_fatal_signal_restores_the_terminal
      signals_that_are_errors_or_ignored_do_not_end_the_program
      log_path_that_is_a_fifo_neither_blocks_nor_is_written
      flood_of_unparseable_messages_is_thinned_in_the_log
      feed_content_stops_at_the_size_cap_but_connection_lines_go_on
      narrow_terminal_never_wraps_or_scrolls
      resize_between_frames_leaves_nothing_stale
      huge_symbol_is_cut_and_keeps_the_screen)
    add_test(NAME pelloran_pty_robust_${session}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/pty/terminal_robustness_test.py
              RobustnessTest.test_${session})
    set_tests_properties(pelloran_pty_robust_${session} PROPERTIES TIMEOUT 120 LABELS "pty;ws"
      ENVIRONMENT "PELLORAN_BIN=$<TARGET_FILE:pelloran_under_test>;PELLORAN_WS_PEER=${PROJECT_SOURCE_DIR}/tests/peers/ws_server.py")
  endforeach()
endif()
