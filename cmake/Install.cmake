# Where "cmake --install" puts the daemon, its init integration and its man
# page. The paths the daemon itself uses at run time (settings, worker, status
# tool) are fixed in its code and do not follow the prefix.

include_guard(GLOBAL)

# Routers keep the add-on under /opt/quorLink; a prefix given by the user wins.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/quorLink CACHE PATH "Install prefix" FORCE)
endif()

# Absolute by default, since init systems only look there; DESTDIR applies.
# A relative value is taken from the prefix. The unit goes under /usr, where
# systemd looks on every system: on a merged-/usr system /lib is a symlink to
# usr/lib, and nothing this project ships may have a path through it.
set(QUORLINK_SYSTEMD_UNIT_DIR /usr/lib/systemd/system CACHE STRING "Where the systemd unit goes")
set(QUORLINK_INITD_DIR /etc/init.d CACHE STRING "Where the SysV/BusyBox init script goes")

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
# package leaves "manual" out (it has its own copy where man finds it), and
# the router tarballs take "daemon" with one init script each.
install(CODE "
  if(NOT CMAKE_INSTALL_PREFIX STREQUAL \"${CMAKE_INSTALL_PREFIX}\")
    message(WARNING \"Installing under \${CMAKE_INSTALL_PREFIX}, but the init scripts and the unit name ${QUORLINK_DAEMON_PATH}: give the prefix when configuring (-DCMAKE_INSTALL_PREFIX=DIR) instead.\")
  endif()" COMPONENT daemon)
# The check tool goes wherever the daemon goes: it is what an integrator
# runs on the router when the daemon does not do what was meant.
install(TARGETS quorLinkd quorLinkd-check RUNTIME DESTINATION bin COMPONENT daemon)
install(FILES ${quorlink_packaging_dir}/quorLinkd.8 DESTINATION share/man/man8 COMPONENT manual)
install(FILES ${quorlink_init_out}/quorLinkd.service DESTINATION ${QUORLINK_SYSTEMD_UNIT_DIR} COMPONENT systemd)
install(PROGRAMS ${quorlink_init_out}/sysv/quorLinkd DESTINATION ${QUORLINK_INITD_DIR} COMPONENT sysv)
# A procd router's /etc/init.d belongs to its firmware, so a plain install
# only puts the procd script beside the daemon, to be copied there by hand.
install(PROGRAMS ${quorlink_init_out}/procd/quorLinkd DESTINATION share/procd COMPONENT procd)
# The router tarball for procd systems puts it in place itself.
install(PROGRAMS ${quorlink_init_out}/procd/quorLinkd DESTINATION ${QUORLINK_INITD_DIR}
  COMPONENT openwrt EXCLUDE_FROM_ALL)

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
