# -DQUORLINK_STATIC=ON: a stripped, fully static quorLinkd. The daemon needs
# only the C library, so this is for routers whose C library is another one
# (musl, uClibc) or another version than the build's. Only the daemon and
# its check tool are linked this way; tests and stand-ins stay as they are.

include_guard(GLOBAL)

option(QUORLINK_STATIC "Link quorLinkd fully static and stripped" OFF)

if(QUORLINK_STATIC)
  if(QUORLINK_SANITIZE)
    message(FATAL_ERROR "QUORLINK_STATIC cannot be combined with QUORLINK_SANITIZE")
  endif()
  # -s strips at link time, which works the same with every cross linker.
  target_link_options(quorLinkd PRIVATE -static -s)
  # A toolchain file may set QUORLINK_SIZE_LIMIT_KIB: the build fails when
  # the stripped daemon is larger.
  add_custom_command(TARGET quorLinkd POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:quorLinkd> -DLIMIT_KIB=${QUORLINK_SIZE_LIMIT_KIB}
            -P ${CMAKE_CURRENT_LIST_DIR}/PrintSize.cmake
    VERBATIM)
  # The check tool beside it, with a limit of its own
  # (QUORLINK_CHECK_SIZE_LIMIT_KIB, none when unset).
  target_link_options(quorLinkd-check PRIVATE -static -s)
  add_custom_command(TARGET quorLinkd-check POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DFILE=$<TARGET_FILE:quorLinkd-check> -DLIMIT_KIB=${QUORLINK_CHECK_SIZE_LIMIT_KIB}
            -P ${CMAKE_CURRENT_LIST_DIR}/PrintSize.cmake
    VERBATIM)
endif()
