# Shared part of the musl-<cpu>.cmake toolchain files: a fully static,
# stripped quorLinkd against musl, for routers whose C library is not glibc
# or that have no room for glibc. The daemon uses nothing of the C++ runtime
# (no exceptions, no RTTI, no iostreams, no operator new), so it is compiled
# with Debian's libstdc++ headers over musl's C headers and linked with musl's
# libc.a and libgcc.a only: no libstdc++, nothing of the build machine's glibc.
#
# The including file sets quorlink_gnu_triple (Debian's cross compiler, or the
# native one), quorlink_musl_triple (the directory names in musl-dev),
# quorlink_processor and quorlink_deb_arch.
#
# musl comes from Debian's musl-dev package for the target architecture,
# downloaded with apt-get and unpacked with dpkg -x into the build tree, so
# nothing is installed on the build machine. apt runs on a private state of
# its own (its package lists for that architecture alone, an empty dpkg
# status), kept in ${XDG_CACHE_HOME:-~/.cache}/quorLinkd/musl-apt/<arch>, so
# the machine's architectures and apt lists stay as they are: no
# dpkg --add-architecture, no root. It reads the machine's apt sources.
# -DQUORLINK_MUSL_ROOT=DIR uses a tree unpacked there already (DIR/usr/lib/<musl triple>/libc.a).
#
# Only the daemon, its check tool (and the stand-in worker, which uses only
# the C library) can be built this way; the tests need GoogleTest and libstdc++ and are switched
# off.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${quorlink_processor})

if(quorlink_gnu_triple STREQUAL "x86_64-linux-gnu" AND CMAKE_HOST_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(quorlink_tool_prefix "")
else()
  set(quorlink_tool_prefix ${quorlink_gnu_triple}-)
endif()
set(CMAKE_C_COMPILER ${quorlink_tool_prefix}gcc)
set(CMAKE_CXX_COMPILER ${quorlink_tool_prefix}g++)

# --- musl-dev, unpacked into the build tree -----------------------------------
# try_compile projects get the root of the top-level configure (they run in a
# scratch directory of their own).
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORLINK_MUSL_ROOT)
if(NOT QUORLINK_MUSL_ROOT)
  set(QUORLINK_MUSL_ROOT ${CMAKE_BINARY_DIR}/musl-root CACHE PATH "Where musl-dev for the target is unpacked")
