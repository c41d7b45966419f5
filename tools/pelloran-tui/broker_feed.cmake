# The broker feed of the start-up.
target_link_libraries(pelloran_tui_app PUBLIC pelloran_core_consumer)

# The program on the broker feed in a real pseudo-terminal, against the loopback broker of the
# `rabbitmq` fixture.
if(PELLORAN_TESTS AND TARGET pelloran_under_test)
  set(pelloran_broker_pty_env
    "PELLORAN_BIN=$<TARGET_FILE:pelloran_under_test>;PELLORAN_RABBITMQ_DIR=${PROJECT_BINARY_DIR}/rabbitmq-broker;PELLORAN_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  foreach(session IN ITEMS
      published_alerts_become_rows_and_q_stops
      consumer_queue_that_cannot_be_set_up_ends_with_the_error
      unreadable_body_is_logged_and_dead_lettered
      queue_deleted_under_the_program_is_consumed_again_within_one_pause
      interrupt_during_a_hanging_broker_connect_stops_normally
      stop_on_a_frozen_broker_is_bounded_and_keeps_the_acknowledgements
      closed_connections_and_a_broker_restart_are_survived)
    add_test(NAME pelloran_pty_broker_${session}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/tests/pty/broker_session_test.py
              BrokerSessionTest.test_${session})
    set_tests_properties(pelloran_pty_broker_${session} PROPERTIES TIMEOUT 90 LABELS "pty;broker"
      FIXTURES_REQUIRED rabbitmq ENVIRONMENT "${pelloran_broker_pty_env}")
  endforeach()
  # It closes every connection of the broker and restarts it: nothing else may run beside it.
  set_tests_properties(pelloran_pty_broker_closed_connections_and_a_broker_restart_are_survived
    PROPERTIES RUN_SERIAL TRUE)
endif()
