# Included by musl-static.cmake for a CPU that Debian has no architecture
# for, and so no musl-dev (mips), or whose musl is wanted built otherwise than
# musl-dev has it (mipsel; see musl-mips-fpu.cmake): musl's libc.a, its start
# files and headers are built from Debian's own musl source package with the
# cross compiler and installed into QUORLINK_MUSL_ROOT, in the layout
# musl-dev has.
#
# The source comes with "apt-get source --download-only" through the private
# apt state that musl-static.cmake set up (quorlink_apt, quorlink_apt_state):
# its source lists are the machine's own apt sources, each turned into a
# deb-src one, so nothing of the machine's apt changes and no architecture is
# added. apt checks the files against the archive's signed Sources index.
# The downloaded files stay in the state's cache; each build tree unpacks
# (dpkg-source) and builds them anew, which takes some seconds.
#
# quorlink_musl_printf_cflags (set by the CPU's toolchain file) is added to
# musl's own flags for its printf core (src/stdio/vfprintf.c) alone.

set(quorlink_source_lists ${quorlink_apt_state}/sources.list.d)
file(REMOVE_RECURSE ${quorlink_source_lists})
file(MAKE_DIRECTORY ${quorlink_source_lists})
# The machine's sources, as deb-src: one-line ones (sources.list and
# *.list) and deb822 ones (*.sources).
file(GLOB quorlink_machine_lists /etc/apt/sources.list /etc/apt/sources.list.d/*.list)
file(GLOB quorlink_machine_sources /etc/apt/sources.list.d/*.sources)
set(quorlink_n 0)
foreach(list IN LISTS quorlink_machine_lists)
  file(STRINGS ${list} quorlink_lines REGEX "^[ \t]*deb[ \t]")
  list(TRANSFORM quorlink_lines REPLACE "^[ \t]*deb[ \t]" "deb-src ")
  if(quorlink_lines)
    math(EXPR quorlink_n "${quorlink_n} + 1")
    list(JOIN quorlink_lines "\n" quorlink_lines)
    file(WRITE ${quorlink_source_lists}/machine-${quorlink_n}.list "${quorlink_lines}\n")
  endif()
endforeach()
foreach(list IN LISTS quorlink_machine_sources)
  file(READ ${list} quorlink_text)
  string(REGEX REPLACE "(^|\n)Types:[^\n]*" "\\1Types: deb-src" quorlink_text "${quorlink_text}")
  math(EXPR quorlink_n "${quorlink_n} + 1")
  file(WRITE ${quorlink_source_lists}/machine-${quorlink_n}.sources "${quorlink_text}")
endforeach()
if(quorlink_n EQUAL 0)
  message(FATAL_ERROR "no apt sources found in /etc/apt to fetch Debian's musl source package from")
endif()
list(APPEND quorlink_apt -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts=${quorlink_source_lists})

set(quorlink_source_files ${quorlink_apt_state}/source)
file(MAKE_DIRECTORY ${quorlink_source_files})
message(STATUS "Building musl for ${quorlink_musl_triple} from Debian's musl source package into ${QUORLINK_MUSL_ROOT} (apt state: ${quorlink_apt_state})")
quorlink_apt_run(Sources ${quorlink_source_files} source --download-only musl)
if(quorlink_failed)
  message(FATAL_ERROR "apt-get source --download-only musl failed:\n${quorlink_error}")
endif()
# The newest .dsc there, should the cache hold an older one too.
file(GLOB quorlink_dscs ${quorlink_source_files}/musl_*.dsc)
list(SORT quorlink_dscs COMPARE NATURAL ORDER DESCENDING)
list(GET quorlink_dscs 0 quorlink_dsc)

set(quorlink_musl_source ${CMAKE_BINARY_DIR}/musl-source)
file(REMOVE_RECURSE ${quorlink_musl_source})
# apt has checked the files against the signed index; dpkg-source would look
# for a keyring of Debian's developers, which the machine need not have.
execute_process(COMMAND dpkg-source --no-check -x ${quorlink_dsc} ${quorlink_musl_source}
  RESULT_VARIABLE quorlink_failed OUTPUT_QUIET ERROR_VARIABLE quorlink_error)
if(quorlink_failed)
  message(FATAL_ERROR "dpkg-source -x ${quorlink_dsc} failed (package dpkg-dev):\n${quorlink_error}")
endif()

execute_process(COMMAND nproc OUTPUT_VARIABLE quorlink_jobs OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT quorlink_jobs)
  set(quorlink_jobs 1)
endif()
# Static only; the directories musl-dev uses, so that the rest of
# musl-static.cmake finds them as it finds a downloaded one.
set(quorlink_musl_log ${CMAKE_BINARY_DIR}/musl-source.log)
file(WRITE ${quorlink_musl_log} "")
set(quorlink_steps configure build)
if(quorlink_musl_printf_cflags)
  list(APPEND quorlink_steps printf)
endif()
foreach(step IN LISTS quorlink_steps ITEMS install)
  if(step STREQUAL "configure")
    set(quorlink_command ${CMAKE_COMMAND} -E env CC=${quorlink_tool_prefix}gcc CROSS_COMPILE=${quorlink_tool_prefix}
      ./configure --target=${quorlink_gnu_triple} --disable-shared --prefix=/usr
      --libdir=/usr/lib/${quorlink_musl_triple} --includedir=/usr/include/${quorlink_musl_triple})
  elseif(step STREQUAL "build")
    set(quorlink_command make -j ${quorlink_jobs})
  elseif(step STREQUAL "printf")
    # make does not know that the flags changed: the object is made anew.
    file(REMOVE ${quorlink_musl_source}/obj/src/stdio/vfprintf.lo)
    set(quorlink_command make -j ${quorlink_jobs} "CFLAGS=${quorlink_musl_printf_cflags}")
  else()
    set(quorlink_command make install DESTDIR=${QUORLINK_MUSL_ROOT})
  endif()
  execute_process(COMMAND ${quorlink_command} WORKING_DIRECTORY ${quorlink_musl_source}
    RESULT_VARIABLE quorlink_failed OUTPUT_VARIABLE quorlink_output ERROR_VARIABLE quorlink_output)
  file(APPEND ${quorlink_musl_log} "${quorlink_output}")
  if(quorlink_failed)
    message(FATAL_ERROR "musl's ${step} for ${quorlink_gnu_triple} failed; see ${quorlink_musl_log}")
  endif()
endforeach()
if(NOT EXISTS ${quorlink_musl_lib}/libc.a)
  message(FATAL_ERROR "musl's install gave no ${quorlink_musl_lib}/libc.a")
endif()
