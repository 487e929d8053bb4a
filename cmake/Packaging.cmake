# Install layout and the Debian packages, one per install component.
#
# Component "client", package rosterctl:
#   bin/rosterctl                                  (installed by src/)
#   share/man/man1/rosterctl.1.gz
#   share/bash-completion/completions/rosterctl
#   lib/systemd/system/rosterctl-discover.{service,timer}
#   share/doc/rosterctl/rosterctl.default          (example /etc/default/rosterctl)
#   share/doc/rosterctl/{copyright,changelog.gz}
#   /etc/default/rosterctl                         (prefix /usr only, see below)
#
# Component "server", package hwrosterd:
#   sbin/hwrosterd                                 (installed by src/)
#   sbin/hwroster-ca                               (the site's authority)
#   share/man/man8/hwrosterd.8.gz, hwroster-ca.8.gz
#   lib/systemd/system/hwrosterd.service
#   share/doc/hwrosterd/hwrosterd.default          (example /etc/default/hwrosterd)
#   share/doc/hwrosterd/{copyright,changelog.gz}
#   /etc/default/hwrosterd                         (prefix /usr only, see below)
#
# The services read /etc/default/rosterctl and (if present)
# /etc/default/hwrosterd whatever the prefix. An install to /usr, and so the
# packages (where they are conffiles: kept on remove, gone on purge), puts the
# example there unless a file is there already; an install to another prefix
# leaves /etc alone, and the operator copies the example.

include(GNUInstallDirs)

