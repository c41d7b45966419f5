# The broker feed: the consumer queue's session loop, the hand-over of evaluated alerts and the
# binding maintenance beside it.
pelloran_module(NAME pelloran_core_consumer
  INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/broker_feed.cpp
  DEPS pelloran_core_feed quorvalin_common_rabbitmq quorvalin_common_records
       quorvalin_common_error Boost::headers Threads::Threads)
target_link_libraries(pelloran_core INTERFACE pelloran_core_consumer)

# Against the loopback broker of the `rabbitmq` fixture.
pelloran_test(NAME pelloran_core_consumer_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/consumer_test.cpp
  DEPS pelloran_core_consumer
  LABELS broker
  FIXTURES rabbitmq)
if(TARGET pelloran_core_consumer_tests)
  target_include_directories(pelloran_core_consumer_tests PRIVATE
    ${PROJECT_SOURCE_DIR}/agents/common/tests)
endif()

# These close every connection of the broker or restart it: nothing else may run beside them.
pelloran_test(NAME pelloran_core_consumer_fault_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/consumer_fault_test.cpp
  DEPS pelloran_core_consumer
  LABELS broker
  FIXTURES rabbitmq
  TIMEOUT 120
  SERIAL)
if(TARGET pelloran_core_consumer_fault_tests)
  target_include_directories(pelloran_core_consumer_fault_tests PRIVATE
    ${PROJECT_SOURCE_DIR}/agents/common/tests)
endif()
