# Install layout and the Debian packages, one per install component.
#
# Component "client", package rosterctl:
#   bin/rosterctl                                  (installed by src/)
#   share/man/man1/rosterctl.1
#   share/bash-completion/completions/rosterctl
#   lib/systemd/system/rosterctl-discover.{service,timer}
#   share/doc/rosterctl/rosterctl.default          (example /etc/default/rosterctl)
#
# Component "server", package hwrosterd:
#   sbin/hwrosterd                                 (installed by src/)
#   share/man/man8/hwrosterd.8
#   lib/systemd/system/hwrosterd.service
#   share/doc/hwrosterd/hwrosterd.default          (example /etc/default/hwrosterd)
#
# Nothing is installed under etc/: the services read /etc/default/rosterctl
# and (if present) /etc/default/hwrosterd, which the operator writes from the
# examples.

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
# A service names its binary by its absolute path, which is only known at
# install time: "cmake --install --prefix" and CPack both choose the prefix
# then. The unit is configured into the destination directly, so parallel
# installs to different prefixes never share a generated file.
if(IS_ABSOLUTE "${ROSTERCTL_SYSTEMD_UNITDIR}")
  set(ROSTERCTL_UNIT_DESTINATION "${ROSTERCTL_SYSTEMD_UNITDIR}")
else()
  set(ROSTERCTL_UNIT_DESTINATION "\${CMAKE_INSTALL_PREFIX}/${ROSTERCTL_SYSTEMD_UNITDIR}")
endif()
function(install_unit name component)
  install(CODE "
    set(ROSTERCTL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
    set(ROSTERCTL_SBINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_SBINDIR}\")
    set(unit \"${ROSTERCTL_UNIT_DESTINATION}/${name}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${unit}\")
    configure_file(\"${PROJECT_SOURCE_DIR}/contrib/systemd/${name}.in\"
                   \"\$ENV{DESTDIR}\${unit}\" @ONLY)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
  " COMPONENT ${component})
endfunction()

install(FILES ${PROJECT_SOURCE_DIR}/doc/rosterctl.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/bash-completion/rosterctl
        DESTINATION ${ROSTERCTL_BASH_COMPLETIONDIR} COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/rosterctl-discover.timer
        DESTINATION ${ROSTERCTL_SYSTEMD_UNITDIR} COMPONENT client)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/rosterctl.default
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/rosterctl COMPONENT client)
install_unit(rosterctl-discover.service client)

if(ROSTERCTL_WITH_SERVER)
  install(FILES ${PROJECT_SOURCE_DIR}/doc/hwrosterd.8
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT server)
  install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/hwrosterd.default
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/hwrosterd COMPONENT server)
  install_unit(hwrosterd.service server)
endif()

# Debian packages: cpack -G DEB (from the build directory) makes one per
# component.
set(CPACK_PACKAGE_NAME rosterctl)
set(CPACK_PACKAGE_VENDOR "hwroster")
set(CPACK_PACKAGE_CONTACT "rosterctl maintainers <root@localhost>" CACHE STRING
    "Maintainer field of the Debian packages")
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

# description(VAR SUMMARY LINE...): a Debian description, the summary line
# first.
function(description var summary)
  string(JOIN "\n" text ${ARGN})
  set(${var} "${summary}\n${text}" PARENT_SCOPE)
endfunction()

set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME rosterctl)
description(CPACK_DEBIAN_CLIENT_DESCRIPTION
  "hwroster client and hardware discovery agent"
  "rosterctl keeps the hwroster inventory: it registers servers, part-type"
  "labels and hardware parts, one TCP request per command. It also discovers"
  "this machine's memory, processors, disks, network interfaces and graphics"
  "adapters and upserts them into the inventory, once or daily through the"
  "rosterctl-discover timer.")
set(CPACK_DEBIAN_CLIENT_PACKAGE_RECOMMENDS "dmidecode, pciutils, iproute2, util-linux")
set(CPACK_DEBIAN_CLIENT_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/contrib/debian/postinst
    ${PROJECT_SOURCE_DIR}/contrib/debian/prerm
    ${PROJECT_SOURCE_DIR}/contrib/debian/postrm)

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME hwrosterd)
description(CPACK_DEBIAN_SERVER_DESCRIPTION
  "hwroster inventory server"
  "hwrosterd keeps the hwroster inventory of servers and their hardware parts"
  "in an SQLite database and answers rosterctl over TCP, one request per"
  "connection; a write is acknowledged only once it is on disk. It listens"
  "on loopback unless told otherwise, and serves other networks only when"
  "they are listed. The hwrosterd service runs it as a dynamic user with the"
  "database under /var/lib/hwroster; installing the package enables nothing.")
set(CPACK_DEBIAN_SERVER_PACKAGE_SUGGESTS "rosterctl, sqlite3")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/contrib/debian/hwrosterd/postinst
    ${PROJECT_SOURCE_DIR}/contrib/debian/hwrosterd/prerm
    ${PROJECT_SOURCE_DIR}/contrib/debian/hwrosterd/postrm)

# Runtime dependencies come from the libraries the binaries link; without
# dpkg-shlibdeps (dpkg-dev) and file, state versions that cover any symbol a
# g++ 12 build on Debian 12 can use.
find_program(ROSTERCTL_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(ROSTERCTL_FILE file)
if(ROSTERCTL_DPKG_SHLIBDEPS AND ROSTERCTL_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps or file not found: stating the packages' Depends")
  set(CPACK_DEBIAN_CLIENT_PACKAGE_DEPENDS "libc6 (>= 2.36), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
  set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "libc6 (>= 2.36), libgcc-s1 (>= 3.0), libstdc++6 (>= 12), \
libsqlite3-0 (>= 3.40), libmicrohttpd12 (>= 0.9.75)")
endif()

include(CPack)
