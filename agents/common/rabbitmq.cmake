# The broker layer: one I/O thread per AMQP connection (rabbitmq-c is synchronous and a
# connection must stay on one thread), awaited from coroutines; the channel pool on top, and
# the exchange, queue and binding operations of the broker topology.
pelloran_module(NAME quorvalin_common_rabbitmq
  INCLUDE ${CMAKE_CURRENT_SOURCE_DIR}/include
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/src/async_shared_mutex.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/amqp_connection.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rabbitmq_channel.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/delivery_stream.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/known_exchanges.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rabbitmq_pool.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rabbitmq_exchanges.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rabbitmq_queues.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rabbitmq_binding_repair.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/src/rabbitmq_consumer_queue.cpp
  DEPS quorvalin_common_error quorvalin_common_url rabbitmq::rabbitmq OpenSSL::SSL
       Boost::headers Threads::Threads fmt::fmt)
target_link_libraries(quorvalin_common INTERFACE quorvalin_common_rabbitmq)

pelloran_test(NAME quorvalin_common_rabbitmq_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/known_exchanges_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/async_shared_mutex_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/rabbitmq_connect_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/rabbitmq_refusal_test.cpp
  DEPS quorvalin_common_rabbitmq
  LABELS unit)
if(TARGET quorvalin_common_rabbitmq_tests)
  # The refusal test reads the classification helpers of the module's sources.
  target_include_directories(quorvalin_common_rabbitmq_tests PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/src)
endif()

# Against the loopback broker of the `rabbitmq` fixture.
pelloran_test(NAME quorvalin_common_rabbitmq_broker_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/rabbitmq_pool_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/rabbitmq_topology_test.cpp
          ${CMAKE_CURRENT_SOURCE_DIR}/tests/rabbitmq_consume_test.cpp
  DEPS quorvalin_common_rabbitmq
  LABELS broker
  FIXTURES rabbitmq)

# These close every connection of the broker: nothing else may run beside them.
pelloran_test(NAME quorvalin_common_rabbitmq_fault_tests
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/rabbitmq_fault_test.cpp
  DEPS quorvalin_common_rabbitmq
  LABELS broker
  FIXTURES rabbitmq
  SERIAL)
