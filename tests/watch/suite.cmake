# Registers the end-to-end tests of one directory (tests/watch or
# tests/reliability) with CTest, one CTest test per test method, so that
# `ctest -j` runs them side by side. run_suite.py lists them with their
# timeouts; the list is read again whenever a test file changes. They run the
# built quorLinkd in the end-to-end fixture of tests/e2e.
#
#   quorlink_add_e2e_suite(PREFIX)   called from the directory's CMakeLists.txt

function(quorlink_add_e2e_suite prefix)
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  find_package(Python3 COMPONENTS Interpreter)
  set(fixture ${PROJECT_SOURCE_DIR}/tests/e2e/sandbox_fixture.py)
  if(NOT Python3_Interpreter_FOUND OR NOT EXISTS ${fixture} OR NOT TARGET loadbalance-standin)
    message(STATUS "${prefix} tests not registered: they need python3, ${fixture} and the stand-ins")
    return()
  endif()

  set(runner ${PROJECT_SOURCE_DIR}/tests/watch/run_suite.py)
  set(suite_dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB sources CONFIGURE_DEPENDS ${suite_dir}/test_*.py ${PROJECT_SOURCE_DIR}/tests/watch/*.py)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${sources} ${fixture})
  execute_process(
    COMMAND ${Python3_EXECUTABLE} -B ${runner} --suite ${suite_dir} --prefix ${prefix} --list
    OUTPUT_VARIABLE listing
    RESULT_VARIABLE listed)
  if(NOT listed EQUAL 0)
    message(FATAL_ERROR "${runner} could not list the tests of ${suite_dir}")
  endif()

  string(REPLACE "\n" ";" rows "${listing}")
  foreach(row IN LISTS rows)
    if(row STREQUAL "")
      continue()
    endif()
    string(REPLACE " " ";" fields "${row}")
    list(GET fields 0 name)
    list(GET fields 1 id)
    list(GET fields 2 timeout)
    add_test(NAME ${name}
      COMMAND ${Python3_EXECUTABLE} -B ${runner} --suite ${suite_dir} --prefix ${prefix}
        --daemon $<TARGET_FILE:quorLinkd>
        --worker $<TARGET_FILE:loadbalance-standin>
        --status ${PROJECT_SOURCE_DIR}/standins/status
        --runner ${PROJECT_SOURCE_DIR}/sandbox/ns-run
        --sanitize=${QUORLINK_SANITIZE}
        ${id})
    set_tests_properties(${name} PROPERTIES LABELS "${prefix}" SKIP_RETURN_CODE 77 TIMEOUT ${timeout})
  endforeach()
endfunction()
