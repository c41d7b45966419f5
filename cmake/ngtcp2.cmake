# ngtcp2 0.12.1, built from Debian's own source package with a fix of ours and linked statically:
# the library Debian 12 ships never frees a finished server stream, so a long QUIC feed grew
# without bound. scripts/setup fetches the source into third_party/ngtcp2/downloads.
#
# Defines ngtcp2::ngtcp2_gnutls: the core library, its GnuTLS crypto helper and GnuTLS.
include(ExternalProject)

set(ngtcp2_downloads ${PROJECT_SOURCE_DIR}/third_party/ngtcp2/downloads)
# The two archives of Debian 12's source package and their SHA-256, as its .dsc lists them: the
# build takes these and no others, so a changed or substituted archive stops the configure
# instead of being built into the program. A new Debian revision is taken by changing the name
# and the hash here (the patches must still apply).
set(ngtcp2_orig ${ngtcp2_downloads}/ngtcp2_0.12.1+dfsg.orig.tar.xz)
set(ngtcp2_orig_sha256 b327a39b1a7510554542602656c4844e1c6c3fe51df34d10cc5792dfcd2043a3)
set(ngtcp2_debian ${ngtcp2_downloads}/ngtcp2_0.12.1+dfsg-1+deb12u1.debian.tar.xz)
set(ngtcp2_debian_sha256 a6ca965520533abe7b95685e885688bdb19587119c4f8277c211e62aa1fdb1fd)
include(${CMAKE_CURRENT_LIST_DIR}/pinned_archive.cmake)
foreach(archive IN ITEMS orig debian)
  pelloran_check_pinned_archive(${ngtcp2_${archive}} ${ngtcp2_${archive}_sha256})
  # A changed archive configures again, and so meets the check.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ngtcp2_${archive}})
endforeach()
set(ngtcp2_patches ${PROJECT_SOURCE_DIR}/third_party/ngtcp2/remote-uni-stream-fin-acked.patch)

pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls>=3.7)

set(ngtcp2_prefix ${CMAKE_BINARY_DIR}/_deps/ngtcp2)
set(ngtcp2_lib ${ngtcp2_prefix}/lib/libngtcp2_static.a)
set(ngtcp2_crypto_lib ${ngtcp2_prefix}/lib/libngtcp2_crypto_gnutls_static.a)
ExternalProject_Add(ngtcp2_build
  PREFIX ${ngtcp2_prefix}/build
  INSTALL_DIR ${ngtcp2_prefix}
  URL ${ngtcp2_orig}
  URL_HASH SHA256=${ngtcp2_orig_sha256}
  DOWNLOAD_EXTRACT_TIMESTAMP TRUE
  PATCH_COMMAND ${CMAKE_COMMAND} -DDEBIAN_TARBALL=${ngtcp2_debian}
                -DDEBIAN_SHA256=${ngtcp2_debian_sha256} "-DPATCHES=${ngtcp2_patches}"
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