set(ROSTERCTL_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Directory for the systemd units, relative to the install prefix or absolute")
set(ROSTERCTL_BASH_COMPLETIONDIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" CACHE STRING
    "Directory for the bash completion file, relative to the install prefix")

# The server is packaged when it is built.
set(ROSTERCTL_WITH_SERVER OFF)
if(TARGET hwrosterd)
  set(ROSTERCTL_WITH_SERVER ON)
endif()

# install_unit(NAME COMPONENT): installs contrib/systemd/NAME.in as NAME.
# A service names its binary (and the example settings file) by its
# absolute path, which is only known at install time: "cmake --install
# --prefix" and CPack both choose the prefix then. The unit is configured into the destination directly, so parallel
# installs to different prefixes never share a generated file.
if(IS_ABSOLUTE "${ROSTERCTL_SYSTEMD_UNITDIR}")
  set(ROSTERCTL_UNIT_DESTINATION "${ROSTERCTL_SYSTEMD_UNITDIR}")
else()
  set(ROSTERCTL_UNIT_DESTINATION "\${CMAKE_INSTALL_PREFIX}/${ROSTERCTL_SYSTEMD_UNITDIR}")
endif()
function(install_unit name component)
  # The unit gets 0644 like every installed file, not the mode of its source
  # (0600 in a checkout made with umask 077).
  install(CODE "
    set(ROSTERCTL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(ROSTERCTL_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
    set(ROSTERCTL_DATADIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}\")
    set(unit \"${ROSTERCTL_UNIT_DESTINATION}/${name}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${unit}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/contrib/systemd/${name}.in\"
                   \"\$ENV{DESTDIR}\${unit}\" @ONLY NO_SOURCE_PERMISSIONS)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
  " COMPONENT ${component})
endfunction()

# Man pages and changelogs are installed compressed, the way Debian ships
# them: gzip -9n, without a name or time stamp, so a rebuild makes the same
# bytes.
find_program(ROSTERCTL_GZIP gzip REQUIRED)
set(ROSTERCTL_COMPRESSED "")
function(compressed_copy source name)
  set(copy "${PROJECT_BINARY_DIR}/compressed/${name}")
  add_custom_command(OUTPUT "${copy}.gz"
    COMMAND ${CMAKE_COMMAND} -E copy "${source}" "${copy}"
    COMMAND ${ROSTERCTL_GZIP} -9nf "${copy}"
    DEPENDS "${source}" VERBATIM)
  set(ROSTERCTL_COMPRESSED ${ROSTERCTL_COMPRESSED} "${copy}.gz" PARENT_SCOPE)
endfunction()

# The packages' changelog: its first entry names the version being built.
set(ROSTERCTL_DEB_MAINTAINER "hwroster maintainers <hwroster@example.org>" CACHE STRING
    "Maintainer field of the Debian packages and their changelog: Name <address>")
set(changelog "${PROJECT_SOURCE_DIR}/contrib/debian/changelog.in")
file(STRINGS "${changelog}" changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^hwroster \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "contrib/debian/changelog.in starts with '${changelog_head}': "
                      "its first entry must be version ${PROJECT_VERSION}")
endif()
configure_file("${changelog}" "${PROJECT_BINARY_DIR}/changelog" @ONLY)
compressed_copy("${PROJECT_BINARY_DIR}/changelog" changelog)
compressed_copy("${PROJECT_SOURCE_DIR}/doc/rosterctl.1" rosterctl.1)

# install_etc_default(FILE NAME COMPONENT): FILE as /etc/default/NAME for the
# prefix /usr, unless the operator's file is there (see the top).
function(install_etc_default file name component)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\" AND NOT EXISTS \"\$ENV{DESTDIR}/etc/default/${name}\")
      file(INSTALL DESTINATION /etc/default TYPE FILE RENAME ${name} FILES \"${file}\")
    endif()
  " COMPONENT ${component})
endfunction()

# install_docs(PACKAGE COMPONENT EXAMPLE): the package's documentation
# folder, and the example environment file in /etc/default.
function(install_docs package component example)
  set(dir ${CMAKE_INSTALL_DATADIR}/doc/${package})
  install(FILES "${PROJECT_SOURCE_DIR}/contrib/systemd/${example}"
                "${PROJECT_SOURCE_DIR}/contrib/debian/copyright"
                "${PROJECT_BINARY_DIR}/compressed/changelog.gz"
          DESTINATION ${dir} COMPONENT ${component})
  install_etc_default("${PROJECT_SOURCE_DIR}/contrib/systemd/${example}" ${package} ${component})
endfunction()

install(FILES ${PROJECT_BINARY_DIR}/compressed/rosterctl.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/bash-completion/rosterctl
        DESTINATION ${ROSTERCTL_BASH_COMPLETIONDIR} COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/rosterctl-discover.timer
        DESTINATION ${ROSTERCTL_SYSTEMD_UNITDIR} COMPONENT client)
install_docs(rosterctl client rosterctl.default)
install_unit(rosterctl-discover.service client)

if(ROSTERCTL_WITH_SERVER)
  compressed_copy("${PROJECT_SOURCE_DIR}/doc/hwrosterd.8" hwrosterd.8)
  compressed_copy("${PROJECT_SOURCE_DIR}/doc/hwroster-ca.8" hwroster-ca.8)
  install(FILES ${PROJECT_BINARY_DIR}/compressed/hwrosterd.8.gz
                ${PROJECT_BINARY_DIR}/compressed/hwroster-ca.8.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/contrib/hwroster-ca
          DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT server)
  install_docs(hwrosterd server hwrosterd.default)
  install_unit(hwrosterd.service server)
endif()
add_custom_target(compressed_docs ALL DEPENDS ${ROSTERCTL_COMPRESSED})

# Debian packages: cpack -G DEB (from the build directory) makes one per
# component.
set(CPACK_PACKAGE_NAME rosterctl)
set(CPACK_PACKAGE_VENDOR "hwroster")
set(CPACK_PACKAGE_CONTACT "${ROSTERCTL_DEB_MAINTAINER}")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL client)
if(ROSTERCTL_WITH_SERVER)
  list(APPEND CPACK_COMPONENTS_ALL server)
endif()
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Install with DESTDIR so that CMAKE_INSTALL_PREFIX is /usr while packaging,
# which is the path the service units must name.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The version with the commit built, read when the packages are made.
configure_file("${PROJECT_SOURCE_DIR}/cmake/CPackProject.cmake.in"
               "${PROJECT_BINARY_DIR}/CPackProject.cmake" @ONLY)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_BINARY_DIR}/CPackProject.cmake")
# The folders of the packages get 0755 whatever the umask of whoever runs
# cpack (the install makes them with it).
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageFolderModes.cmake)

# description(VAR SUMMARY LINE...): a Debian description, the summary line
# first. The lines are read one argument at a time, since ARGN would split
# them at their semicolons.
function(description var summary)
  set(text "${summary}")
  math(EXPR last "${ARGC} - 1")
  foreach(i RANGE 2 ${last})
    string(APPEND text "\n${ARGV${i}}")
  endforeach()
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME rosterctl)
description(CPACK_DEBIAN_CLIENT_DESCRIPTION
  "hwroster client and hardware discovery agent"
  "rosterctl keeps the hwroster inventory: it registers servers, part-type"
  "labels and hardware parts, one TCP request per command. It also discovers"
  "this machine's memory, processors, disks, network interfaces and graphics"
  "adapters and upserts them into the inventory, once or daily through the"
  "rosterctl-discover timer.")
# lsblk comes with util-linux, which every Debian system has (Essential).
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "dmidecode, pciutils, iproute2")
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/contrib/debian/postinst
    ${PROJECT_SOURCE_DIR}/contrib/debian/prerm
    ${PROJECT_SOURCE_DIR}/contrib/debian/postrm
    ${PROJECT_SOURCE_DIR}/contrib/debian/conffiles)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME hwrosterd)
