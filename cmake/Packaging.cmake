# Install rules, the static option and the packages: the Debian package
# (cpack -G DEB) and the router tarballs (the "router-tarballs" target).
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
# copyright and changelog in /usr/share/doc, and its man page compressed in
# /usr/share/man, where man finds it; a plain install or a router has no use
# for these. cpack takes this component for the package (CPackOptions.cmake).
set(quorlink_deb_out ${PROJECT_BINARY_DIR}/packaging/debian)
configure_file(${quorlink_packaging_dir}/debian/changelog.in ${quorlink_deb_out}/changelog @ONLY)
# Made when configuring, so that no build target has to run before cpack.
configure_file(${quorlink_packaging_dir}/quorLinkd.8 ${quorlink_deb_out}/quorLinkd.8 COPYONLY)
foreach(quorlink_gzipped changelog quorLinkd.8)
  execute_process(COMMAND gzip -9nf -k ${quorlink_deb_out}/${quorlink_gzipped} RESULT_VARIABLE quorlink_gzip_failed)
  if(quorlink_gzip_failed)
    message(FATAL_ERROR "gzip could not compress ${quorlink_deb_out}/${quorlink_gzipped}")
  endif()
endforeach()
install(FILES ${quorlink_packaging_dir}/debian/copyright ${quorlink_deb_out}/changelog.gz
  DESTINATION ${quorlink_deb_doc} COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${quorlink_deb_out}/quorLinkd.8.gz DESTINATION /usr/share/man/man8
  COMPONENT debian EXCLUDE_FROM_ALL)
file(READ ${quorlink_packaging_dir}/debian/lintian-overrides quorlink_overrides)
if(QUORLINK_STATIC)
  string(APPEND quorlink_overrides
    "# Static on purpose: one binary for routers whatever their C library.\n"
    "${quorlink_deb_name}: statically-linked-binary [${CMAKE_INSTALL_PREFIX}/bin/quorLinkd]\n"
    "${quorlink_deb_name}: statically-linked-binary [${CMAKE_INSTALL_PREFIX}/bin/quorLinkd-check]\n")
  string(REPLACE "[/" "[" quorlink_overrides "${quorlink_overrides}")
endif()
file(WRITE ${quorlink_deb_out}/lintian-overrides "${quorlink_overrides}")
install(FILES ${quorlink_deb_out}/lintian-overrides
  DESTINATION /usr/share/lintian/overrides RENAME ${quorlink_deb_name}
  COMPONENT debian EXCLUDE_FROM_ALL)

# Files under /etc that the package installs are the admin's once installed.
file(WRITE ${quorlink_deb_out}/conffiles "/etc/init.d/quorLinkd\n")

# The settings hold the client's password: their directory is root's alone.
# It is made by the package, so that the settings can be put in place after
# dpkg -i; the daemon's path for it is fixed, whatever the prefix.
file(MAKE_DIRECTORY ${quorlink_deb_out}/settings-dir/etc)
install(DIRECTORY ${quorlink_deb_out}/settings-dir/etc DESTINATION /opt/quorLink
  DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
  COMPONENT debian EXCLUDE_FROM_ALL)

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
if(QUORLINK_LIBC STREQUAL "musl")  # set by the musl toolchain files; static too
  string(APPEND CPACK_PACKAGE_FILE_NAME -musl)
elseif(QUORLINK_STATIC)
  string(APPEND CPACK_PACKAGE_FILE_NAME -static)
endif()
# The unit and the init script have absolute destinations; DESTDIR puts them
# in the package's tree instead of on the building machine.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
# cpack makes only the Debian package. Its archive generators would write an
# entry for every directory on the way (./lib/, ./etc/), and GNU tar, unpacked
# in /, replaces a directory symlink such as lib -> usr/lib with a real
# directory; the router tarballs below hold files only.
set(CPACK_GENERATOR "")
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};${PROJECT_NAME};ALL;/")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/CPackOptions.cmake)
set(CPACK_QUORLINK_SOURCE_DIR ${PROJECT_SOURCE_DIR})

set(CPACK_DEBIAN_PACKAGE_NAME ${quorlink_deb_name})
if(QUORLINK_LIBC STREQUAL "musl")
  # A version of its own, so that "dpkg -s quorlinkd" (and the file name)
  # tells the musl build from the glibc build of the same CPU. It sorts after
  # the glibc build's version: either replaces the other on dpkg -i.
  set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION}+musl)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The maintainer scripts: a remove stops the daemon, a purge takes away the
# links that enabled it; installing starts and enables nothing.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${quorlink_deb_out}/conffiles
  ${quorlink_packaging_dir}/debian/postinst ${quorlink_packaging_dir}/debian/prerm
  ${quorlink_packaging_dir}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# prerm's "invoke-rc.d --skip-systemd-native" is known from this version on.
set(CPACK_DEBIAN_PACKAGE_PREDEPENDS "init-system-helpers (>= 1.54~)")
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
  # The daemon uses none of the C++ runtime: only the C library is linked.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
if(QUORLINK_DPKG_DEB AND NOT CMAKE_CROSSCOMPILING)
  set(CPACK_GENERATOR DEB)
endif()

# include(CPack) leaves the source package's name in CPACK_PACKAGE_FILE_NAME.
set(quorlink_tarball_stem ${CPACK_PACKAGE_FILE_NAME})
include(CPack)

# Router tarballs: "cmake --build BUILD --target router-tarballs" writes, in
# the build directory, one tarball per router init system, each holding the
# stripped daemon and its check tool, the man page (compressed, as in the
# .deb) and that system's init script as /etc/init.d/quorLinkd:
#   quorLinkd-VERSION-CPU[-static|-musl]-procd.tar.gz  OpenWrt and other procd systems
#   quorLinkd-VERSION-CPU[-static|-musl]-sysv.tar.gz   BusyBox init or SysV init
# No systemd unit and no directory entries, so that unpacking one with
# "tar -C / -xzf" changes nothing but the files it holds.
find_program(QUORLINK_GNU_TAR NAMES tar gtar)
mark_as_advanced(QUORLINK_GNU_TAR)
file(WRITE ${PROJECT_BINARY_DIR}/packaging/router-tarballs.cmake
  "set(quorlink_tarball_stem ${quorlink_tarball_stem})\n"
  "set(quorlink_tar \"${QUORLINK_GNU_TAR}\")\n"
  "set(quorlink_cmake \"${CMAKE_COMMAND}\")\n"
  "set(quorlink_source_dir \"${PROJECT_SOURCE_DIR}\")\n")
add_custom_target(router-tarballs
  COMMAND ${CMAKE_COMMAND} -DQUORLINK_BUILD_DIR=${PROJECT_BINARY_DIR} -DQUORLINK_OUT_DIR=${PROJECT_BINARY_DIR}
          -P ${CMAKE_CURRENT_LIST_DIR}/RouterTarballs.cmake
  COMMENT "Making the router tarballs"
  VERBATIM)
add_dependencies(router-tarballs quorLinkd quorLinkd-check)
