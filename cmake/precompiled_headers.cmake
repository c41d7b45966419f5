# Precompiled headers: Asio, Beast, GoogleTest, fmt and spdlog make up most of what every unit
# that includes them parses, and the three g++ trees of scripts/test compile the same units, so
# each target that includes them parses them once, into its precompiled header, instead of once
# per unit. Only headers of libraries not our own go in, so that a change to ours rebuilds
# exactly what includes it. A unit still includes what it uses: the precompiled header is a
# cache, not a way to leave an #include out (a build with -DPELLORAN_PCH=OFF shows any that is
# missing).
#
# With ccache, a unit built on a precompiled header is cached only under
# `sloppiness = pch_defines,time_macros` (ccache's own setting); without it ccache compiles it
# every time.
option(PELLORAN_PCH "Precompile the headers of Asio, Beast, GoogleTest, fmt and spdlog" ON)

# What a unit on Boost.Asio's coroutines includes, and the log facade's fmt and spdlog.
set(pelloran_pch_asio
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/bind_executor.hpp> <boost/asio/co_spawn.hpp> <boost/asio/deferred.hpp>
  <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/experimental/parallel_group.hpp> <boost/asio/io_context.hpp>
  <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp> <boost/asio/post.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp> <boost/asio/use_future.hpp>)
set(pelloran_pch_log <fmt/format.h> <spdlog/spdlog.h>)
set(pelloran_pch_beast
  <boost/asio/ssl.hpp> <boost/beast/core.hpp> <boost/beast/ssl.hpp> <boost/beast/websocket.hpp>
  <boost/beast/websocket/ssl.hpp>)
set(pelloran_pch_gtest <gtest/gtest.h> <gmock/gmock.h>)

# pelloran_precompile(<target> <set>...): the target's units are built on a precompiled header
# of these sets (asio, log, beast), made with the target's own flags. A module includes in its
# sets only what most of its units include.
function(pelloran_precompile target)
  if(NOT PELLORAN_PCH)
    return()
  endif()
  set(headers "")
  foreach(set IN LISTS ARGN)
    list(APPEND headers ${pelloran_pch_${set}})
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# The test programs share one precompiled header of GoogleTest and Asio (pelloran_test_pch),
# made once per tree: what their units include besides differs, but none of it is in there, so
# their flags and definitions agree on everything it holds (-Winvalid-pch, an error under
# PELLORAN_WERROR, would say otherwise).
function(pelloran_test_pch_target)
  if(NOT PELLORAN_PCH OR TARGET pelloran_test_pch)
    return()
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/pelloran_test_pch.cpp "// The test programs' precompiled header.\n")
  add_library(pelloran_test_pch STATIC ${CMAKE_BINARY_DIR}/pelloran_test_pch.cpp)
  target_link_libraries(pelloran_test_pch PRIVATE GTest::gtest GTest::gmock Boost::headers
                                                  Threads::Threads pelloran_warnings)
  pelloran_test_flags(pelloran_test_pch)
  target_precompile_headers(pelloran_test_pch PRIVATE ${pelloran_pch_gtest} ${pelloran_pch_asio})
endfunction()

function(pelloran_test_precompile target)
  if(PELLORAN_PCH)
    pelloran_test_pch_target()
    target_precompile_headers(${target} REUSE_FROM pelloran_test_pch)
  endif()
endfunction()
