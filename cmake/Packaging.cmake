# Install rules, the static option and the packages (cpack -G DEB or TGZ).
# Included at the end of the top-level CMakeLists.txt, once every target
# exists.

include_guard(GLOBAL)

include(${CMAKE_CURRENT_LIST_DIR}/Static.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Install.cmake)

set(CPACK_PACKAGE_CONTACT "quorLink maintainers <maintainers@quorlink.example>" CACHE STRING
  "Maintainer of the packages")
set(quorlink_deb_name quorlinkd)
set(quorlink_deb_doc /usr/share/doc/${quorlink_deb_name})

# What only the Debian package carries: a Debian package must have its
# copyright and changelog in /usr/share/doc, which a plain install to a
# router has no use for. cpack adds this component to the default one below.
set(quorlink_deb_out ${PROJECT_BINARY_DIR}/packaging/debian)
configure_file(${quorlink_packaging_dir}/debian/changelog.in ${quorlink_deb_out}/changelog @ONLY)
# Made when configuring, so that no build target has to run before cpack.
execute_process(COMMAND gzip -9nf -k ${quorlink_deb_out}/changelog RESULT_VARIABLE quorlink_gzip_failed)
if(quorlink_gzip_failed)
  message(FATAL_ERROR "gzip could not compress ${quorlink_deb_out}/changelog")
endif()
install(FILES ${quorlink_packaging_dir}/debian/copyright ${quorlink_deb_out}/changelog.gz
  DESTINATION ${quorlink_deb_doc} COMPONENT debian EXCLUDE_FROM_ALL)
file(READ ${quorlink_packaging_dir}/debian/lintian-overrides quorlink_overrides)
if(QUORLINK_STATIC)
  string(APPEND quorlink_overrides
    "# Static on purpose: routers often lack the C++ runtime.\n"
    "${quorlink_deb_name}: statically-linked-binary [${CMAKE_INSTALL_PREFIX}/bin/quorLinkd]\n")
  string(REPLACE "[/" "[" quorlink_overrides "${quorlink_overrides}")
endif()
file(WRITE ${quorlink_deb_out}/lintian-overrides "${quorlink_overrides}")
install(FILES ${quorlink_deb_out}/lintian-overrides
  DESTINATION /usr/share/lintian/overrides RENAME ${quorlink_deb_name}
  COMPONENT debian EXCLUDE_FROM_ALL)

# Files under /etc that the package installs are the admin's once installed.
if(QUORLINK_INITD_DIR MATCHES "^/etc/")
  file(WRITE ${quorlink_deb_out}/conffiles "${QUORLINK_INITD_DIR}/quorLinkd\n")
else()
  file(WRITE ${quorlink_deb_out}/conffiles "")
endif()

set(CPACK_PACKAGE_NAME quorLinkd)
set(CPACK_PACKAGE_VENDOR "quorLink")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "supervisor daemon of the quorLink link-bonding add-on")
set(CPACK_PACKAGE_DESCRIPTION
  "quorLinkd keeps the quorLink loadbalance worker running on a router with\ntwo PPP links, restarts it when it ends and when a link's interface name\nchanges, and stops it on SIGTERM. Ships a systemd unit, a SysV/BusyBox init\nscript and a procd init script.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
if(DEFINED QUORLINK_DEB_ARCHITECTURE)  # set by the cross toolchain files
  set(quorlink_package_cpu ${QUORLINK_DEB_ARCHITECTURE})
else()
  set(quorlink_package_cpu ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CPACK_PACKAGE_FILE_NAME quorLinkd-${PROJECT_VERSION}-${quorlink_package_cpu})
if(QUORLINK_STATIC)
  string(APPEND CPACK_PACKAGE_FILE_NAME -static)
endif()
# The unit and the init script have absolute destinations; DESTDIR puts them
# in the package's tree instead of on the building machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR TGZ)
# The tarball holds the installed tree itself, to be unpacked in / on a router.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackOptions.cmake)

set(CPACK_DEBIAN_PACKAGE_NAME ${quorlink_deb_name})
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${quorlink_deb_out}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
if(DEFINED QUORLINK_DEB_ARCHITECTURE)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUORLINK_DEB_ARCHITECTURE})
endif()
find_program(QUORLINK_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(QUORLINK_DPKG_DEB dpkg-deb)
mark_as_advanced(QUORLINK_DPKG_SHLIBDEPS QUORLINK_DPKG_DEB)
if(QUORLINK_STATIC)
  # Nothing to depend on; dpkg-shlibdeps would find no libraries.
elseif(CMAKE_CROSSCOMPILING OR NOT QUORLINK_DPKG_SHLIBDEPS)
  # Written out: dpkg-shlibdeps (package dpkg-dev) is missing, or this is a
  # cross build, for which it would need the target's packages installed.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
if(QUORLINK_DPKG_DEB AND NOT CMAKE_CROSSCOMPILING)
  set(CPACK_GENERATOR "TGZ;DEB")
endif()

include(CPack)
