# pelloran_warnings: the warnings every target of ours is built with, as an interface target that
# each one links (pelloran_module, pelloran_test, pelloran_fuzz and the programs name it), so
# that a library built in this tree but not ours does not take them, and a target's warnings
# can be read off its links. pelloran_check_warnings() at the end of the top CMakeLists.txt
# stops the configure when a target that compiles our sources does not link it.
add_library(pelloran_warnings INTERFACE)
target_compile_options(pelloran_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wnull-dereference)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports std::variant and std::optional members as maybe-uninitialized once the
  # optimiser and the sanitizers inline them, and Asio's coroutine frame allocator (its own
  # matching operator new and delete) as mismatched; both reports are false and vary with -O level.
  target_compile_options(pelloran_warnings INTERFACE -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
  # At -O2 g++ 12 inlines Boost.Asio's scheduler and thread pool and libstdc++'s shared_ptr far
  # enough to report null dereferences on paths that cannot run; every report of an optimised
  # build is in those headers. The warning stays on where it reports our own code: the
  # sanitizer and debug builds.
  target_compile_options(pelloran_warnings INTERFACE
    $<$<CONFIG:Release,RelWithDebInfo>:-Wno-null-dereference>)
  if(PELLORAN_TSAN)
    # g++ 12 warns that ThreadSanitizer does not model std::atomic_thread_fence, which
    # Boost.Asio's reference counts use (detail/atomic_count.hpp): the warning is about Boost's
    # header, and what it could cause shows as a report on Boost's own objects (tests/tsan.supp
    # says which are theirs). With ThreadSanitizer's instrumentation g++ 12 also reports null
    # dereferences in Boost.Asio's executor comparison (io_context.hpp, any_executor.hpp) on
    # paths that cannot run, as it does in the optimised builds; the sanitizer tree keeps the
    # warning for our own code.
    target_compile_options(pelloran_warnings INTERFACE -Wno-tsan -Wno-null-dereference)
  endif()
endif()
if(PELLORAN_WERROR)
  target_compile_options(pelloran_warnings INTERFACE -Werror)
endif()

# Every target below the given folders that compiles sources (a library, an executable) links
# pelloran_warnings, directly.
function(pelloran_check_warnings)
  foreach(dir IN LISTS ARGN)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        get_target_property(links ${target} LINK_LIBRARIES)
        if(NOT "pelloran_warnings" IN_LIST links)
          message(FATAL_ERROR "${target} (${dir}) does not link pelloran_warnings: add it to its "
                              "target_link_libraries (cmake/warnings.cmake)")
        endif()
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    pelloran_check_warnings(${subdirs})
  endforeach()
endfunction()
