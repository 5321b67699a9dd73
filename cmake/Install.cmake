# Where "cmake --install" puts the daemon, its init integration and its man
# page. The paths the daemon itself uses at run time (settings, worker, status
# tool) are fixed in its code and do not follow the prefix.

include_guard(GLOBAL)

# Routers keep the add-on under /opt/quorLink; a prefix given by the user wins.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/quorLink CACHE PATH "Install prefix" FORCE)
endif()

# Everything an install writes goes under the prefix it is given, the one
# of "cmake --install --prefix DIR" too; only the GNU convention for /etc is
# kept: under the prefix /usr (or /) the init script goes to /etc/init.d.
# To stage an install, use DESTDIR. Relative values are taken from the
# install's prefix; absolute ones are used as they stand (DESTDIR applies).
# The Debian package and the router tarballs put the unit and the scripts
# where the init systems look, whatever these say.
set(QUORLINK_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING "Where the systemd unit goes (relative: under the prefix)")
set(QUORLINK_INITD_DIR etc/init.d CACHE STRING "Where the SysV/BusyBox init script goes (relative: under the prefix, /etc for /usr)")

set(QUORLINK_DAEMON_PATH ${CMAKE_INSTALL_PREFIX}/bin/quorLinkd)
set(quorlink_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(quorlink_init_out ${PROJECT_BINARY_DIR}/packaging)

# The unit and the scripts name the daemon by its installed path, which is
# fixed here, when configuring: "cmake --install --prefix DIR" moves the files
# but cannot change what they name.
configure_file(${quorlink_packaging_dir}/systemd/quorLinkd.service.in
               ${quorlink_init_out}/quorLinkd.service @ONLY)
configure_file(${quorlink_packaging_dir}/sysv/quorLinkd.in
               ${quorlink_init_out}/sysv/quorLinkd @ONLY)
configure_file(${quorlink_packaging_dir}/procd/quorLinkd.in
               ${quorlink_init_out}/procd/quorLinkd @ONLY)

# Components, so that each package takes what its system uses: "daemon",
# "manual", "systemd", "sysv" and "procd" make a plain install; the Debian
# package takes "daemon", "procd" and the unit and the SysV script where the
# init systems look ("system-systemd", "system-sysv"), and its own copy of
# the man page where man finds it instead of "manual"; the router tarballs
# take "daemon" and "manual" with one init script each ("system-sysv",
# "openwrt").
install(CODE "
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
    message(WARNING \"Installing under \${CMAKE_INSTALL_PREFIX}, but the init scripts and the unit name ${QUORLINK_DAEMON_PATH}: give the prefix when configuring (-DCMAKE_INSTALL_PREFIX=DIR) instead.\")
  endif()" COMPONENT daemon)
# The check tool goes wherever the daemon goes: it is what an integrator
# runs on the router when the daemon does not do what was meant.
install(TARGETS quorLinkd quorLinkd-check RUNTIME DESTINATION bin COMPONENT daemon)
install(FILES ${quorlink_packaging_dir}/quorLinkd.8 DESTINATION share/man/man8 COMPONENT manual)
# A file whose directory (relative or absolute, as above) is resolved when
# installing, so that it follows the install's own prefix. "sysconf" marks a
# directory under etc/, which the prefix /usr (or /) puts under /etc.
function(quorlink_install_init_file source dir kind type component)
  install(CODE "
    set(quorlink_dir \"${dir}\")
    if(NOT IS_ABSOLUTE \"\${quorlink_dir}\")
      if(\"${kind}\" STREQUAL sysconf AND CMAKE_INSTALL_PREFIX MATCHES \"^/(usr)?/*$\")
        set(quorlink_dir \"/\${quorlink_dir}\")
      else()
        set(quorlink_dir \"\${CMAKE_INSTALL_PREFIX}/\${quorlink_dir}\")
      endif()
    endif()
    file(INSTALL DESTINATION \"\${quorlink_dir}\" TYPE ${type} FILES \"${source}\")"
    COMPONENT ${component})
endfunction()
quorlink_install_init_file(${quorlink_init_out}/quorLinkd.service "${QUORLINK_SYSTEMD_UNIT_DIR}" "" FILE systemd)
quorlink_install_init_file(${quorlink_init_out}/sysv/quorLinkd "${QUORLINK_INITD_DIR}" sysconf PROGRAM sysv)
# A procd router's /etc/init.d belongs to its firmware, so a plain install
# only puts the procd script beside the daemon, to be copied there by hand.
install(PROGRAMS ${quorlink_init_out}/procd/quorLinkd DESTINATION share/procd COMPONENT procd)
# The packages' own copies, where the init systems look: the router tarballs
# take the init script for their system, the .deb the unit and the SysV
# script. On a merged-/usr system /lib is a symlink to usr/lib, and nothing
# the packages hold may have a path through it, so the unit is under /usr.
install(PROGRAMS ${quorlink_init_out}/procd/quorLinkd DESTINATION /etc/init.d
  COMPONENT openwrt EXCLUDE_FROM_ALL)
install(PROGRAMS ${quorlink_init_out}/sysv/quorLinkd DESTINATION /etc/init.d
  COMPONENT system-sysv EXCLUDE_FROM_ALL)
install(FILES ${quorlink_init_out}/quorLinkd.service DESTINATION /usr/lib/systemd/system
  COMPONENT system-systemd EXCLUDE_FROM_ALL)

# The stand-ins are for trying the daemon on a machine without the real
# worker and status tool. They are installed only when asked for by name
# ("cmake --install build --component standins"), and never over a real one.
function(quorlink_install_standin source destination_dir name)
  install(CODE "
    set(quorlink_target \"\$ENV{DESTDIR}${destination_dir}/${name}\")
    if(EXISTS \"\${quorlink_target}\" OR IS_SYMLINK \"\${quorlink_target}\")
      message(STATUS \"Keeping the existing \${quorlink_target}: the stand-in is not installed over it\")
    else()
      file(INSTALL DESTINATION \"${destination_dir}\" TYPE PROGRAM FILES \"${source}\")
    endif()"
    COMPONENT standins EXCLUDE_FROM_ALL)
endfunction()

if(TARGET loadbalance-standin)
  quorlink_install_standin("$<TARGET_FILE:loadbalance-standin>" "\${CMAKE_INSTALL_PREFIX}/bin" loadbalance)
endif()
if(TARGET status-standin)
  quorlink_install_standin("$<TARGET_FILE:status-standin>" /usr/bin status)
endif()
