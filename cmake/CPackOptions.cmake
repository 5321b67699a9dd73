# Read by cpack once per generator: the Debian package also gets the files
# of the "debian" install component (copyright, changelog, lintian
# overrides), which no other package and no plain install carry.
if(CPACK_GENERATOR STREQUAL "DEB")
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 quorlink_build_dir)
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 1 quorlink_project)
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS "${quorlink_build_dir}" "${quorlink_project}" debian /)
endif()
