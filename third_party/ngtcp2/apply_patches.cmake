# Runs in the extracted ngtcp2 source: unpacks Debian's packaging beside it, applies Debian's own
# patch series in order, then ours.
#   cmake -DDEBIAN_TARBALL=<file> -DDEBIAN_SHA256=<hash> -DPATCHES=<file;...> -P apply_patches.cmake

function(apply_patch file)
  execute_process(COMMAND patch -p1 --forward --batch -i ${file}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ngtcp2: ${file} does not apply:\n${out}")
  endif()
endfunction()

# The configure checked the archive too; this holds for a build that runs after it was changed.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/pinned_archive.cmake)
pelloran_check_pinned_archive(${DEBIAN_TARBALL} ${DEBIAN_SHA256})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${DEBIAN_TARBALL} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "ngtcp2: cannot unpack ${DEBIAN_TARBALL}")
endif()
if(EXISTS debian/patches/series)
  file(STRINGS debian/patches/series series REGEX "^[^#]")
  foreach(entry IN LISTS series)
    string(STRIP "${entry}" entry)
    # A series line may carry options after the file name (such as -p1); the level is always 1.
    string(REGEX REPLACE "[ \t].*" "" entry "${entry}")
    if(entry)
      apply_patch(${CMAKE_CURRENT_SOURCE_DIR}/debian/patches/${entry})
    endif()
  endforeach()
endif()
foreach(file IN LISTS PATCHES)
  apply_patch(${file})
endforeach()
