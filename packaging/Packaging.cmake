# Installation beyond the binary (man page, systemd units, example instance
# file, documents, the WireGuard recipe) and the Debian package that
# `cpack -G DEB` builds from it.

# Debian keeps system units under /lib/systemd/system; the path is absolute,
# so it stays the same under any install prefix (DESTDIR still applies).
set(ORVELIN_SYSTEMD_UNIT_DIR "/lib/systemd/system" CACHE PATH "Directory for the systemd units")

# Debian installs man pages compressed, with no name or time stamp inside.
find_program(ORVELIN_GZIP gzip REQUIRED)
set(ORVELIN_MAN_GZ ${CMAKE_CURRENT_BINARY_DIR}/orvelin.8.gz)
add_custom_command(OUTPUT ${ORVELIN_MAN_GZ}
  COMMAND ${ORVELIN_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/man/orvelin.8 > ${ORVELIN_MAN_GZ}
  DEPENDS ${PROJECT_SOURCE_DIR}/man/orvelin.8
  COMMENT "Compressing the man page")
add_custom_target(orvelin_man ALL DEPENDS ${ORVELIN_MAN_GZ})

# The package's maintainer, for the control file and the changelog. The
# default names no person: its domain is one reserved never to resolve
# (.invalid), so it is no address anyone could write to. Whoever
# distributes the package sets their own:
#   cmake -DORVELIN_PACKAGE_MAINTAINER="Your Name <you@example.org>" ...
set(ORVELIN_PACKAGE_MAINTAINER "Orvelin maintainers <maintainers@orvelin.invalid>" CACHE STRING
  "Maintainer of the Debian package, as Name <address>")

# The package's changelog. The package is built from the source tree itself,
# so it is a native Debian package (its version has no Debian revision), and
# its one changelog is changelog.gz, not changelog.Debian.gz.
set(ORVELIN_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/changelog)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${ORVELIN_CHANGELOG} @ONLY)
set(ORVELIN_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${ORVELIN_CHANGELOG_GZ}
  COMMAND ${ORVELIN_GZIP} -9 -n -c ${ORVELIN_CHANGELOG} > ${ORVELIN_CHANGELOG_GZ}
  DEPENDS ${ORVELIN_CHANGELOG}
  COMMENT "Compressing the changelog")
add_custom_target(orvelin_changelog ALL DEPENDS ${ORVELIN_CHANGELOG_GZ})

# The documents of docs/, compressed as Debian compresses documentation
# larger than 4 KiB (each of them is), without name or time stamp inside.
file(GLOB ORVELIN_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
set(ORVELIN_DOCS_GZ "")
foreach(doc IN LISTS ORVELIN_DOCS)
  get_filename_component(name ${doc} NAME)
  set(doc_gz ${CMAKE_CURRENT_BINARY_DIR}/doc/${name}.gz)
  add_custom_command(OUTPUT ${doc_gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/doc
    COMMAND ${ORVELIN_GZIP} -9 -n -c ${doc} > ${doc_gz}
    DEPENDS ${doc}
    COMMENT "Compressing docs/${name}")
  list(APPEND ORVELIN_DOCS_GZ ${doc_gz})
endforeach()
add_custom_target(orvelin_docs ALL DEPENDS ${ORVELIN_DOCS_GZ})

install(FILES ${ORVELIN_MAN_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
# orvelin-console, the console of a running service, and
# orvelin-wireguard-underlay, the WireGuard recipe, are documented in
# orvelin(8); their pages are links to that one.
foreach(page orvelin-console orvelin-wireguard-underlay)
  file(CREATE_LINK orvelin.8.gz ${CMAKE_CURRENT_BINARY_DIR}/${page}.8.gz SYMBOLIC)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${page}.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
endforeach()
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/orvelin-console DESTINATION ${CMAKE_INSTALL_SBINDIR})
# The recipe that sets up one site over WireGuard (docs/wireguard.md).
install(PROGRAMS ${PROJECT_SOURCE_DIR}/scripts/wireguard-underlay.sh DESTINATION ${CMAKE_INSTALL_SBINDIR}
  RENAME orvelin-wireguard-underlay)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/orvelin@.service ${PROJECT_SOURCE_DIR}/packaging/orvelin@.socket
  DESTINATION ${ORVELIN_SYSTEMD_UNIT_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/example.conf ${PROJECT_SOURCE_DIR}/packaging/copyright
  ${ORVELIN_CHANGELOG_GZ} ${ORVELIN_DOCS_GZ}
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Bash completion, which bash-completion loads when the command is first
# completed: interfaces for orvelin, instances and commands for
# orvelin-console.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/bash-completion/orvelin
  ${PROJECT_SOURCE_DIR}/packaging/bash-completion/orvelin-console
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME orvelin)
# The instance files' directory, which the units name (EnvironmentFile=).
install(DIRECTORY DESTINATION /etc/orvelin)

# A stripped install (cmake --install --strip, and cpack, which strips)
# also drops what Debian's dh_strip drops besides the symbols: the
# compilers' .comment and the .note section.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
      --strip-unneeded \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}/orvelin\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvelin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ORVELIN_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "layer-2 tunnel of one network interface to one peer over UDP")
set(CPACK_PACKAGE_DESCRIPTION
  "Orvelin bridges one local network interface to one remote peer: every frame\nthe interface takes in travels as one UDP datagram, every datagram from the\npeer goes onto the interface. It runs under systemd as a least-privilege\nservice, one instance per interface.")
# The licence: MIT. A Debian control file has no field for it; Debian looks
# in /usr/share/doc/orvelin/copyright (packaging/copyright, in the
# machine-readable format, with the licence's full text). Other CPack
# generators show the file itself.
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# dpkg-shlibdeps derives the run-time dependencies (liburing2 among them)
# from the binary's libraries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# orvelin-wireguard-underlay runs wg; the tunnel itself needs nothing of it.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireguard-tools")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/packaging/postinst ${PROJECT_SOURCE_DIR}/packaging/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
