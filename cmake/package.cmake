# The installed layout and the Debian package:
#   bin/lodgeway
#   share/lodgeway/docs-assets/            the /docs viewer's files (found from the binary)
#   share/lodgeway/lodgeway.env.example    .env.example, the settings with their defaults
#   share/doc/lodgeway/                    README, the example access policy
#   lib/systemd/system/lodgeway.service    reads /etc/lodgeway/lodgeway.env
# The package's postinst creates that env file from the example when it is missing. Package
# with CMAKE_INSTALL_PREFIX=/usr (scripts/package does), so the unit names /usr/bin/lodgeway.
include(GNUInstallDirs)

install(TARGETS lodgeway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_BINARY_DIR}/docs-assets/ DESTINATION ${CMAKE_INSTALL_DATADIR}/lodgeway/docs-assets
        OPTIONAL)
install(FILES README.md deploy/access-policy.example.json DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES .env.example DESTINATION ${CMAKE_INSTALL_DATADIR}/lodgeway RENAME lodgeway.env.example)

configure_file(deploy/lodgeway.service ${CMAKE_BINARY_DIR}/lodgeway.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/lodgeway.service DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lodgeway)
set(CPACK_PACKAGE_VENDOR "Lodgeway")
set(CPACK_PACKAGE_CONTACT "Lodgeway developers <dev@lodgeway.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "JSON API back-end of the Lodgeway property-rental app")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
# Depends: from the shared libraries the binary links (libpq5, libmariadb3, libsqlite3-0,
# libssl3, libcurl4, libmagic1, libcrypt1, ...), as dpkg-shlibdeps names them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
configure_file(deploy/debian/postinst ${CMAKE_BINARY_DIR}/debian/postinst @ONLY)
configure_file(deploy/debian/postrm ${CMAKE_BINARY_DIR}/debian/postrm COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/postinst
    ${CMAKE_BINARY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
