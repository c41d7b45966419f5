# The publisher and the plain rabbitmq-c consumer (the anchor) of the broker row of
# bench/feeds.sh.
add_executable(amqp_bench_peer ${CMAKE_CURRENT_LIST_DIR}/amqp_bench_peer.cpp)
target_link_libraries(amqp_bench_peer PRIVATE rabbitmq::rabbitmq)