endif()
set(quorlink_musl_lib ${QUORLINK_MUSL_ROOT}/usr/lib/${quorlink_musl_triple})
set(quorlink_musl_include ${QUORLINK_MUSL_ROOT}/usr/include/${quorlink_musl_triple})
if(NOT EXISTS ${quorlink_musl_lib}/libc.a)
  if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
    set(quorlink_apt_state $ENV{XDG_CACHE_HOME}/quorLinkd/musl-apt/${quorlink_deb_arch})
  elseif(DEFINED ENV{HOME} AND NOT "$ENV{HOME}" STREQUAL "")
    set(quorlink_apt_state $ENV{HOME}/.cache/quorLinkd/musl-apt/${quorlink_deb_arch})
  else()
    set(quorlink_apt_state ${CMAKE_BINARY_DIR}/musl-apt)
  endif()
  file(MAKE_DIRECTORY ${quorlink_apt_state}/lists/partial ${quorlink_apt_state}/cache/archives/partial)
  if(NOT EXISTS ${quorlink_apt_state}/status)
    file(WRITE ${quorlink_apt_state}/status "")
  endif()
  set(quorlink_apt apt-get -q
    -o Dir::State::Lists=${quorlink_apt_state}/lists -o Dir::Cache=${quorlink_apt_state}/cache
    -o Dir::State::status=${quorlink_apt_state}/status -o Debug::NoLocking=1
    -o APT::Architecture=${quorlink_deb_arch} -o APT::Architectures=${quorlink_deb_arch} -o Acquire::Languages=none)
  # apt's download sandbox user could not write into a cache that root owns.
  execute_process(COMMAND id -u OUTPUT_VARIABLE quorlink_uid OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(quorlink_uid STREQUAL "0")
    list(APPEND quorlink_apt -o APT::Sandbox::User=root)
  endif()
  # quorlink_apt_run(LISTS DIR ARG...): apt-get ARG... in DIR. The lists
  # (*LISTS*) kept from an earlier build are tried first; when they are
  # missing or name a version the archive no longer has, they are renewed.
  # Leaves quorlink_failed and quorlink_error.
  function(quorlink_apt_run lists dir)
    set(failed 1)
    set(error "")
    file(GLOB kept ${quorlink_apt_state}/lists/*${lists}*)
    if(kept)
      execute_process(COMMAND ${quorlink_apt} ${ARGN}
        WORKING_DIRECTORY ${dir} RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
    endif()
    if(failed)
      execute_process(COMMAND ${quorlink_apt} update RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE error)
      if(failed)
        message(FATAL_ERROR "apt-get update in ${quorlink_apt_state} for ${quorlink_deb_arch} failed:\n${error}")
      endif()
      execute_process(COMMAND ${quorlink_apt} ${ARGN}
        WORKING_DIRECTORY ${dir} RESULT_VARIABLE failed OUTPUT_QUIET ERROR_VARIABLE error)
    endif()
    set(quorlink_failed ${failed} PARENT_SCOPE)
    set(quorlink_error "${error}" PARENT_SCOPE)
  endfunction()
  # A CPU that Debian has no architecture for (no musl-dev to download), and
  # one whose musl is wanted built otherwise than musl-dev has it, build
  # musl's libc.a from Debian's own musl source package instead.
  if(quorlink_musl_from_source)
    include(${CMAKE_CURRENT_LIST_DIR}/musl-source.cmake)
  else()
    set(quorlink_deb_dir ${CMAKE_BINARY_DIR}/musl-deb)
    file(REMOVE_RECURSE ${quorlink_deb_dir})
    file(MAKE_DIRECTORY ${quorlink_deb_dir})
    message(STATUS "Fetching musl-dev:${quorlink_deb_arch} into ${QUORLINK_MUSL_ROOT} (apt state: ${quorlink_apt_state})")
    quorlink_apt_run(Packages ${quorlink_deb_dir} download musl-dev:${quorlink_deb_arch})
    file(GLOB quorlink_debs ${quorlink_deb_dir}/musl-dev_*.deb)
    if(quorlink_failed OR NOT quorlink_debs)
      message(FATAL_ERROR "apt-get download musl-dev:${quorlink_deb_arch} failed:\n${quorlink_error}")
    endif()
    execute_process(COMMAND dpkg -x ${quorlink_debs} ${QUORLINK_MUSL_ROOT} RESULT_VARIABLE quorlink_failed)
    if(quorlink_failed OR NOT EXISTS ${quorlink_musl_lib}/libc.a)
      message(FATAL_ERROR "dpkg -x ${quorlink_debs} did not give ${quorlink_musl_lib}/libc.a")
    endif()
  endif()
endif()

# --- The compiler's own parts ---------------------------------------------------
# libstdc++'s header directories, in the compiler's own order, from its
# include search list; then musl's headers; then gcc's own (intrinsics and
# the few headers musl leaves to the compiler). Nothing from /usr/include.
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -xc++ -E -v /dev/null
  OUTPUT_QUIET ERROR_VARIABLE quorlink_search RESULT_VARIABLE quorlink_failed)
if(quorlink_failed)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} could not be run; install g++ for ${quorlink_gnu_triple}")
endif()
string(REGEX MATCH "#include <...> search starts here:\n(.*)End of search list" quorlink_search "${quorlink_search}")
string(REPLACE "\n" ";" quorlink_search "${CMAKE_MATCH_1}")
set(quorlink_cxx_includes "")
foreach(dir IN LISTS quorlink_search)
  string(STRIP "${dir}" dir)
  if(dir MATCHES "/c\\+\\+/")
    get_filename_component(dir "${dir}" REALPATH)
    string(APPEND quorlink_cxx_includes " -isystem ${dir}")
  endif()
endforeach()
if(NOT quorlink_cxx_includes)
  message(FATAL_ERROR "${CMAKE_CXX_COMPILER} names no libstdc++ header directory")
endif()
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include
  OUTPUT_VARIABLE quorlink_gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
foreach(part crtbeginT.o crtend.o libgcc.a)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${part}
    OUTPUT_VARIABLE quorlink_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${quorlink_path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} has no ${part}")
  endif()
  set(quorlink_gcc_${part} ${quorlink_path})
endforeach()

# --- Flags ---------------------------------------------------------------------
# -ffunction-sections/-fdata-sections with --gc-sections drop what musl's and
# the daemon's objects hold but the daemon never calls. No unwind tables: no
# exception ever crosses a frame. -fno-pie: the binary is linked -no-pie, so
# position-independent code would only add indirections (576 bytes on armhf).
# The including file may add flags of its CPU in quorlink_cpu_flags.
set(quorlink_common_flags "-nostdinc -ffunction-sections -fdata-sections -fno-asynchronous-unwind-tables -fno-unwind-tables\
 -fno-pie ${quorlink_cpu_flags}")
set(CMAKE_C_FLAGS_INIT "${quorlink_common_flags} -isystem ${quorlink_musl_include} -isystem ${quorlink_gcc_include}")
set(CMAKE_CXX_FLAGS_INIT "${quorlink_common_flags} -fno-exceptions -fno-rtti -fno-threadsafe-statics\
 -include ${CMAKE_CURRENT_LIST_DIR}/musl-libstdcxx.h${quorlink_cxx_includes}\
 -isystem ${quorlink_musl_include} -isystem ${quorlink_gcc_include}")

# The link names every start and end file itself, in the order the compiler
# driver would, with musl's in place of glibc's; -nostdlib keeps the driver
# from adding glibc's or libstdc++.
# -z norelro: musl applies RELRO only in its dynamic loader, so in a static
# binary the region would protect nothing, while aligning its end to a page
# pads the file (on aarch64, whose pages may be 64 KiB, by some 56 KiB).
# -z noseparate-code: the headers, the code and the read-only data share one
# segment instead of each starting a page of its own (the linker's default
# on x86-64, which padded the file by up to 8 KiB); the read-only data is
# then mapped executable as well, as on the other CPUs.
set(quorlink_link_start "-nostdlib -static -no-pie -Wl,--gc-sections -Wl,-z,norelro -Wl,-z,noseparate-code\
 ${quorlink_musl_lib}/crt1.o ${quorlink_musl_lib}/crti.o ${quorlink_gcc_crtbeginT.o}")
set(quorlink_link_end "-Wl,--start-group ${quorlink_musl_lib}/libc.a ${quorlink_gcc_libgcc.a} -Wl,--end-group\
 ${quorlink_gcc_crtend.o} ${quorlink_musl_lib}/crtn.o")
foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE
    "<CMAKE_${lang}_COMPILER> <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> ${quorlink_link_start} <OBJECTS> -o <TARGET> <LINK_LIBRARIES> ${quorlink_link_end}")
endforeach()

# Headers and libraries of the target come from the musl tree only.
list(APPEND CMAKE_FIND_ROOT_PATH ${QUORLINK_MUSL_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# What the project does with this build: the daemon and its check tool static
# and stripped, no tests, and sizes the build fails beyond.
# (Plain variables: they take the place of the project's options of the same
# name.)
set(QUORLINK_STATIC ON)
set(QUORLINK_TESTS OFF)
set(QUORLINK_SIZE_LIMIT_KIB 100)
# The check tool is run by hand, not kept in memory, but it shares the flash.
set(QUORLINK_CHECK_SIZE_LIMIT_KIB 120)
set(QUORLINK_DEB_ARCHITECTURE ${quorlink_deb_arch})
# Names the packages: quorLinkd-VERSION-CPU-musl-....
set(QUORLINK_LIBC musl)
