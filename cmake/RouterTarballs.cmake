# cmake -DQUORLINK_BUILD_DIR=BUILD -DQUORLINK_OUT_DIR=DIR -P RouterTarballs.cmake
#
# Makes the router tarballs of a configured and built tree in DIR (the
# "router-tarballs" target runs this with DIR = BUILD). Each one is a staged,
# stripped install of the daemon and its check tool (the "daemon" component),
# its man page (gzipped) and one init script, archived with GNU tar
# as files only, owned by root, with no entry for any directory: unpacked in
# / by GNU tar or BusyBox tar, a missing directory on the way is created, and
# an existing one (or a symlink to one, like lib -> usr/lib) is left alone.

if(NOT QUORLINK_BUILD_DIR OR NOT QUORLINK_OUT_DIR)
  message(FATAL_ERROR "usage: cmake -DQUORLINK_BUILD_DIR=BUILD -DQUORLINK_OUT_DIR=DIR -P RouterTarballs.cmake")
endif()
include(${QUORLINK_BUILD_DIR}/packaging/router-tarballs.cmake)
if(NOT quorlink_tar)
  message(FATAL_ERROR "GNU tar is needed for the router tarballs")
endif()

include(${CMAKE_CURRENT_LIST_DIR}/SourceDate.cmake)
if(NOT quorlink_source_dir)  # a build tree configured before it was written down
  set(quorlink_source_dir ${CMAKE_CURRENT_LIST_DIR}/..)
endif()
quorlink_source_date(epoch ${quorlink_source_dir})

# tarball suffix, then the components it holds besides the daemon
set(quorlink_kinds "procd:openwrt" "sysv:system-sysv")
file(MAKE_DIRECTORY ${QUORLINK_OUT_DIR})
foreach(kind IN LISTS quorlink_kinds)
  string(REPLACE ":" ";" kind "${kind}")
  list(GET kind 0 suffix)
  list(GET kind 1 init_component)
  set(stage ${QUORLINK_OUT_DIR}/router-stage-${suffix})
  file(REMOVE_RECURSE ${stage})
  foreach(component daemon manual ${init_component})
    execute_process(
      COMMAND ${quorlink_cmake} -E env DESTDIR=${stage}
              ${quorlink_cmake} --install ${QUORLINK_BUILD_DIR} --component ${component} --strip
      OUTPUT_QUIET RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "installing the ${component} component into ${stage} failed")
    endif()
  endforeach()
  # Man pages compressed, as in the .deb (man reads them so), to save flash.
  file(GLOB_RECURSE manuals LIST_DIRECTORIES false ${stage}/*.[1-9])
  list(FILTER manuals INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$")
  foreach(manual IN LISTS manuals)
    execute_process(COMMAND gzip -9nf ${manual} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip could not compress ${manual}")
    endif()
  endforeach()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${stage} ${stage}/*)
  list(SORT files)
  set(tarball ${QUORLINK_OUT_DIR}/${quorlink_tarball_stem}-${suffix}.tar.gz)
  # --no-recursion with a list of files: no directory entry at all. The sorted
  # list, the commit's time, root as owner and gzip -n (no name, no time in
  # the gzip header) make the same commit give the same bytes.
  execute_process(
    COMMAND ${quorlink_tar} --create --file - --format=ustar --no-recursion
            --owner=0 --group=0 --numeric-owner --mtime=@${epoch} -C ${stage} -- ${files}
    COMMAND gzip -9n
    OUTPUT_FILE ${tarball}
    RESULTS_VARIABLE failed)
  if(NOT failed STREQUAL "0;0")
    message(FATAL_ERROR "tar | gzip could not write ${tarball}")
  endif()
  file(REMOVE_RECURSE ${stage})
  list(JOIN files " " listing)
  message(STATUS "${tarball}: ${listing}")
endforeach()
