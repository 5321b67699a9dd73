# Read by cpack once per generator. The Debian package takes the daemon, the
# unit and the init scripts, plus the "debian" component (copyright,
# changelog, lintian overrides and the man page where man finds it) instead
# of the man page under the prefix. cpack makes nothing else: tarballs for
# routers come from the "router-tarballs" target, which writes no directory
# entries that could replace a symlink of the target system.
# cpack gives every file and entry of the package this time (it reads
# SOURCE_DATE_EPOCH), so that the same commit always makes the same .deb.
include(${CMAKE_CURRENT_LIST_DIR}/SourceDate.cmake)
quorlink_source_date(quorlink_epoch "${CPACK_QUORLINK_SOURCE_DIR}")
set(ENV{SOURCE_DATE_EPOCH} ${quorlink_epoch})
if(CPACK_GENERATOR STREQUAL "DEB")
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 quorlink_build_dir)
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 1 quorlink_project)
  set(CPACK_INSTALL_CMAKE_PROJECTS "")
  foreach(quorlink_component daemon system-systemd system-sysv procd debian)
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${quorlink_build_dir}" "${quorlink_project}" ${quorlink_component} /)
  endforeach()
else()
  message(FATAL_ERROR "cpack makes only the Debian package (cpack -G DEB); "
    "for a router tarball use: cmake --build BUILD --target router-tarballs")
endif()
