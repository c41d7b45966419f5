# What `cmake --install` puts in place, and the Debian package `cpack -G DEB` makes of it: the
# program in bin/ and the example settings in share/doc/pelloran/. The program's own libraries
# and ngtcp2 are linked in statically; the package depends on the shared libraries it links,
# as dpkg-shlibdeps finds them in the installed binary.
install(FILES ${PROJECT_SOURCE_DIR}/pelloran.example.toml DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_PACKAGE_NAME pelloran)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Live, scrolling table of trading alerts in a terminal")
set(CPACK_PACKAGE_DESCRIPTION
    "Shows the alerts of an AMQP broker, a WebSocket or a QUIC feed as a table redrawn in place.")
set(CPACK_PACKAGE_CONTACT "Pelloran developers <pelloran@localhost>")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
