# Where "cmake --install" puts the daemon, its init integration and its man
# page. The paths the daemon itself uses at run time (settings, worker, status
# tool) are fixed in its code and do not follow the prefix.

include_guard(GLOBAL)

# Routers keep the add-on under /opt/quorLink; a prefix given by the user wins.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/quorLink CACHE PATH "Install prefix" FORCE)
endif()

# Absolute by default, since init systems only look there; DESTDIR applies.
# A relative value is taken from the prefix.
set(QUORLINK_SYSTEMD_UNIT_DIR /lib/systemd/system CACHE STRING "Where the systemd unit goes")
set(QUORLINK_INITD_DIR /etc/init.d CACHE STRING "Where the SysV/BusyBox init script goes")

set(QUORLINK_DAEMON_PATH ${CMAKE_INSTALL_PREFIX}/bin/quorLinkd)
set(quorlink_packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
set(quorlink_init_out ${PROJECT_BINARY_DIR}/packaging)

# The unit and the scripts name the daemon by its installed path.
configure_file(${quorlink_packaging_dir}/systemd/quorLinkd.service.in
               ${quorlink_init_out}/quorLinkd.service @ONLY)
configure_file(${quorlink_packaging_dir}/sysv/quorLinkd.in
               ${quorlink_init_out}/sysv/quorLinkd @ONLY)
configure_file(${quorlink_packaging_dir}/procd/quorLinkd.in
               ${quorlink_init_out}/procd/quorLinkd @ONLY)

install(TARGETS quorLinkd RUNTIME DESTINATION bin)
install(FILES ${quorlink_packaging_dir}/quorLinkd.8 DESTINATION share/man/man8)
install(FILES ${quorlink_init_out}/quorLinkd.service DESTINATION ${QUORLINK_SYSTEMD_UNIT_DIR})
install(PROGRAMS ${quorlink_init_out}/sysv/quorLinkd DESTINATION ${QUORLINK_INITD_DIR})
# A procd router's /etc/init.d belongs to its firmware, so the procd script is
# only shipped beside the daemon, to be copied there by hand.
install(PROGRAMS ${quorlink_init_out}/procd/quorLinkd DESTINATION share/procd)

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
if(EXISTS ${PROJECT_SOURCE_DIR}/standins/status)
  quorlink_install_standin("${PROJECT_SOURCE_DIR}/standins/status" /usr/bin status)
endif()
