# One loopback RabbitMQ node for the whole test run: tests that talk to a broker name the
# fixture `rabbitmq` and find the node's port in ${PROJECT_BINARY_DIR}/rabbitmq-broker/port
# (or the directory named by PELLORAN_RABBITMQ_DIR).
set(pelloran_rabbitmq_dir ${PROJECT_BINARY_DIR}/rabbitmq-broker)
add_test(NAME rabbitmq_broker_start
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/rabbitmq-broker start ${pelloran_rabbitmq_dir})
set_tests_properties(rabbitmq_broker_start PROPERTIES FIXTURES_SETUP rabbitmq TIMEOUT 180 LABELS broker)
add_test(NAME rabbitmq_broker_stop
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/rabbitmq-broker stop ${pelloran_rabbitmq_dir})
set_tests_properties(rabbitmq_broker_stop PROPERTIES FIXTURES_CLEANUP rabbitmq TIMEOUT 60 LABELS broker)

# An interrupted start of a node of its own (what the demo does on Ctrl+C) leaves nothing running.
add_test(NAME rabbitmq_broker_interrupted_start
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/rabbitmq_broker_interrupt_test.sh)
set_tests_properties(rabbitmq_broker_interrupted_start PROPERTIES TIMEOUT 90 LABELS broker)
