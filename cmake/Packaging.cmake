# Install layout and the Debian package. Build a package with scripts/package.sh, which
# configures with CMAKE_INSTALL_PREFIX=/usr so that the program, the unit and the logrotate file
# land where Debian keeps them (/usr/sbin, /usr/lib/systemd/system, /etc/logrotate.d).
include(GNUInstallDirs)

set(MHAVEN_DOCDIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/mhavennode)

# The unit names the program by its installed path.
file(READ ${CMAKE_SOURCE_DIR}/packaging/mhavennode.service _unit)
string(REPLACE "/usr/sbin/mhavennode" "${CMAKE_INSTALL_FULL_SBINDIR}/mhavennode" _unit "${_unit}")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/packaging/mhavennode.service CONTENT "${_unit}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/mhavennode.service)

install(FILES ${CMAKE_BINARY_DIR}/packaging/mhavennode.service DESTINATION lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/logrotate/mhavennode
        DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/tmpfiles.d/mhavennode.conf DESTINATION lib/tmpfiles.d)
# Manual pages, compressed as Debian keeps them.
set(_man_gz)
foreach(_page mhavennode.8 mhavennode.conf.5)
  string(REGEX MATCH "[0-9]$" _section ${_page})
  set(_gz ${CMAKE_BINARY_DIR}/man/${_page}.gz)
  add_custom_command(OUTPUT ${_gz}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh
                             ${CMAKE_SOURCE_DIR}/packaging/man/${_page} ${_gz}
                     DEPENDS ${CMAKE_SOURCE_DIR}/packaging/man/${_page} VERBATIM)
  list(APPEND _man_gz ${_gz})
  install(FILES ${_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section})
endforeach()
add_custom_target(manpages ALL DEPENDS ${_man_gz})

install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${MHAVEN_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/mhavennode.conf.example DESTINATION ${MHAVEN_DOCDIR} OPTIONAL)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright DESTINATION ${MHAVEN_DOCDIR})

# The package's version and changelog name the commit it was built from (cmake/PackageVersion.cmake);
# the maintainer is whoever builds it, given at configure time.
include(${CMAKE_CURRENT_LIST_DIR}/PackageVersion.cmake)
mhaven_package_version()
# Earlier packages took their version from the build time (2026.07.16.1337), which sorts after
# every version from the checkout; the epoch lets those installations upgrade.
set(MHAVEN_PACKAGE_EPOCH 1)
set(MHAVEN_PACKAGE_FULL_VERSION "${MHAVEN_PACKAGE_EPOCH}:${MHAVEN_PACKAGE_VERSION}")
set(MHAVEN_MAINTAINER "" CACHE STRING
    "Maintainer field of the Debian package, as \"Name <address>\" (scripts/package.sh sets it)")
set(_maintainer "${MHAVEN_MAINTAINER}")
if(NOT _maintainer)
  set(_maintainer "unset <unset@invalid>")
endif()
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
set(_changelog_gz ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${_changelog_gz}
                   COMMAND sh -c "gzip -9n -c \"$1\" > \"$2\"" sh ${CMAKE_BINARY_DIR}/packaging/changelog ${_changelog_gz}
                   DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog VERBATIM)
add_custom_target(changelog ALL DEPENDS ${_changelog_gz})
install(FILES ${_changelog_gz} DESTINATION ${MHAVEN_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME mhavennode)
set(CPACK_PACKAGE_VERSION ${MHAVEN_PACKAGE_VERSION})
set(CPACK_DEBIAN_PACKAGE_EPOCH ${MHAVEN_PACKAGE_EPOCH})
set(CPACK_PACKAGE_CONTACT "${_maintainer}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps BIND's secondary zones in step with the mHaven controller")
set(CPACK_PACKAGE_DESCRIPTION
    "mhavennode polls the mHaven controller over HTTPS, keeps one master per zone,
writes the zones include file that BIND loads, activates it with rndc and asks
BIND to retransfer the zones whose master changed.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
# Named as Debian names its files: without the epoch (a colon in a file name troubles scp and
# URLs).
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE _arch OUTPUT_STRIP_TRAILING_WHITESPACE)
set(CPACK_DEBIAN_FILE_NAME "mhavennode_${MHAVEN_PACKAGE_VERSION}_${_arch}.deb")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Library dependencies (libcurl4, libc-ares2, libfmt9, libstdc++6, ...) come from
# dpkg-shlibdeps; these are the programs the daemon runs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "bind9, bind9-utils, iputils-ping, procps, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
