# The time the packages give their files, so that the same commit always
# gives the same bytes: SOURCE_DATE_EPOCH when it is set (as Debian's and
# other reproducible builds set it), otherwise the time of the commit the
# source tree is at, otherwise 0 (a tree that is no git checkout).
# Used when the packages are made (cpack, the router tarballs), not when
# configuring, so that a build tree kept across commits follows them.

include_guard(GLOBAL)

function(quorlink_source_date out source_dir)
  set(epoch 0)
  if(DEFINED ENV{SOURCE_DATE_EPOCH} AND "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
    set(epoch $ENV{SOURCE_DATE_EPOCH})
  else()
    find_program(quorlink_git git)
    if(quorlink_git)
      execute_process(COMMAND ${quorlink_git} -C ${source_dir} log -1 --format=%ct
        OUTPUT_VARIABLE commit_time OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
      if(NOT failed AND commit_time MATCHES "^[0-9]+$")
        set(epoch ${commit_time})
      endif()
    endif()
  endif()
  set(${out} ${epoch} PARENT_SCOPE)
endfunction()
