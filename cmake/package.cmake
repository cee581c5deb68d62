# The installed layout and the Debian package:
#   bin/lodgeway
#   share/lodgeway/docs-assets/            the /docs viewer's files (found from the binary)
#   share/lodgeway/lodgeway.env.example    .env.example, the settings with their defaults
#   share/doc/lodgeway/                    README, the example access policy
#   share/doc/lodgeway/copyright, changelog.gz
#   share/man/man8/lodgeway.8.gz           made by help2man from --help (when it is installed)
#   lib/systemd/system/lodgeway.service    reads /etc/lodgeway/lodgeway.env
# The package's postinst creates that env file from the example when it is missing. Package
# with CMAKE_INSTALL_PREFIX=/usr (scripts/package does), so the unit names /usr/bin/lodgeway.
include(GNUInstallDirs)

install(TARGETS lodgeway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_BINARY_DIR}/docs-assets/ DESTINATION ${CMAKE_INSTALL_DATADIR}/lodgeway/docs-assets
        OPTIONAL)
install(FILES README.md deploy/access-policy.example.json DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES .env.example DESTINATION ${CMAKE_INSTALL_DATADIR}/lodgeway RENAME lodgeway.env.example)

install(FILES deploy/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog as Debian keeps it for a native package; -n leaves the time out of the gzip
# header, so the same sources give the same package.
configure_file(deploy/debian/changelog ${CMAKE_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/debian/changelog.gz
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/debian/changelog > ${CMAKE_BINARY_DIR}/debian/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog VERBATIM)
add_custom_target(debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/debian/changelog.gz)
install(FILES ${CMAKE_BINARY_DIR}/debian/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# lodgeway(8), made from what already says it: the command words from the binary's --help,
# every setting from .env.example's comments, the files and signals from deploy/lodgeway.h2m.
# scripts/package installs help2man.
find_program(LW_HELP2MAN help2man)
if(LW_HELP2MAN)
  set(lw_man_page ${CMAKE_BINARY_DIR}/lodgeway.8.gz)
  set(lw_man_settings ${CMAKE_BINARY_DIR}/lodgeway-settings.h2m)
  add_custom_command(OUTPUT ${lw_man_settings}
    COMMAND awk -f ${PROJECT_SOURCE_DIR}/deploy/man-environment.awk ${PROJECT_SOURCE_DIR}/.env.example
            > ${lw_man_settings}
    DEPENDS ${PROJECT_SOURCE_DIR}/deploy/man-environment.awk ${PROJECT_SOURCE_DIR}/.env.example
    VERBATIM)
  add_custom_command(OUTPUT ${lw_man_page}
    COMMAND sh -c "\"$1\" --no-info --section=8 --include=\"$2\" --include=\"$3\" --no-discard-stderr \"$4\" | gzip -9n > \"$5\""
            sh ${LW_HELP2MAN} ${PROJECT_SOURCE_DIR}/deploy/lodgeway.h2m ${lw_man_settings}
            $<TARGET_FILE:lodgeway> ${lw_man_page}
    DEPENDS lodgeway ${PROJECT_SOURCE_DIR}/deploy/lodgeway.h2m ${lw_man_settings}
    COMMENT "Making lodgeway(8)" VERBATIM)
  add_custom_target(man_page ALL DEPENDS ${lw_man_page})
  install(FILES ${lw_man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endif()

configure_file(deploy/lodgeway.service ${CMAKE_BINARY_DIR}/lodgeway.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/lodgeway.service DESTINATION lib/systemd/system)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lodgeway)
set(CPACK_PACKAGE_VENDOR "Lodgeway")
set(CPACK_PACKAGE_CONTACT "Lodgeway developers <dev@lodgeway.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "JSON API back-end of the Lodgeway property-rental app")
# The extended description: CPack indents each line and writes an empty one as " .".
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The service behind the Lodgeway web and mobile clients: a JSON API
under /api/v1/ for properties, rooms, prices and pictures, bookings,
payments, complaints, room services and room moves, and the accounts
behind them, with password and Google sign-in and revocable tokens.

It keeps its data in PostgreSQL, MariaDB or an SQLite file, and uploaded
files in a Google Cloud Storage or S3-compatible bucket or a local
folder. The package runs it as a hardened systemd service with its
settings in /etc/lodgeway/lodgeway.env; it serves health, readiness and
Prometheus metrics beside the API.")
# The installed binary carries no symbols (the build folder's copy keeps them).
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
# Depends: from the shared libraries the binary links (libpq5, libmariadb3, libsqlite3-0,
# libssl3, libcurl4, libmagic1, libcrypt1, ...), as dpkg-shlibdeps names them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The maintainer scripts enable, stop and restart the unit through deb-systemd-helper and
# deb-systemd-invoke, as dh_installsystemd's do.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "init-system-helpers (>= 1.54~)")
configure_file(deploy/debian/postinst ${CMAKE_BINARY_DIR}/debian/postinst @ONLY)
configure_file(deploy/debian/prerm ${CMAKE_BINARY_DIR}/debian/prerm COPYONLY)
configure_file(deploy/debian/postrm ${CMAKE_BINARY_DIR}/debian/postrm COPYONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_BINARY_DIR}/debian/postinst
    ${CMAKE_BINARY_DIR}/debian/prerm ${CMAKE_BINARY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
