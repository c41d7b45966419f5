# The C++ QUIC server of bench/, for the one test the npm server cannot serve: a stateless reset.
include(${PROJECT_SOURCE_DIR}/bench/quic_flood_peer.cmake)
