# Install layout and the Debian package.
#
#   bin/rosterctl                                  (installed by src/)
#   share/man/man1/rosterctl.1
#   share/bash-completion/completions/rosterctl
#   lib/systemd/system/rosterctl-discover.{service,timer}
#   share/doc/rosterctl/rosterctl.default          (example /etc/default/rosterctl)
#
# Nothing is installed under etc/: the service reads /etc/default/rosterctl,
# which the operator writes from the example.

include(GNUInstallDirs)

set(ROSTERCTL_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "Directory for the systemd units, relative to the install prefix or absolute")
set(ROSTERCTL_BASH_COMPLETIONDIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" CACHE STRING
    "Directory for the bash completion file, relative to the install prefix")

install(FILES ${PROJECT_SOURCE_DIR}/doc/rosterctl.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/contrib/bash-completion/rosterctl
        DESTINATION ${ROSTERCTL_BASH_COMPLETIONDIR})
install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/rosterctl-discover.timer
        DESTINATION ${ROSTERCTL_SYSTEMD_UNITDIR})
install(FILES ${PROJECT_SOURCE_DIR}/contrib/systemd/rosterctl.default
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The service names the binary by its absolute path, which is only known at
# install time: "cmake --install --prefix" and CPack both choose the prefix
# then. The unit is configured into the destination directly, so parallel
# installs to different prefixes never share a generated file.
if(IS_ABSOLUTE "${ROSTERCTL_SYSTEMD_UNITDIR}")
  set(unitdir "${ROSTERCTL_SYSTEMD_UNITDIR}")
else()
  set(unitdir "\${CMAKE_INSTALL_PREFIX}/${ROSTERCTL_SYSTEMD_UNITDIR}")
endif()
install(CODE "
  set(ROSTERCTL_BINDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(unit \"${unitdir}/rosterctl-discover.service\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${unit}\")
  configure_file(\"${PROJECT_SOURCE_DIR}/contrib/systemd/rosterctl-discover.service.in\"
                 \"\$ENV{DESTDIR}\${unit}\" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")
")

# Debian package: cpack -G DEB (from the build directory).
set(CPACK_PACKAGE_NAME rosterctl)
set(CPACK_PACKAGE_VENDOR "hwroster")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "hwroster client and hardware discovery agent")
set(CPACK_PACKAGE_DESCRIPTION
    "rosterctl keeps the hwroster inventory: it registers servers, part-type\n"
    "labels and hardware parts, one TCP request per command. It also discovers\n"
    "this machine's memory, processors, disks, network interfaces and graphics\n"
    "adapters and upserts them into the inventory, once or daily through the\n"
    "rosterctl-discover timer.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_PACKAGE_CONTACT "rosterctl maintainers <root@localhost>" CACHE STRING
    "Maintainer field of the Debian package")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Install with DESTDIR so that CMAKE_INSTALL_PREFIX is /usr while packaging,
# which is the path the service unit must name.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "dmidecode, pciutils, iproute2, util-linux")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/contrib/debian/postinst
    ${PROJECT_SOURCE_DIR}/contrib/debian/prerm
    ${PROJECT_SOURCE_DIR}/contrib/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# This package holds the client's files only (installed without a component);
# hwrosterd is installed as component "server".
set(CPACK_INSTALL_CMAKE_PROJECTS "${PROJECT_BINARY_DIR};${PROJECT_NAME};Unspecified;/")

# Runtime dependencies come from the libraries the binary links; without
# dpkg-shlibdeps (dpkg-dev) and file, state versions that cover any symbol a
# g++ 12 build on Debian 12 can use.
find_program(ROSTERCTL_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(ROSTERCTL_FILE file)
if(ROSTERCTL_DPKG_SHLIBDEPS AND ROSTERCTL_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps or file not found: stating the package's Depends")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36), libgcc-s1 (>= 3.0), libstdc++6 (>= 12)")
endif()

include(CPack)