description(CPACK_DEBIAN_SERVER_DESCRIPTION
  "hwroster inventory server"
  "hwrosterd keeps the hwroster inventory of servers and their hardware parts"
  "in an SQLite database or in PostgreSQL (where several servers may share"
  "one) and answers rosterctl over TCP, one request per connection; a write"
  "is acknowledged only once it is on disk. It listens"
  "on loopback unless told otherwise, and serves other networks only when"
  "they are listed or clients present certificates of the site's authority"
  "(made by hwroster-ca), over TLS with roles: an admin may do everything, a"
  "machine may change its own parts. The hwrosterd service runs it as a"
  "dynamic user with the"
  "database under /var/lib/hwroster; installing the package enables nothing.")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "rosterctl, sqlite3")
# hwroster-ca makes the site's certificates with the openssl command.
set(CPACK_DEBIAN_SERVER_PACKAGE_RECOMMENDS "openssl")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/contrib/debian/hwrosterd/postinst
    ${PROJECT_SOURCE_DIR}/contrib/debian/hwrosterd/prerm
    ${PROJECT_SOURCE_DIR}/contrib/debian/hwrosterd/postrm
    ${PROJECT_SOURCE_DIR}/contrib/debian/hwrosterd/conffiles)

# Runtime dependencies come from the libraries the binaries link; without
# dpkg-shlibdeps (dpkg-dev) and file, state versions that cover any symbol a
# g++ 12 build on Debian 12 can use.
find_program(ROSTERCTL_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(ROSTERCTL_FILE file)
if(ROSTERCTL_DPKG_SHLIBDEPS AND ROSTERCTL_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps or file not found: stating the packages' Depends")
  # rosterctl links the C++ runtime in unless told otherwise (src/).
  set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "libc6 (>= 2.36)")
  if(ROSTERCTL_TLS)
    string(APPEND CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS ", libssl3 (>= 3.0.0)")
  endif()
  if(NOT ROSTERCTL_STATIC_RUNTIME OR ROSTERCTL_SANITIZE)
    string(APPEND CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS ", libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
  endif()
  set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS
      "libc6 (>= 2.36), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), libsqlite3-0 (>= 3.40), libmicrohttpd12 (>= 0.9.75), libpq5 (>= 15), libgnutls30 (>= 3.7.9)")
endif()

include(CPack)
