# ngtcp2 0.12.1, built from Debian's own source package with a fix of ours and linked statically:
# the library Debian 12 ships never frees a finished server stream, so a long QUIC feed grew
# without bound. scripts/setup fetches the source into third_party/ngtcp2/downloads.
#
# Defines ngtcp2::ngtcp2_gnutls: the core library, its GnuTLS crypto helper and GnuTLS.
include(ExternalProject)

set(ngtcp2_downloads ${PROJECT_SOURCE_DIR}/third_party/ngtcp2/downloads)
file(GLOB ngtcp2_orig ${ngtcp2_downloads}/ngtcp2_0.12.1+dfsg.orig.tar.xz)
file(GLOB ngtcp2_debian ${ngtcp2_downloads}/ngtcp2_0.12.1+dfsg-*.debian.tar.xz)
if(NOT ngtcp2_orig OR NOT ngtcp2_debian)
  message(FATAL_ERROR "The ngtcp2 source package is not in ${ngtcp2_downloads}: run scripts/setup")
endif()
# The newest Debian revision, should several have been fetched over time.
list(SORT ngtcp2_debian)
list(GET ngtcp2_debian -1 ngtcp2_debian)
set(ngtcp2_patches ${PROJECT_SOURCE_DIR}/third_party/ngtcp2/remote-uni-stream-fin-acked.patch)

pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls>=3.7)

set(ngtcp2_prefix ${CMAKE_BINARY_DIR}/_deps/ngtcp2)
set(ngtcp2_lib ${ngtcp2_prefix}/lib/libngtcp2_static.a)
set(ngtcp2_crypto_lib ${ngtcp2_prefix}/lib/libngtcp2_crypto_gnutls_static.a)
ExternalProject_Add(ngtcp2_build
  PREFIX ${ngtcp2_prefix}/build
  INSTALL_DIR ${ngtcp2_prefix}
  URL ${ngtcp2_orig}
  DOWNLOAD_EXTRACT_TIMESTAMP TRUE
  PATCH_COMMAND ${CMAKE_COMMAND} -DDEBIAN_TARBALL=${ngtcp2_debian} "-DPATCHES=${ngtcp2_patches}"
                -P ${PROJECT_SOURCE_DIR}/third_party/ngtcp2/apply_patches.cmake
  # A library of someone else's: built the same way in every tree, without our warnings or
  # sanitizers; the position-independent code lets it link into anything.
  CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release
             -DCMAKE_C_COMPILER=${CMAKE_C_COMPILER}
             -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
             -DCMAKE_INSTALL_LIBDIR=lib
             -DCMAKE_POSITION_INDEPENDENT_CODE=ON
             -DENABLE_GNUTLS=ON -DENABLE_OPENSSL=OFF
             -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF
             -DBUILD_TESTING=OFF
  BUILD_BYPRODUCTS ${ngtcp2_lib} ${ngtcp2_crypto_lib}
  LOG_CONFIGURE TRUE LOG_BUILD TRUE LOG_INSTALL TRUE LOG_OUTPUT_ON_FAILURE TRUE)
# The patches are part of the build: a change to one unpacks, patches and builds the library again.
ExternalProject_Add_StepDependencies(ngtcp2_build download ${ngtcp2_patches}
  ${PROJECT_SOURCE_DIR}/third_party/ngtcp2/apply_patches.cmake)

# The headers exist only once the library is built; an imported target needs the folder now.
file(MAKE_DIRECTORY ${ngtcp2_prefix}/include)

add_library(ngtcp2_core STATIC IMPORTED GLOBAL)
set_target_properties(ngtcp2_core PROPERTIES IMPORTED_LOCATION ${ngtcp2_lib})
add_library(ngtcp2_crypto_gnutls STATIC IMPORTED GLOBAL)
set_target_properties(ngtcp2_crypto_gnutls PROPERTIES IMPORTED_LOCATION ${ngtcp2_crypto_lib})

add_library(ngtcp2_gnutls INTERFACE)
add_library(ngtcp2::ngtcp2_gnutls ALIAS ngtcp2_gnutls)
add_dependencies(ngtcp2_gnutls ngtcp2_build)
# Our headers before the system's (should Debian's ngtcp2 headers be installed too), and as a
# library's headers: their warnings are not ours.
target_include_directories(ngtcp2_gnutls SYSTEM BEFORE INTERFACE ${ngtcp2_prefix}/include)
target_compile_definitions(ngtcp2_gnutls INTERFACE NGTCP2_STATICLIB)
# The crypto helper calls into the core library, so it comes first.
target_link_libraries(ngtcp2_gnutls INTERFACE ngtcp2_crypto_gnutls ngtcp2_core PkgConfig::GNUTLS)
