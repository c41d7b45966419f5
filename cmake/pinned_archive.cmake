# pelloran_check_pinned_archive(<file> <sha256>): stops the configure (or the build step that
# calls it) when the file is missing or its SHA-256 is not the pinned one, naming both hashes.
# As a script it does the same for one file:
#   cmake -DARCHIVE=<file> -DSHA256=<hash> -P cmake/pinned_archive.cmake
function(pelloran_check_pinned_archive file expected)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "The source archive ${file} is missing: run scripts/setup to fetch it "
                        "(should Debian have moved to another revision, pin that one in "
                        "cmake/ngtcp2.cmake in its place)")
  endif()
  file(SHA256 ${file} actual)
  if(NOT actual STREQUAL expected)
    message(FATAL_ERROR "The source archive ${file} is not the one this build is pinned to: "
                        "its SHA-256 is ${actual}, expected ${expected} (cmake/ngtcp2.cmake). "
                        "Delete it and run scripts/setup to fetch it again.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  pelloran_check_pinned_archive("${ARCHIVE}" "${SHA256}")
endif()
